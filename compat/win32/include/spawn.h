// posix_spawn over CreateProcessA, with the file actions the programs and
// tests use: standard handles duplicated from descriptors or opened on a
// file ("/dev/null" is NUL), other descriptors closed (built on Windows only).
#pragma once

#include <sys/types.h>

typedef struct {
  int std_source[3];       // descriptor for 0, 1, 2; -1: the parent's own
  char *std_path[3];       // or a file opened for it (owned)
  int std_flags[3];
} posix_spawn_file_actions_t;
typedef struct {
  int unused;
} posix_spawnattr_t;

#ifdef __cplusplus
extern "C" {
#endif
int posix_spawn_file_actions_init(posix_spawn_file_actions_t *actions);
int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *actions);
int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *actions, int fd, int new_fd);
int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t *actions, int fd);
int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *actions, int fd, const char *path, int flags,
                                     int mode);
// The child gets the calling process's current environment (envp is not
// read): setenv changes it for the children to come.
int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
#ifdef __cplusplus
}
#endif
