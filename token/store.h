// store.h - the on-disk store of the software token: one SQLite database per
// virtual token in the token home directory. Used by the token library and by
// the lumotoken admin tool.
//
// Every change runs inside Store::Write (one BEGIN IMMEDIATE transaction), so
// a process killed at any instant leaves the token as it was before or after
// the change. Failures of the database itself throw StoreError.
#ifndef LUMO_TOKEN_STORE_H
#define LUMO_TOKEN_STORE_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "secret.h"

struct sqlite3;

namespace lumo::token {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr size_t kMaxNameLen = 32;
inline constexpr size_t kMaxLabelLen = 32;
inline constexpr size_t kMaxAppNameLen = 64;
inline constexpr size_t kProductSerialLen = 24;
inline constexpr size_t kAuthKeyLen = 16;
inline constexpr uint32_t kDefaultCapacity = 131072;
// The device authentication key every new token gets unless told otherwise.
inline constexpr char kFactoryAuthKey[] = "1234567812345678";
// Failed device authentications in a row after which the token refuses more.
inline constexpr uint32_t kAuthFailureLimit = 10;

// What a new token is made of (lumotoken init).
struct TokenSettings {
  std::string name;
  std::string label;
  std::vector<uint8_t> serial;  // empty: 16 random bytes
  std::string product_serial;   // empty or exactly 24 characters
  uint16_t cos_version = 0x0100;
  uint32_t capacity = kDefaultCapacity;
  std::array<uint8_t, kAuthKeyLen> auth_key{};
  uint32_t capability_first = 0;  // the two values of the capability query
  uint32_t capability_second = 0;
};

// The token's own row: settings plus its changing state.
struct TokenInfo {
  std::string name;
  std::string label;
  std::vector<uint8_t> serial;
  std::string product_serial;
  uint16_t cos_version = 0;
  uint32_t capacity = 0;
  uint32_t capability_first = 0;
  uint32_t capability_second = 0;
  bool plugged = false;
  uint64_t plug_generation = 0;
  uint32_t rights = 0;  // the security state
  uint32_t auth_failures = 0;
  uint64_t instance = 0;  // random at creation: a re-created token is another token
};

struct FileInfo {
  uint32_t file_id = 0;
  uint32_t kind = 0;
  uint32_t size = 0;
  uint32_t read_right = 0;
  uint32_t write_right = 0;
  uint32_t third_right = 0;
  uint32_t app_id = 0;  // application selected when the file was created; 0 none
};

struct AppInfo {
  uint32_t app_id = 0;
  std::string name;
  uint32_t file_right = 0;
  uint32_t admin_right = 0;
  uint32_t user_right = 0;
};

struct PinInfo {
  uint32_t pin_ref = 0;
  uint32_t app_id = 0;
  uint32_t trials = 0;  // tries left in bits 0..3, maximum in bits 4..7
  bool changed = false;
  uint32_t right = 0;   // the right a verification of this PIN grants
};

// The token home directory: LUMO_TOKEN_HOME, else $XDG_DATA_HOME/lumotoken,
// else ~/.local/share/lumotoken.
std::string TokenHome();
// The token home, checked before anything in it is trusted: a StoreError
// (saying how to fix it) when it is not a directory of this user that only
// this user may write. A home not made yet passes.
std::string PrivateTokenHome();
// What one look at the token home saw: enough to tell that no token file
// in it was added, removed or replaced since an earlier look. `settled`
// when its last change is more than two seconds older than the look: a
// later change then shows as another modification time, whatever the
// granularity of the file system's clock.
struct HomeState {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  bool settled = false;
  // Both looks saw the same settled directory.
  bool Unchanged(const HomeState& earlier) const;
};
// The token home, checked as PrivateTokenHome checks it, with what the look saw.
HomeState LookAtTokenHome();
// Creates the token home (mode 0700) if it is missing, then checks it.
void EnsureTokenHome();
// The database file of a token: its name hex-encoded inside the token home.
std::string TokenFilePath(const std::string& name);
// The same path with the token home not checked again: only for finding a
// store opened before (whose file was checked when it was opened).
std::string OpenedTokenFilePath(const std::string& name);
// A token name: 1 to 32 characters.
bool ValidTokenName(const std::string& name);
// Sets up a connection to a token's database. Freed pages are overwritten
// (secure_delete), which the wiping of deleted key files relies on: a
// connection that does not take that setting throws StoreError.
void ConfigureConnection(sqlite3* db);

class Store {
 public:
  // Opens the token of that name; nullptr when there is none.
  static std::unique_ptr<Store> Open(const std::string& name);
  // Creates a plugged-in token; throws StoreError when it exists or is invalid.
  static void Create(const TokenSettings& settings);
  // Removes the token's files; false when there was none.
  static bool Remove(const std::string& name);
  // The names of all tokens in the token home, ascending byte order.
  static std::vector<std::string> AllNames();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn inside a read transaction / a write transaction (BEGIN IMMEDIATE).
  // A write commits when fn returns and rolls back when it throws.
  template <class F>
  auto Read(F&& fn) {
    return InTransaction(false, fn);
  }
  // Runs fn(TokenInfo&) with the token's row, for a call that only reads:
  // no transaction, yet one view of the database throughout, since the
  // row's statement stays open while fn runs and SQLite keeps one read
  // snapshot while any statement of the connection is open.
  template <class F>
  auto ReadWithInfo(F&& fn) {
    std::optional<decltype(fn(std::declval<TokenInfo&>()))> result;
    InReadSnapshot([&](TokenInfo& info) { result.emplace(fn(info)); });
    return std::move(*result);
  }
  template <class F>
  auto Write(F&& fn) {
    return InTransaction(true, fn);
  }

