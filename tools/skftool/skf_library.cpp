/*
 * Locates the SKF library from the running binary's directory, loads it and looks up its functions
 * by name; a failed load or lookup throws ToolError, so SKF_CALL gets no null pointer.
 */
#include "skf_library.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <system_error>

namespace skftool {

std::string SelfDirectory() {
#ifdef _WIN32
  char path[MAX_PATH] = {};
  DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path too long for the buffer is cut off and gives len == MAX_PATH.
  if (len == 0 || len >= MAX_PATH) return ".";
  std::string self(path, len);
  return self.substr(0, self.find_last_of('\\'));
#else
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
#endif
}

std::string DefaultLibraryPath() {
  const std::filesystem::path bin = SelfDirectory();
  for (const char *dir : {"lib", SKFTOOL_INSTALL_LIBDIR}) {
    // From /opt/t/bin this tries /opt/t/lib first; an absolute install directory replaces the
    // prefix.
    std::filesystem::path candidate = bin.parent_path() / dir / SKFTOOL_MODULE_FILE;
    if (access(candidate.string().c_str(), R_OK) == 0) return candidate.string();
  }
  return SKFTOOL_MODULE_FILE;
}

SkfLibrary::SkfLibrary(const std::string &path) : path_(path) {
  // RTLD_NOW makes unresolved functions fail here, not in the middle of a command.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw ToolError(fmt::format("cannot load the SKF library {}: {}", path, dlerror()));
}

void *SkfLibrary::FindSymbol(const char *name) const {
  void *symbol = dlsym(handle_, name);
  if (symbol == nullptr) throw ToolError(fmt::format("this SKF library has no {} ({})", name, path_));
  return symbol;
}

}  // namespace skftool
