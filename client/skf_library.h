// An SKF library loaded at run time by path (ours or any other with the
// standard ABI), with its functions in one table typed by the prototypes of
// skf.h. The table is filled once and published in one step; an entry the
// library lacks stays empty and is never called: calling it answers
// SAR_NOTSUPPORTYETERR. Vendor extensions (the *ExVexa calls) are such
// optional entries, which callers check with Has() before they rely on them.
#pragma once

#include <skf.h>

#include <memory>
#include <string>

#include "skf_functions.h"

namespace skfclient {

// One pointer per function, named after it.
struct SkfApi {
#define SKF_CLIENT_API_ENTRY(name) decltype(&::name) name = nullptr;
  SKF_CLIENT_FUNCTIONS(SKF_CLIENT_API_ENTRY)
#undef SKF_CLIENT_API_ENTRY
};

// An SAR code with the value it came with.
template <typename T>
struct Result {
  ULONG sar = SAR_FAIL;
  T value{};
  bool ok() const { return sar == SAR_OK; }
};

class SkfLibrary {
 public:
  // Loads the library at path and binds its functions. Null, with the
  // loader's reason in *error, when it cannot be loaded.
  static std::shared_ptr<const SkfLibrary> Load(const std::string &path, std::string *error);
  // A library over a table made by the caller (test doubles, the spy's own
  // tests). name is what path() reports.
  static std::shared_ptr<const SkfLibrary> FromTable(const SkfApi &api, std::string name);

  SkfLibrary(const SkfLibrary &) = delete;
  SkfLibrary &operator=(const SkfLibrary &) = delete;

  const std::string &path() const { return path_; }
  const SkfApi &api() const { return api_; }
  // How many of the 90 functions the library has.
  int BoundCount() const;

  template <auto Member>
  bool Has() const {
    return api_.*Member != nullptr;
  }

  // Calls a function of the table; an unbound one answers
  // SAR_NOTSUPPORTYETERR without being called.
  template <auto Member, typename... Args>
  ULONG Call(Args... args) const {
    auto fn = api_.*Member;
    if (fn == nullptr) return SAR_NOTSUPPORTYETERR;
    return fn(args...);
  }

 private:
  SkfLibrary(const SkfApi &api, std::string path) : api_(api), path_(std::move(path)) {}

  const SkfApi api_;
  const std::string path_;
  // The loaded library is never unloaded: SKF libraries keep threads of
  // their own (device notifications) that must not lose their code.
};

// SKF_CLIENT_CALL(lib, SKF_EnumDev, args...): lib.Call of that function.
#define SKF_CLIENT_CALL(lib, name, ...) ((lib).template Call<&::skfclient::SkfApi::name>(__VA_ARGS__))

// The directory of the program or shared object that holds this code (a
// bridge finds its own folder, never the host program's).
std::string OwnDirectory();

// The file name of our SKF library ("libVexaSKFInterface.so.1", or the
// DLL's name on Windows).
extern const char kModuleFileName[];

// Our SKF library as a client installed beside it finds it: in its own
// directory, the one above it (a provider in lib/ossl-modules, a PKCS #11
// module in lib/pkcs11), ../lib or ../LIBDIR of a program in bin/; else the
// file name alone, for the dynamic loader to find.
std::string DefaultLibraryPath();

// The library a bridge loads: VEXASKF_LIBRARY when it is set and not empty,
// else DefaultLibraryPath().
std::string ConfiguredLibraryPath();

}  // namespace skfclient
