// store.cpp - the SQLite store of a virtual token.
//
// Schema (user_version 1), one database per token:
//
//   token  one row (one = 1): name, label, serial (blob), product_serial
//          (text, '' or 24 characters), cos_version, capacity, auth_key
//          (16-byte blob), capability_first, capability_second, plugged,
//          plug_generation (bumped by every plug and unplug), rights (the
//          security state shared by every process), auth_failures (failed
//          device authentications in a row), instance (random, tells a
//          token from an earlier one of the same name).
//   apps   app_id (0x9100, 0x9200, 0x9300) primary key, name unique
//          (1 to 64 bytes), file_right, admin_right, user_right. Rows
//          outside those ranges are refused when read, since databases made
//          before the CHECK constraints do not keep them out.
//   pins   pin_ref (1 to 6: 2 * slot + 1 user, 2 * slot + 2 administrator) primary
//          key, app_id (cascade on application delete), value (the PIN
//          itself, needed to check proofs), trials (left in bits 0..3,
//          maximum in bits 4..7), changed (0 while the PIN has its initial
//          value), grants (the right a verification sets).
//   files  file_id primary key, kind, size, read_right, write_right,
//          third_right, app_id (application selected at creation, 0 none;
//          removed with it), content (blob of exactly size bytes).
//
// Key pairs of later token kinds live in files of their kinds (their content
// is the key material), so the four tables cover every token object.
//
// A new token is built in a temporary file and linked into place, so a
// token file either does not exist or is complete. The database runs in WAL
// mode with a busy timeout; every change is one BEGIN IMMEDIATE transaction.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "crypto.h"
#include "posix_compat.h"
#include "rights.h"

namespace lumo::token {
namespace {

constexpr int kBusyTimeoutMs = 15000;
// File kinds whose content is a private key (as the token interface numbers them).
constexpr uint32_t kRsaPrivateKind = 0x0B;
constexpr uint32_t kSm2PrivateKind = 0x12;
constexpr int kSchemaVersion = 1;
constexpr char kSuffix[] = ".token";

const char kSchema[] = R"sql(
CREATE TABLE token(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  name TEXT NOT NULL, label TEXT NOT NULL, serial BLOB NOT NULL,
  product_serial TEXT NOT NULL, cos_version INTEGER NOT NULL,
  capacity INTEGER NOT NULL, auth_key BLOB NOT NULL,
  capability_first INTEGER NOT NULL, capability_second INTEGER NOT NULL,
  plugged INTEGER NOT NULL, plug_generation INTEGER NOT NULL,
  rights INTEGER NOT NULL, auth_failures INTEGER NOT NULL, instance INTEGER NOT NULL);
CREATE TABLE apps(
  app_id INTEGER PRIMARY KEY CHECK (app_id IN (37120, 37376, 37632)),
  name TEXT NOT NULL UNIQUE CHECK (length(CAST(name AS BLOB)) BETWEEN 1 AND 64),
  file_right INTEGER NOT NULL, admin_right INTEGER NOT NULL,
  user_right INTEGER NOT NULL);
CREATE TABLE pins(
  pin_ref INTEGER PRIMARY KEY CHECK (pin_ref BETWEEN 1 AND 6),
  app_id INTEGER NOT NULL REFERENCES apps(app_id) ON DELETE CASCADE,
  value BLOB NOT NULL, trials INTEGER NOT NULL, changed INTEGER NOT NULL,
  grants INTEGER NOT NULL);
CREATE TABLE files(
  file_id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, size INTEGER NOT NULL,
  read_right INTEGER NOT NULL, write_right INTEGER NOT NULL,
  third_right INTEGER NOT NULL, app_id INTEGER NOT NULL, content BLOB NOT NULL);
PRAGMA user_version = 1;
)sql";

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// The prepared statements of one connection, by their SQL: each is
// prepared the first time it runs and reset, not finalised, after every
// use. A statement still in use (an outer one being stepped) is not handed
// out twice; its SQL then gets a one-off statement.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;
};

