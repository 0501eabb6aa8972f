// An SKF library with a single function: it lists one device, "769", and
// lacks everything else. skftool's tests load it with --lib.
#include <skf.h>

#include <cstring>

extern "C" ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
  static const char kList[] = "769\0";  // one entry and the final NUL
  const ULONG needed = sizeof kList;    // "769", its NUL, the list's NUL
  if (!bPresent || pulSize == nullptr) return SAR_OK;
  if (szNameList != nullptr && *pulSize >= needed) std::memcpy(szNameList, kList, needed);
  *pulSize = needed;
  return SAR_OK;
}
