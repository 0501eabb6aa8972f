// The few POSIX file operations of the store, on Windows: the store keeps
// one code path, and this header gives Windows the same calls.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <string>

#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT
#endif

namespace lumo::token {

// Directories of mode 0700 are made with an access list that admits the
// calling user alone; other modes inherit the parent's list.
int MakeDirectory(const char *path, int mode);
// A hard link; -1 with errno EEXIST when the new name exists.
int HardLink(const char *existing, const char *new_name);
// The token home when LUMO_TOKEN_HOME is not set: %LOCALAPPDATA%\lumotoken.
std::string DefaultTokenHome();

}  // namespace lumo::token

// Owner-only files on Windows come from the directory's access list.
inline int fchmod(int, int) { return 0; }
inline int mkdir(const char *path, int mode) { return lumo::token::MakeDirectory(path, mode); }
inline int link(const char *existing, const char *new_name) { return lumo::token::HardLink(existing, new_name); }
#endif