// Finds a statement by the text of its SQL without copying it.
struct SqlHash {
  using is_transparent = void;
  size_t operator()(std::string_view sql) const { return std::hash<std::string_view>()(sql); }
};

}  // namespace

struct Store::StatementCache {
  sqlite3* db;
  std::unordered_map<std::string, CachedStatement, SqlHash, std::equal_to<>> statements;
  explicit StatementCache(sqlite3* connection) : db(connection) {}
  ~StatementCache() {
    for (auto& entry : statements) sqlite3_finalize(entry.second.stmt);
  }
};

namespace {

// One prepared statement, from the connection's cache or made for one use;
// binds its arguments in order. When it goes, a cached statement is reset
// (which ends its part in an implicit read transaction) and its bindings
// cleared; a one-off one is finalised.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { Prepare(sql); }
  Statement(Store::StatementCache& cache, const char* sql) : db_(cache.db) {
    auto it = cache.statements.find(std::string_view(sql));
    if (it == cache.statements.end()) {
      Prepare(sql);
      try {
        it = cache.statements.emplace(sql, CachedStatement{stmt_, false}).first;
      } catch (...) {
        sqlite3_finalize(stmt_);
        throw;
      }
    } else if (it->second.busy) {
      Prepare(sql);  // a one-off beside the one in use
      return;
    }
    cached_ = &it->second;
    stmt_ = cached_->stmt;
    cached_->busy = true;
  }
  template <class... Args>
  Statement(sqlite3* db, const char* sql, const Args&... args) : Statement(db, sql) {
    (Bind(args), ...);
  }
  template <class... Args>
  Statement(Store::StatementCache& cache, const char* sql, const Args&... args) : Statement(cache, sql) {
    (Bind(args), ...);
  }
  ~Statement() {
    if (!cached_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->busy = false;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True while a row is available.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, "step");
  }
  void Run() {
    while (Step()) {
    }
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  uint32_t U32(int col) { return static_cast<uint32_t>(Int(col)); }
  std::string Text(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  std::vector<uint8_t> Blob(int col) {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<uint8_t>();
  }
  SecretBytes Secret(int col) {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    return p ? SecretBytes(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : SecretBytes();
  }

 private:
  void Prepare(const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail(db_, "prepare");
  }
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(db_, "bind");
  }
  void Bind(int64_t v) { Check(sqlite3_bind_int64(stmt_, ++index_, v)); }
  void Bind(uint32_t v) { Bind(static_cast<int64_t>(v)); }
  void Bind(uint64_t v) { Bind(static_cast<int64_t>(v)); }
  void Bind(const std::string& v) {
    Check(sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void BindBytes(const uint8_t* p, size_t n) {
    Check(sqlite3_bind_blob(stmt_, ++index_, n ? p : reinterpret_cast<const uint8_t*>(""),
                            static_cast<int>(n), SQLITE_TRANSIENT));
  }
  void Bind(const std::vector<uint8_t>& v) { BindBytes(v.data(), v.size()); }
  void Bind(const SecretBytes& v) { BindBytes(v.data(), v.size()); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  CachedStatement* cached_ = nullptr;
  int index_ = 0;
};

// Incremental access to one file's content blob inside the current transaction.
class ContentBlob {
 public:
  ContentBlob(sqlite3* db, uint32_t file_id, bool write) : db_(db) {
    if (sqlite3_blob_open(db, "main", "files", "content", file_id, write ? 1 : 0, &blob_) != SQLITE_OK)
      Fail(db, "open file content");
  }
  ~ContentBlob() { sqlite3_blob_close(blob_); }
  ContentBlob(const ContentBlob&) = delete;
  ContentBlob& operator=(const ContentBlob&) = delete;
  void Read(uint32_t offset, uint8_t* out, uint32_t len) {
    if (sqlite3_blob_read(blob_, out, static_cast<int>(len), static_cast<int>(offset)) != SQLITE_OK)
      Fail(db_, "read file content");
  }
  void Write(uint32_t offset, const uint8_t* data, uint32_t len) {
    if (sqlite3_blob_write(blob_, data, static_cast<int>(len), static_cast<int>(offset)) != SQLITE_OK)
      Fail(db_, "write file content");
  }

 private:
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
};

// The column lists are macros so that each query is one literal: the
// statement cache then finds it without building its text.
#define LUMO_FILE_COLUMNS "SELECT file_id, kind, size, read_right, write_right, third_right, app_id FROM files "

FileInfo FileRow(Statement& s) {
  return FileInfo{s.U32(0), s.U32(1), s.U32(2), s.U32(3), s.U32(4), s.U32(5), s.U32(6)};
}

#define LUMO_APP_COLUMNS "SELECT app_id, name, file_right, admin_right, user_right FROM apps "

// An application row as the token uses it: an id of one of the three
// slots and a name of 1 to 64 bytes. A database written by an older token
// has no constraints that keep other rows out, so a damaged one is refused
// here rather than trusted.
AppInfo AppRow(Statement& s) {
  int64_t id = s.Int(0);
  AppInfo app{static_cast<uint32_t>(id), s.Text(1), s.U32(2), s.U32(3), s.U32(4)};
  if (id != int64_t{app.app_id} || !SlotOfApp(app.app_id) || app.name.empty() || app.name.size() > kMaxAppNameLen)
    throw StoreError("the token's database holds an application row no application slot can hold");
  return app;
}

#define LUMO_PIN_COLUMNS "SELECT pin_ref, app_id, trials, changed, grants FROM pins "

PinInfo PinRow(Statement& s) { return PinInfo{s.U32(0), s.U32(1), s.U32(2), s.Int(3) != 0, s.U32(4)}; }

template <class T, class RowFn>
std::optional<T> OneRow(Statement&& s, RowFn row) {
  if (!s.Step()) return std::nullopt;
  return row(s);
}

template <class T, class RowFn>
std::vector<T> AllRows(Statement&& s, RowFn row) {
  std::vector<T> rows;
  while (s.Step()) rows.push_back(row(s));
  return rows;
}

std::string HexName(const std::string& name) {
  return HexEncode(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

bool DecodeHexName(const std::string& file_name, std::string* out) {
  size_t suffix_len = sizeof(kSuffix) - 1;
  if (file_name.size() <= suffix_len || file_name.compare(file_name.size() - suffix_len, suffix_len, kSuffix) != 0)
    return false;
  std::vector<uint8_t> bytes;
  if (!HexDecode(file_name.substr(0, file_name.size() - suffix_len), &bytes)) return false;
  out->assign(bytes.begin(), bytes.end());
  return ValidTokenName(*out);
}

void MakeOwnerOnlyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("cannot create " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
}

void InitialiseToken(sqlite3* db, const TokenSettings& s) {
  std::vector<uint8_t> serial = s.serial.empty() ? RandomBytes(16) : s.serial;
  uint64_t instance = 0;
  FillRandom(reinterpret_cast<uint8_t*>(&instance), sizeof(instance));
  Statement(db,
            "INSERT INTO token VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1, 0, 0, ?)",
            s.name, s.label, serial, s.product_serial, static_cast<uint32_t>(s.cos_version), s.capacity,
            SecretBytes(s.auth_key.data(), s.auth_key.size()), s.capability_first, s.capability_second, instance)
      .Run();
}

void CheckSettings(const TokenSettings& s) {
  if (!ValidTokenName(s.name)) throw StoreError("a token name has 1 to 32 characters");
  if (s.label.size() > kMaxLabelLen) throw StoreError("a label has at most 32 characters");
  if (!s.product_serial.empty() && s.product_serial.size() != kProductSerialLen)
    throw StoreError("a product serial has exactly 24 characters");
  if (s.serial.size() > 64) throw StoreError("a serial has at most 64 bytes");
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

#ifdef _WIN32
constexpr char kPathSeparators[] = "/\\";
#else
constexpr char kPathSeparators[] = "/";
#endif

}  // namespace

std::string TokenHome() {
  const char* home = std::getenv("LUMO_TOKEN_HOME");
  if (home && *home) return home;
#ifdef _WIN32
  return DefaultTokenHome();
#else
  // The XDG base directory rules: only an absolute XDG_DATA_HOME counts.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') return std::string(data_home) + "/lumotoken";
  const char* user_home = std::getenv("HOME");
  if (!user_home || !*user_home) throw StoreError("neither LUMO_TOKEN_HOME, XDG_DATA_HOME nor HOME is set");
  return std::string(user_home) + "/.local/share/lumotoken";
#endif
}

namespace {

// The checks of a token home that exists (see PrivateTokenHome).
void CheckHome(const std::string& home, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) throw StoreError("the token home " + home + " is not a directory");
#ifndef _WIN32
  // On Windows the directory's access list, set when it is made, keeps it
  // private; its owner and mode bits are not kept there.
  if (st.st_uid != ::geteuid())
    throw StoreError("the token home " + home +
                     " belongs to another user; set LUMO_TOKEN_HOME to a directory of your own");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw StoreError("the token home " + home + " may be written by others (mode " + mode +
                     "); make it private with: chmod 700 '" + home + "'");
  }
#endif
}

int64_t ModifiedNs(const struct stat& st) {
#ifdef _WIN32
  return int64_t{st.st_mtime} * 1'000'000'000;
#else
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
}

}  // namespace

std::string PrivateTokenHome() {
  std::string home = TokenHome();
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) return home;  // not made yet: nothing in it to trust
  CheckHome(home, st);
  return home;
}

bool HomeState::Unchanged(const HomeState& earlier) const {
  return settled && earlier.settled && path == earlier.path && device == earlier.device &&
         inode == earlier.inode && mtime_ns == earlier.mtime_ns;
}

HomeState LookAtTokenHome() {
  HomeState look;
  look.path = TokenHome();
  struct stat st {};
  if (::stat(look.path.c_str(), &st) != 0) return look;  // not made yet: never settled
  CheckHome(look.path, st);
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  look.device = static_cast<uint64_t>(st.st_dev);
  look.inode = static_cast<uint64_t>(st.st_ino);
  look.mtime_ns = ModifiedNs(st);
  look.settled = now_ns - look.mtime_ns > 2'000'000'000;
  return look;
}

void EnsureTokenHome() {
  std::string home = TokenHome();
  // Parents get the usual mode; the token home itself is owner-only.
  for (size_t pos = home.find_first_of(kPathSeparators, 1); pos != std::string::npos;
       pos = home.find_first_of(kPathSeparators, pos + 1))
    ::mkdir(home.substr(0, pos).c_str(), 0755);
  if (::mkdir(home.c_str(), 0700) == 0) {
    ::chmod(home.c_str(), 0700);
  } else if (errno != EEXIST) {
    throw StoreError("cannot create the token home " + home + ": " + std::strerror(errno));
  }
  PrivateTokenHome();
}

std::string TokenFilePath(const std::string& name) { return PrivateTokenHome() + "/" + HexName(name) + kSuffix; }

std::string OpenedTokenFilePath(const std::string& name) { return TokenHome() + "/" + HexName(name) + kSuffix; }

bool ValidTokenName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameLen && name.find('\0') == std::string::npos;
}

void ConfigureConnection(sqlite3* db) {
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  Statement(db, "PRAGMA secure_delete = ON").Run();
  Statement now(db, "PRAGMA secure_delete");
  if (!now.Step() || now.Int(0) != 1) throw StoreError("the token's database does not take secure_delete");
}

sqlite3* Store::OpenDatabase(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StoreError("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  try {
    ConfigureConnection(db);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return db;
}

Store::Store(sqlite3* db, std::string path)
    : db_(db), statements_(std::make_unique<StatementCache>(db)), path_(std::move(path)), pid_(::getpid()) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    inode_ = st.st_ino;
    device_ = st.st_dev;
  }
}

Store::~Store() {
  statements_.reset();
  sqlite3_close(db_);
}

std::unique_ptr<Store> Store::Open(const std::string& name) {
  if (!ValidTokenName(name)) return nullptr;
  std::string path = TokenFilePath(name);
  if (::access(path.c_str(), F_OK) != 0) return nullptr;
  std::unique_ptr<Store> store(new Store(OpenDatabase(path, false), path));
  int version = store->Read([&] {
    Statement mode(store->db_, "PRAGMA journal_mode");
    store->wal_ = mode.Step() && mode.Text(0) == "wal";
    Statement s(store->db_, "PRAGMA user_version");
    return s.Step() ? static_cast<int>(s.Int(0)) : 0;
  });
  if (version != kSchemaVersion) throw StoreError(path + " is not a token of this version");
  return store;
}

void Store::Create(const TokenSettings& settings) {
  CheckSettings(settings);
  EnsureTokenHome();
  std::string path = TokenFilePath(settings.name);
  std::string temp = path + ".new-" + std::to_string(::getpid());
  RemoveQuietly(temp);
  MakeOwnerOnlyFile(temp);
  try {
    sqlite3* db = OpenDatabase(temp, false);
    Store scratch(db, temp);
    scratch.Write([&] {
      scratch.Exec(kSchema);
      InitialiseToken(db, settings);
      return 0;
    });
  } catch (...) {
    RemoveQuietly(temp);
    throw;
  }
  // link() refuses an existing name: two creators of one token cannot both win.
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  RemoveQuietly(temp);
  if (linked != 0)
    throw StoreError(link_errno == EEXIST ? "a token named \"" + settings.name + "\" exists"
                                          : "cannot create " + path + ": " + std::strerror(link_errno));
  sqlite3* db = OpenDatabase(path, false);
  Store store(db, path);
  store.Exec("PRAGMA journal_mode = WAL");
}

bool Store::Remove(const std::string& name) {
  std::string path = TokenFilePath(name);
  if (::unlink(path.c_str()) != 0) return false;
  RemoveQuietly(path + "-wal");
  RemoveQuietly(path + "-shm");
  return true;
}

std::vector<std::string> Store::AllNames() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(PrivateTokenHome().c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name;
    if (DecodeHexName(entry->d_name, &name)) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool Store::StillCurrent() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_;
}

void Store::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw StoreError(message);
  }
}

