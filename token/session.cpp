// session.cpp - the connection table and the store cache of this process.
#include "session.h"

#ifndef _WIN32
#include <pthread.h>
#endif
#include <unistd.h>

#include <atomic>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace lumo::token {
namespace {

// An open store, and the token home as it was seen before the store's file
// was last found to be the one opened: while a later look sees the same
// settled home, no file in it has been replaced since.
struct OpenStore {
  std::unique_ptr<Store> store;
  HomeState verified;
};

struct Table {
  std::mutex mutex;
  std::map<uint32_t, Connection> connections;
  std::map<std::string, OpenStore> stores;  // by database path
  // The token names found in the home with their database paths, and the
  // look at the home before the listing: they hold while the home is unchanged.
  std::vector<std::pair<std::string, std::string>> names;
  HomeState listed;
  uint32_t next_id = 1;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: calls may come during exit
  return *table;
}

// This process's id, read once and again in a forked child (getpid is a
// system call, and every call on a store compares it).
#ifdef _WIN32
pid_t ProcessId() {
  static const pid_t pid = ::getpid();
  return pid;
}
#else
std::atomic<pid_t> g_pid{0};

pid_t ProcessId() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); }); });
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}
#endif

// The open store of a token, reopened when the file was replaced and after a
// fork (a child must not use its parent's SQLite connection; the parent's
// handles are left untouched instead of being closed from the child). The
// token home is checked whenever a database is opened, not on every call
// to one already open. `home`, when given, is a look at the token home
// taken before this call: while it shows the home unchanged since the
// store's file was last found current, the file is not looked at again.
Store* StoreFor(Table& t, const std::string& name, const HomeState* home = nullptr,
               const std::string* path = nullptr) {
  auto it = t.stores.find(path ? *path : OpenedTokenFilePath(name));
  if (it != t.stores.end()) {
    OpenStore& open = it->second;
    if (open.store->OwnerPid() != ProcessId()) {
      (void)open.store.release();
    } else if (home && home->Unchanged(open.verified)) {
      return open.store.get();
    } else if (open.store->StillCurrent()) {
      open.verified = home ? *home : HomeState{};
      return open.store.get();
    }
    t.stores.erase(it);
  }
  std::unique_ptr<Store> store = Store::Open(name);
  if (!store) return nullptr;
  OpenStore& opened = t.stores[TokenFilePath(name)];
  opened.store = std::move(store);
  opened.verified = home ? *home : HomeState{};
  return opened.store.get();
}

Connection FreshConnection(const std::string& name, const TokenInfo& info) {
  Connection conn;
  conn.token = name;
  conn.instance = info.instance;
  conn.generation = info.plug_generation;
  return conn;
}

// The connection still speaks to the token it was made with, plugged in
// without a break since.
bool StillValid(const Connection& conn, const TokenInfo& info) {
  return info.plugged && info.instance == conn.instance && info.plug_generation == conn.generation;
}

// Windows deletes no open file. There every store is closed again when the
// call that opened it ends, so that lumotoken can delete or recreate a token
// that another process is connected to; elsewhere stores stay open.
class StoreUse {
 public:
  explicit StoreUse(Table& t) : t_(t) {}
  StoreUse(const StoreUse&) = delete;
  StoreUse& operator=(const StoreUse&) = delete;
#ifdef _WIN32
  ~StoreUse() { t_.stores.clear(); }
#endif

 private:
  [[maybe_unused]] Table& t_;
};

uint32_t NewId(Table& t) {
  while (t.next_id == 0 || t.connections.count(t.next_id)) ++t.next_id;
  return t.next_id++;
}

}  // namespace

TKSTATUS ConnectToken(const std::string& name, uint32_t* id) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  StoreUse use(t);
  Store* store = StoreFor(t, name);
  if (!store) return TK_DEVICE_REMOVED;
  TokenInfo info = store->ReadWithInfo([](TokenInfo& row) { return row; });
  if (!info.plugged) return TK_DEVICE_REMOVED;
  for (auto& [existing_id, conn] : t.connections) {
    if (conn.token != name) continue;
    if (!StillValid(conn, info)) conn = FreshConnection(name, info);
    *id = existing_id;
    return TK_OK;
  }
  uint32_t new_id = NewId(t);
  t.connections[new_id] = FreshConnection(name, info);
  *id = new_id;
  return TK_OK;
}

TKSTATUS DisconnectToken(uint32_t id) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  return t.connections.erase(id) ? TK_OK : TK_DEVICE_REMOVED;
}

TKSTATUS WithDevice(uint32_t id, Access access, const std::function<TKSTATUS(Device&)>& fn) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  StoreUse use(t);
  auto it = t.connections.find(id);
  if (it == t.connections.end()) return TK_DEVICE_REMOVED;
  Connection& conn = it->second;
  Store* store = StoreFor(t, conn.token);
  if (!store) return TK_DEVICE_REMOVED;
  auto run = [&](TokenInfo& info) -> TKSTATUS {
    if (!StillValid(conn, info)) return TK_DEVICE_REMOVED;
    Device device{*store, info, conn};
    return fn(device);
  };
  if (access == Access::kRead) return store->ReadWithInfo(run);
  return store->Write([&] {
    TokenInfo info = store->Info();
    return run(info);
  });
}

std::vector<std::string> PluggedTokens() {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  StoreUse use(t);
  std::vector<std::string> names;
  const HomeState home = LookAtTokenHome();
  if (!home.Unchanged(t.listed)) {
    t.names.clear();
    for (std::string& name : Store::AllNames()) {
      std::string path = OpenedTokenFilePath(name);
      t.names.emplace_back(std::move(name), std::move(path));
    }
    t.listed = home;
  }
  for (const auto& [name, path] : t.names) {
    try {
      Store* store = StoreFor(t, name, &home, &path);
      if (store && store->Plugged()) names.push_back(name);
    } catch (const StoreError&) {
      // A token file that cannot be read is not a plugged-in token.
    }
  }
  return names;
}

}  // namespace lumo::token