  // The process that opened this handle; a forked child must open its own.
  pid_t OwnerPid() const { return pid_; }
  // False once the database file was removed or replaced since opening.
  bool StillCurrent() const;

  // Token row.
  TokenInfo Info();
  // Whether the token is plugged in: the one column, read without a
  // transaction (one statement sees one state of the database). Answered
  // again without a read while the database's log index header, which
  // every commit of every process rewrites, is what it was before the last
  // read: that look takes no lock and no system call.
  bool Plugged();
  void SetLabel(const std::string& label);
  void SetPlugged(bool plugged);  // also bumps the plug generation, clears the rights
  void SetRights(uint32_t rights);
  void SetAuthFailures(uint32_t count);
  SecretBytes AuthKey();
  void SetAuthKey(const uint8_t* key, size_t key_len);
  uint32_t UsedBytes();

  // Token files.
  std::optional<FileInfo> File(uint32_t file_id);
  std::vector<FileInfo> Files();
  void AddFile(const FileInfo& file);  // content all zero
  void RemoveFile(uint32_t file_id);
  void ReadContent(uint32_t file_id, uint32_t offset, uint8_t* out, uint32_t len);
  void WriteContent(uint32_t file_id, uint32_t offset, const uint8_t* data, uint32_t len);

  // Applications and their PINs.
  std::optional<AppInfo> App(uint32_t app_id);
  std::optional<AppInfo> AppNamed(const std::string& name);
  std::vector<AppInfo> Apps();
  void AddApp(const AppInfo& app);
  void RemoveApp(uint32_t app_id);  // with its PINs and the files created under it
  std::optional<PinInfo> Pin(uint32_t pin_ref);
  std::vector<PinInfo> Pins(uint32_t app_id);
  SecretBytes PinValue(uint32_t pin_ref);
  void AddPin(const PinInfo& pin, const SecretBytes& value);
  void SetPinTrials(uint32_t pin_ref, uint32_t trials);
  void SetPinValue(uint32_t pin_ref, const SecretBytes& value, uint32_t trials);

  // The connection's prepared statements (store.cpp).
  struct StatementCache;

 private:
  void InReadSnapshot(const std::function<void(TokenInfo&)>& body);

  // The header of the log index (the -shm file all connections share),
  // read without a lock; nothing while it is being rewritten, not set up,
  // or the database is not in WAL mode.
  using LogIndexHeader = std::array<uint32_t, 12>;
  std::optional<LogIndexHeader> ReadLogIndexHeader() const;

  class Transaction {
   public:
    Transaction(Store& store, bool write);
    ~Transaction();
    void Commit();

   private:
    Store& store_;
    bool open_ = true;
  };

  template <class F>
  auto InTransaction(bool write, F& fn) {
    Transaction t(*this, write);
    auto result = fn();
    t.Commit();
    AfterCommit();
    return result;
  }

  // Once a private-key file was removed, the write-ahead log, which may
  // still hold pages of its content, is checkpointed and truncated.
  void AfterCommit();

  Store(sqlite3* db, std::string path);
  static sqlite3* OpenDatabase(const std::string& path, bool create);
  void Exec(const char* sql);

  sqlite3* db_;
  std::unique_ptr<StatementCache> statements_;  // finalised before db_ closes
  std::string path_;
  pid_t pid_;
  bool truncate_log_ = false;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  bool wal_ = false;  // the database was in WAL mode when opened, and stays so while open
  // The log index header seen before `plugged_` was read.
  std::optional<LogIndexHeader> plugged_seen_;
  bool plugged_ = false;
};

}  // namespace lumo::token

#endif  // LUMO_TOKEN_STORE_H