Store::Transaction::Transaction(Store& store, bool write) : store_(store) {
  Statement(*store_.statements_, write ? "BEGIN IMMEDIATE" : "BEGIN").Run();
}

Store::Transaction::~Transaction() {
  if (!open_) return;
  try {
    Statement(*store_.statements_, "ROLLBACK").Run();
  } catch (const StoreError&) {
    // Nothing more to undo: a failed rollback leaves SQLite's own.
  }
}

void Store::Transaction::Commit() {
  Statement(*store_.statements_, "COMMIT").Run();
  open_ = false;
}

namespace {

const char kInfoSql[] =
    "SELECT name, label, serial, product_serial, cos_version, capacity, capability_first, "
    "capability_second, plugged, plug_generation, rights, auth_failures, instance FROM token";

// The token row of a stepped statement of kInfoSql.
TokenInfo InfoRow(Statement& s) {
  TokenInfo t;
  t.name = s.Text(0);
  t.label = s.Text(1);
  t.serial = s.Blob(2);
  t.product_serial = s.Text(3);
  t.cos_version = static_cast<uint16_t>(s.Int(4));
  t.capacity = s.U32(5);
  t.capability_first = s.U32(6);
  t.capability_second = s.U32(7);
  t.plugged = s.Int(8) != 0;
  t.plug_generation = static_cast<uint64_t>(s.Int(9));
  t.rights = s.U32(10);
  t.auth_failures = s.U32(11);
  t.instance = static_cast<uint64_t>(s.Int(12));
  return t;
}

}  // namespace

