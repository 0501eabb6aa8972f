// The binding of the token library's 59 entry points, loaded on first use
// from libLumoTknCrypt.so in the module's own directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "token_api.h"

namespace skf {

#ifdef _WIN32
inline constexpr char kTokenLibraryFile[] = "LumoTknCrypt.dll";
#else
inline constexpr char kTokenLibraryFile[] = "libLumoTknCrypt.so";
#endif

// The status a call to an unbound entry point gets instead of calling it;
// it translates to SAR_NOTSUPPORTYETERR.
inline constexpr uint32_t kTokenUnbound = TK_NOT_SUPPORTED;

// Loads the library and binds its entry points unless already loaded.
// Returns 0, or SAR_UNKNOWNERR when the library or one of its names is
// missing; the entries found so far stay bound and later loads do nothing.
uint32_t TokenLibraryLoad();
// Frees the library and clears every entry.
void TokenLibraryUnload();

// The current table (never null; entries are null while unbound).
const TokenApi &TokenTable();

// Calls an entry point, or answers kTokenUnbound when it is not bound.
template <auto Member, typename... Args>
uint32_t TokenCall(Args... args) {
  auto fn = TokenTable().*Member;
  if (fn == nullptr) return kTokenUnbound;
  return fn(args...);
}

template <auto Member>
bool TokenBound() {
  return (TokenTable().*Member) != nullptr;
}

// The directory the module was loaded from, when it could be determined.
const std::optional<std::string> &ModuleDirectory();

// Test seams: the unit tests bind a scripted fake table; the module
// directory can be overridden to exercise the loader.
void TokenLibraryInstallForTest(const TokenApi *table);
void SetModuleDirectoryForTest(std::optional<std::string> directory);

}  // namespace skf
