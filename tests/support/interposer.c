/* A client-side library that exports SKF_ names of its own, as some SKF
 * client libraries do. The module's internal calls must never reach these. */
#include <stdint.h>

#define INTERPOSED 0xDEADBEEFu

__attribute__((visibility("default"))) uint32_t SKF_ExtECCVerify(void *a, void *b, void *c, uint32_t d, void *e) {
  (void)a; (void)b; (void)c; (void)d; (void)e;
  return INTERPOSED;
}

__attribute__((visibility("default"))) uint32_t SKF_EnumDev(int32_t a, char *b, uint32_t *c) {
  (void)a; (void)b; (void)c;
  return INTERPOSED;
}