TokenInfo Store::Info() {
  Statement s(*statements_, kInfoSql);
  if (!s.Step()) throw StoreError(path_ + " has no token row");
  return InfoRow(s);
}

bool Store::Plugged() {
  // The header is looked at before the read: a commit between the two
  // leaves a newer answer beside an older header, which the next look
  // tells apart, never the other way round.
  std::optional<LogIndexHeader> header = ReadLogIndexHeader();
  if (header && header == plugged_seen_) return plugged_;
  Statement s(*statements_, "SELECT plugged FROM token");
  if (!s.Step()) throw StoreError(path_ + " has no token row");
  plugged_ = s.Int(0) != 0;
  plugged_seen_ = header;
  return plugged_;
}

// The log index starts with two copies of its 48-byte header. A commit
// writes the second copy, then the first; the header holds a counter of
// the transactions, the last frame and the checksum of the log, so no two
// states of the database share a header. Read in the opposite order, two
// equal copies with the initialised flag set are a header no writer is in
// the middle of: SQLite's own check that its page cache still holds.
std::optional<Store::LogIndexHeader> Store::ReadLogIndexHeader() const {
  constexpr int kLogIndexPageBytes = 32768;  // the unit SQLite maps the log index in
  constexpr size_t kInitialisedByte = 12;
  if (!wal_) return std::nullopt;  // mapping the index would create one
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap || !file->pMethods->xShmBarrier)
    return std::nullopt;
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kLogIndexPageBytes, 0, &region) != SQLITE_OK || !region)
    return std::nullopt;
  const volatile uint32_t* words = static_cast<const volatile uint32_t*>(region);
  LogIndexHeader first{};
  LogIndexHeader second{};
  for (size_t i = 0; i < first.size(); ++i) first[i] = words[i];
  file->pMethods->xShmBarrier(file);  // the barrier SQLite puts between the two reads
  for (size_t i = 0; i < second.size(); ++i) second[i] = words[second.size() + i];
  uint8_t initialised = 0;
  std::memcpy(&initialised, reinterpret_cast<const uint8_t*>(first.data()) + kInitialisedByte, 1);
  if (first != second || initialised == 0) return std::nullopt;
  return first;
}

