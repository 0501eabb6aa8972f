// POSIX calls the C runtime of Windows lacks, included in front of every
// source of the programs and tests (built on Windows only).
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

// Signals as far as the C runtime has them: a handler per signal, set with
// sigaction; the signals Windows never raises get numbers of their own.
#define SIGHUP 1
#define SIGQUIT 3
#define SIGTSTP 20
typedef unsigned long sigset_t;
struct sigaction {
  void (*sa_handler)(int);
  sigset_t sa_mask;
  int sa_flags;
};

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
// There is no fork: it fails with ENOSYS (the tests that fork are left out
// of the Windows run). kill ends a child of posix_spawn.
int fork(void);
int sigemptyset(sigset_t *set);
int sigaction(int signal, const struct sigaction *action, struct sigaction *previous);
int kill(int pid, int signal);
#ifdef __cplusplus
}
#endif
