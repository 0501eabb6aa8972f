/*
 * Wraps the dynamic loader to find the directory of a loaded object and to open, query and close
 * libraries, reporting failure as an empty result or null.
 */
#include "platform/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace skf::platform {

std::optional<std::string> DirectoryOfObjectContaining(const void *address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::nullopt;
  char resolved[PATH_MAX];
  // Symbolic links are resolved, so a module reached through a link gives the directory of the
  // real file.
  if (realpath(info.dli_fname, resolved) == nullptr) return std::nullopt;
  std::string path(resolved);
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  // For "/libx.so" the substring before the slash would be empty, so the root is returned
  // explicitly.
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

void *LoadLibraryAt(const std::string &absolute_path) {
  if (absolute_path.empty() || absolute_path[0] != '/') return nullptr;
  // RTLD_NOW makes unresolved functions fail the load here rather than at their first call.
  return dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void *FindSymbol(void *library, const char *name) { return library ? dlsym(library, name) : nullptr; }

void UnloadLibrary(void *library) {
  if (library) dlclose(library);
}

}  // namespace skf::platform