void Store::InReadSnapshot(const std::function<void(TokenInfo&)>& body) {
  {
    Statement s(*statements_, kInfoSql);  // open until body has run
    if (!s.Step()) throw StoreError(path_ + " has no token row");
    TokenInfo info = InfoRow(s);
    body(info);
  }
  AfterCommit();
}

void Store::SetLabel(const std::string& label) { Statement(*statements_, "UPDATE token SET label = ?", label).Run(); }

void Store::SetPlugged(bool plugged) {
  Statement(*statements_, "UPDATE token SET plugged = ?, plug_generation = plug_generation + 1, rights = 0",
            static_cast<uint32_t>(plugged))
      .Run();
}

void Store::SetRights(uint32_t rights) { Statement(*statements_, "UPDATE token SET rights = ?", rights).Run(); }

void Store::SetAuthFailures(uint32_t count) {
  Statement(*statements_, "UPDATE token SET auth_failures = ?", count).Run();
}

SecretBytes Store::AuthKey() {
  Statement s(*statements_, "SELECT auth_key FROM token");
  return s.Step() ? s.Secret(0) : SecretBytes();
}

void Store::SetAuthKey(const uint8_t* key, size_t key_len) {
  Statement(*statements_, "UPDATE token SET auth_key = ?", SecretBytes(key, key_len)).Run();
}

