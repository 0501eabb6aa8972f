/*
 * Binds the token library at run time and publishes its functions as a table that TokenTable reads
 * without a lock. A load finds the module's directory, opens the library there, fills a local
 * table and publishes it; an unload publishes an empty table before it frees the library. Both
 * serialise on the mutex of one shared Binding, and readers meet them at the atomic table pointer.
 */
#include "frame/token_library.h"

#include <skf.h>

#include <atomic>
#include <mutex>

#include "platform/module_path.h"

namespace skf {
namespace {

struct Binding {
  std::mutex lock;                 // serialises load and unload
  void *library = nullptr;         // set once a load was attempted and opened
  bool attempted = false;          // a load ran; later loads do nothing
  TokenApi tables[2] = {};         // the published table and the spare
  std::atomic<const TokenApi *> current{&tables[0]};
  std::optional<std::string> directory;
  bool directory_known = false;
};

Binding &TheBinding() {
  static Binding *binding = new Binding;  // outlives static destruction order
  return *binding;
}

// Publishes a complete table in one step, so readers never see a half-filled one.
void Publish(Binding &b, const TokenApi &table) {
  // The caller must hold b.lock, or two writers could pick the same spare. With tables[0] current,
  // the copy goes to tables[1]; the release store then pairs with the acquire load in TokenTable.
  TokenApi *spare = (b.current.load() == &b.tables[0]) ? &b.tables[1] : &b.tables[0];
  *spare = table;
  b.current.store(spare, std::memory_order_release);
}

}  // namespace

const std::optional<std::string> &ModuleDirectory() {
  Binding &b = TheBinding();
  // A separate flag lets a failed look-up be remembered too. The address passed is a function of
  // this module, so the answer is this module's directory and not the host program's.
  if (!b.directory_known) {
    b.directory = platform::DirectoryOfObjectContaining(reinterpret_cast<const void *>(&TokenLibraryLoad));
    b.directory_known = true;
  }
  return b.directory;
}

uint32_t TokenLibraryLoad() {
  Binding &b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  if (b.attempted) return b.library ? 0 : SAR_UNKNOWNERR;
  const std::optional<std::string> &dir = ModuleDirectory();
  if (!dir) return SAR_UNKNOWNERR;  // never loaded from an unknown place
  // Set only once the directory is known, so a call that failed for want of one can try again.
  b.attempted = true;
  b.library = platform::LoadLibraryAt(*dir + "/" + kTokenLibraryFile);
  if (!b.library) return SAR_UNKNOWNERR;

  TokenApi table{};
  bool complete = true;
// Binding stops at the first missing name: that entry and those after it stay null, and TokenCall
// answers kTokenUnbound for them.
#define SKF_BIND_ENTRY(name, params, args)                                                              \
  if (complete) {                                                                                       \
    table.name = reinterpret_cast<TokenFn_##name>(platform::FindSymbol(b.library, "VexaCrypt" #name)); \
    complete = table.name != nullptr;                                                                   \
  }
  LUMO_TOKEN_ENTRY_POINTS(SKF_BIND_ENTRY)
#undef SKF_BIND_ENTRY
  Publish(b, table);
  return complete ? 0 : SAR_UNKNOWNERR;
}

void TokenLibraryUnload() {
  Binding &b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  // Entries are cleared first, so calls that start later find null instead of an address in an
  // unloaded library.
  Publish(b, TokenApi{});
  platform::UnloadLibrary(b.library);
  b.library = nullptr;
  b.attempted = false;
}

const TokenApi &TokenTable() { return *TheBinding().current.load(std::memory_order_acquire); }

void TokenLibraryInstallForTest(const TokenApi *table) {
  Binding &b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  Publish(b, table ? *table : TokenApi{});
  // With a table installed, TokenLibraryLoad returns early and leaves the fake entries in place.
  b.attempted = table != nullptr;
}

void SetModuleDirectoryForTest(std::optional<std::string> directory) {
  Binding &b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  b.directory = std::move(directory);
  b.directory_known = true;
}

}  // namespace skf
