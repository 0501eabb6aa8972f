// The SKF library that skftool drives, loaded at run time. Functions are
// looked up by name and typed by their prototypes in skf.h, so any library
// with the standard ABI serves; a function the library lacks is reported,
// never called.
#pragma once

#include <skf.h>

#include <string>

#include "sar.h"

namespace skftool {

// The directory of the running skftool binary.
std::string SelfDirectory();

// Our SKF library: ../lib (or the install's library directory) beside the
// binary, else the plain file name for the dynamic loader to find.
std::string DefaultLibraryPath();

class SkfLibrary {
 public:
  // Loads the library; a library that cannot be loaded is a ToolError.
  explicit SkfLibrary(const std::string &path);
  SkfLibrary(const SkfLibrary &) = delete;
  SkfLibrary &operator=(const SkfLibrary &) = delete;

  const std::string &path() const { return path_; }

  // The named function; a ToolError when the library has none.
  template <typename Fn>
  Fn *Find(const char *name) const {
    return reinterpret_cast<Fn *>(FindSymbol(name));
  }

 private:
  void *FindSymbol(const char *name) const;

  std::string path_;
  void *handle_;  // never closed: the library may keep threads of its own
};

}  // namespace skftool

// SKF_CALL(lib, SKF_EnumDev, args...): calls the library's SKF_EnumDev.
#define SKF_CALL(lib, name, ...) ((lib).Find<decltype(::name)>(#name)(__VA_ARGS__))
// SKF_CHECK(lib, SKF_EnumDev, args...): the same; a failure throws SkfError.
#define SKF_CHECK(lib, name, ...) ::skftool::CheckSar(#name, SKF_CALL(lib, name, __VA_ARGS__))
