// dlopen and friends over LoadLibrary/GetProcAddress, for the programs and
// tests that load SKF libraries at run time (built on Windows only).
#pragma once

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x0
#define RTLD_GLOBAL 0x100

#ifdef __cplusplus
extern "C" {
#endif
// A path with a directory loads that file (its own imports searched from
// its directory); a bare name is searched the way LoadLibraryA searches.
void *dlopen(const char *path, int flags);
void *dlsym(void *library, const char *name);
int dlclose(void *library);
// The last failure of this thread, or null once it was read.
char *dlerror(void);
#ifdef __cplusplus
}
#endif
