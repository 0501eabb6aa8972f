// The module's own location and run-time loading of libraries on Win32.
#include <windows.h>

#include <cctype>

#include "platform/module_path.h"

namespace skf::platform {
namespace {

bool IsAbsolute(const std::string &path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  const bool unc = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
  return drive || unc;
}

}  // namespace

std::optional<std::string> DirectoryOfObjectContaining(const void *address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module)) {
    return std::nullopt;
  }
  char path[MAX_PATH] = {};
  DWORD len = GetModuleFileNameA(module, path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return std::nullopt;
  std::string full(path, len);
  auto slash = full.find_last_of('\\');
  if (slash == std::string::npos) return std::nullopt;
  return full.substr(0, slash);
}

// The library's own directory is searched for the libraries it imports, so
// the token library finds the OpenSSL and SQLite DLLs shipped beside it.
void *LoadLibraryAt(const std::string &absolute_path) {
  if (!IsAbsolute(absolute_path)) return nullptr;
  std::string path = absolute_path;
  for (char &c : path) {
    if (c == '/') c = '\\';
  }
  return reinterpret_cast<void *>(LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void *FindSymbol(void *library, const char *name) {
  if (!library) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void UnloadLibrary(void *library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace skf::platform
