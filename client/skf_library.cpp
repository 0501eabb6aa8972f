#include "skf_library.h"

#include <dlfcn.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef SKF_CLIENT_MODULE_FILE
#error "SKF_CLIENT_MODULE_FILE names the module's file"
#endif
#ifndef SKF_CLIENT_INSTALL_LIBDIR
#define SKF_CLIENT_INSTALL_LIBDIR "lib"
#endif

namespace skfclient {

const char kModuleFileName[] = SKF_CLIENT_MODULE_FILE;

namespace {

SkfApi BindAll(void *handle) {
  SkfApi api;
#define SKF_CLIENT_BIND(name) api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name));
  SKF_CLIENT_FUNCTIONS(SKF_CLIENT_BIND)
#undef SKF_CLIENT_BIND
  return api;
}

bool Readable(const std::filesystem::path &file) { return access(file.string().c_str(), R_OK) == 0; }

}  // namespace

std::shared_ptr<const SkfLibrary> SkfLibrary::Load(const std::string &path, std::string *error) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char *why = dlerror();
      *error = why != nullptr ? why : "the library cannot be loaded";
    }
    return nullptr;
  }
  return std::shared_ptr<const SkfLibrary>(new SkfLibrary(BindAll(handle), path));
}

std::shared_ptr<const SkfLibrary> SkfLibrary::FromTable(const SkfApi &api, std::string name) {
  return std::shared_ptr<const SkfLibrary>(new SkfLibrary(api, std::move(name)));
}

int SkfLibrary::BoundCount() const {
  int count = 0;
#define SKF_CLIENT_COUNT(name) count += api_.name != nullptr ? 1 : 0;
  SKF_CLIENT_FUNCTIONS(SKF_CLIENT_COUNT)
#undef SKF_CLIENT_COUNT
  return count;
}

std::string OwnDirectory() {
#ifdef _WIN32
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&OwnDirectory), &self))
    return ".";
  char path[MAX_PATH] = {};
  DWORD len = GetModuleFileNameA(self, path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return ".";
  std::string file(path, len);
  return file.substr(0, file.find_last_of("\\/"));
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    return ".";
  std::error_code ec;
#ifdef __linux__
  // The program itself, started through PATH, is named by its bare argv[0]
  // (a shared object always by a path): its own link tells where it is.
  if (std::strchr(info.dli_fname, '/') == nullptr) {
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path().string();
  }
#endif
  std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) file = info.dli_fname;
  return file.parent_path().string();
#endif
}

std::string DefaultLibraryPath() {
  const std::filesystem::path own = OwnDirectory();
  const std::filesystem::path candidates[] = {
      own / SKF_CLIENT_MODULE_FILE,
      own.parent_path() / SKF_CLIENT_MODULE_FILE,
      own.parent_path() / "lib" / SKF_CLIENT_MODULE_FILE,
      own.parent_path() / SKF_CLIENT_INSTALL_LIBDIR / SKF_CLIENT_MODULE_FILE,
  };
  for (const auto &candidate : candidates) {
    if (Readable(candidate)) return candidate.string();
  }
  return SKF_CLIENT_MODULE_FILE;
}

std::string ConfiguredLibraryPath() {
  const char *named = std::getenv("VEXASKF_LIBRARY");
  if (named != nullptr && named[0] != '\0') return named;
  return DefaultLibraryPath();
}

}  // namespace skfclient