uint32_t Store::UsedBytes() {
  Statement s(*statements_, "SELECT COALESCE(SUM(size), 0) FROM files");
  return s.Step() ? s.U32(0) : 0;
}

std::optional<FileInfo> Store::File(uint32_t file_id) {
  return OneRow<FileInfo>(Statement(*statements_, LUMO_FILE_COLUMNS "WHERE file_id = ?", file_id),
                          FileRow);
}

std::vector<FileInfo> Store::Files() {
  return AllRows<FileInfo>(Statement(*statements_, LUMO_FILE_COLUMNS "ORDER BY file_id"), FileRow);
}

void Store::AddFile(const FileInfo& f) {
  Statement(*statements_, "INSERT INTO files VALUES (?, ?, ?, ?, ?, ?, ?, zeroblob(?))", f.file_id, f.kind, f.size,
            f.read_right, f.write_right, f.third_right, f.app_id, f.size)
      .Run();
}

void Store::RemoveFile(uint32_t file_id) {
  std::optional<FileInfo> f = File(file_id);
  if (f && (f->kind == kRsaPrivateKind || f->kind == kSm2PrivateKind)) truncate_log_ = true;
  Statement(*statements_, "DELETE FROM files WHERE file_id = ?", file_id).Run();
}

void Store::AfterCommit() {
  if (!truncate_log_) return;
  truncate_log_ = false;
  // secure_delete has overwritten the freed pages in the database; the log
  // keeps older copies of them until it is truncated. Busy readers only
  // delay this to the next removal.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void Store::ReadContent(uint32_t file_id, uint32_t offset, uint8_t* out, uint32_t len) {
  if (len == 0) return;
  ContentBlob(db_, file_id, false).Read(offset, out, len);
}

