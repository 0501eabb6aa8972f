// The SKF library that skftool drives: the client layer's loader and
// function table, with a function the library lacks reported as a
// ToolError that names it instead of being called.
#pragma once

#include <skf.h>

#include <memory>
#include <string>

#include "client/skf_library.h"
#include "sar.h"

namespace skftool {

class SkfLibrary {
 public:
  // Loads the library; a library that cannot be loaded is a ToolError.
  explicit SkfLibrary(const std::string &path);
  SkfLibrary(const SkfLibrary &) = delete;
  SkfLibrary &operator=(const SkfLibrary &) = delete;

  const std::string &path() const { return lib_->path(); }
  // The client layer's library, for its handle owners and look-ups.
  const skfclient::SkfLibrary &client() const { return *lib_; }

  // The function of the table; a ToolError when the library has none.
  template <auto Member>
  auto Function(const char *name) const {
    auto fn = lib_->api().*Member;
    if (fn == nullptr) ThrowMissing(name);
    return fn;
  }
  // A ToolError unless the library has the function.
  template <auto Member>
  void Require(const char *name) const {
    Function<Member>(name);
  }

 private:
  [[noreturn]] void ThrowMissing(const char *name) const;

  std::shared_ptr<const skfclient::SkfLibrary> lib_;
};

}  // namespace skftool

// SKF_CALL(lib, SKF_EnumDev, args...): calls the library's SKF_EnumDev.
#define SKF_CALL(lib, name, ...) ((lib).template Function<&::skfclient::SkfApi::name>(#name)(__VA_ARGS__))
// SKF_CHECK(lib, SKF_EnumDev, args...): the same; a failure throws SkfError.
#define SKF_CHECK(lib, name, ...) ::skftool::CheckSar(#name, SKF_CALL(lib, name, __VA_ARGS__))
// SKF_REQUIRE(lib, SKF_EnumDev): a ToolError unless the library has it.
#define SKF_REQUIRE(lib, name) ((lib).template Require<&::skfclient::SkfApi::name>(#name))
