// The module's own location and run-time loading of libraries.
#pragma once

#include <optional>
#include <string>

namespace skf::platform {

// The resolved directory (no trailing slash) of the shared object that
// contains `address`, or nothing when it cannot be determined.
std::optional<std::string> DirectoryOfObjectContaining(const void *address);

// Thin wrappers over dlopen/dlsym/dlclose. LoadLibraryAt takes an absolute
// path only: a bare name would make the loader search its path.
void *LoadLibraryAt(const std::string &absolute_path);
void *FindSymbol(void *library, const char *name);
void UnloadLibrary(void *library);

}  // namespace skf::platform