void Store::WriteContent(uint32_t file_id, uint32_t offset, const uint8_t* data, uint32_t len) {
  if (len == 0) return;
  ContentBlob(db_, file_id, true).Write(offset, data, len);
}

std::optional<AppInfo> Store::App(uint32_t app_id) {
  return OneRow<AppInfo>(Statement(*statements_, LUMO_APP_COLUMNS "WHERE app_id = ?", app_id), AppRow);
}

std::optional<AppInfo> Store::AppNamed(const std::string& name) {
  return OneRow<AppInfo>(Statement(*statements_, LUMO_APP_COLUMNS "WHERE name = ?", name), AppRow);
}

std::vector<AppInfo> Store::Apps() {
  return AllRows<AppInfo>(Statement(*statements_, LUMO_APP_COLUMNS "ORDER BY app_id"), AppRow);
}

void Store::AddApp(const AppInfo& a) {
  Statement(*statements_, "INSERT INTO apps VALUES (?, ?, ?, ?, ?)", a.app_id, a.name, a.file_right, a.admin_right,
            a.user_right)
      .Run();
}

void Store::RemoveApp(uint32_t app_id) {
  Statement(*statements_, "DELETE FROM files WHERE app_id = ?", app_id).Run();
  Statement(*statements_, "DELETE FROM apps WHERE app_id = ?", app_id).Run();
}

std::optional<PinInfo> Store::Pin(uint32_t pin_ref) {
  return OneRow<PinInfo>(Statement(*statements_, LUMO_PIN_COLUMNS "WHERE pin_ref = ?", pin_ref), PinRow);
}

std::vector<PinInfo> Store::Pins(uint32_t app_id) {
  return AllRows<PinInfo>(
      Statement(*statements_, LUMO_PIN_COLUMNS "WHERE app_id = ? ORDER BY pin_ref", app_id), PinRow);
}

SecretBytes Store::PinValue(uint32_t pin_ref) {
  Statement s(*statements_, "SELECT value FROM pins WHERE pin_ref = ?", pin_ref);
  return s.Step() ? s.Secret(0) : SecretBytes();
}

void Store::AddPin(const PinInfo& p, const SecretBytes& value) {
  Statement(*statements_, "INSERT INTO pins VALUES (?, ?, ?, ?, ?, ?)", p.pin_ref, p.app_id, value, p.trials,
            static_cast<uint32_t>(p.changed), p.right)
      .Run();
}

void Store::SetPinTrials(uint32_t pin_ref, uint32_t trials) {
  Statement(*statements_, "UPDATE pins SET trials = ? WHERE pin_ref = ?", trials, pin_ref).Run();
}

void Store::SetPinValue(uint32_t pin_ref, const SecretBytes& value, uint32_t trials) {
  Statement(*statements_, "UPDATE pins SET value = ?, trials = ?, changed = 1 WHERE pin_ref = ?", value, trials, pin_ref)
      .Run();
}

}  // namespace lumo::token
