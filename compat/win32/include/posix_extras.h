// POSIX calls the C runtime of Windows lacks, included in front of every
// source of the programs and tests (built on Windows only).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
int setenv(const char *name, const char *value, int overwrite);
int unsetenv(const char *name);
// Makes a directory from a template ending in XXXXXX; the template itself
// when done, else null. A template in /tmp lands in the system's
// temporary directory.
char *mkdtemp(char *tmpl);
// Descriptors that children do not inherit (posix_spawn hands them over
// explicitly).
int pipe(int fds[2]);
#ifdef __cplusplus
}
#endif
