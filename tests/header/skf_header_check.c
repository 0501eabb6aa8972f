/* Compiled, not run: skf.h in every C and C++ standard a caller may use.
 * With SKF_HEADER_CHECK_WRONG_LAYOUT a layout check that must fail. */
#include <skf.h>

#ifdef SKF_HEADER_CHECK_WRONG_LAYOUT
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 293, "DEVINFO is not 293 bytes");
#endif

int main(void) {
  DEVINFO info;
  info.Version.major = 1;
  return info.Version.major - 1;
}
