// POSIX implementation of named mutexes: a robust, recursive, process-shared
// pthread mutex in a small file under /dev/shm named after the mutex.
//
// Creation race: a creator initialises the mutex in a private temporary file
// and publishes it with link(2), which fails if another process published
// first; the loser then uses the published one. Openers therefore only ever
// map fully initialised mutexes. Published files are never removed, so two
// processes can never end up with two different mutexes under one name.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <new>

namespace skf::platform {

struct NamedMutex::Shared {
  uint32_t magic;
  uint32_t version;
  pthread_mutex_t mutex;
  // The thread that owns the mutex (kernel thread id, 0 when free) and its
  // nesting depth. A release by any other thread is refused before it
  // reaches the mutex, so a wrong-thread release never touches its state.
  std::atomic<int32_t> owner;
  uint32_t depth;  // read and written only by the owner
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the owner is shared between processes");

namespace {

constexpr uint32_t kMagic = 0x534B464D;  // "SKFM"
constexpr uint32_t kVersion = 2;
constexpr char kGlobalPrefix[] = "Global\\";

bool IsGlobal(const std::string &name) { return name.rfind(kGlobalPrefix, 0) == 0; }

// Names may hold any byte; the file name keeps letters, digits, '_' and '-'
// and writes every other byte as %XX, so no name can reach another path.
std::string EncodeName(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool InitialiseMutex(NamedMutex::Shared *shared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(&shared->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (ok) {
    new (&shared->owner) std::atomic<int32_t>(0);
    shared->depth = 0;
    shared->magic = kMagic;
    shared->version = kVersion;
  }
  return ok;
}

NamedMutex::Shared *MapFile(int fd) {
  void *p = mmap(nullptr, sizeof(NamedMutex::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<NamedMutex::Shared *>(p);
}

// Maps the published mutex file, or returns nullptr with errno set.
NamedMutex::Shared *OpenPublished(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  NamedMutex::Shared *shared = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) >= sizeof(NamedMutex::Shared)) {
    shared = MapFile(fd);
    if (shared && (shared->magic != kMagic || shared->version != kVersion)) {
      munmap(shared, sizeof(NamedMutex::Shared));
      shared = nullptr;
      errno = EINVAL;
    }
  } else {
    errno = EINVAL;
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return shared;
}

// Creates and initialises a mutex in a temporary file, then publishes it
// under path. Returns the mapping of whichever mutex ended up published.
NamedMutex::Shared *CreateAndPublish(const std::string &path, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return nullptr;
  fchmod(fd, mode);  // the umask must not narrow a machine-wide lock
  NamedMutex::Shared *shared = nullptr;
  if (ftruncate(fd, sizeof(NamedMutex::Shared)) == 0) shared = MapFile(fd);
  close(fd);
  if (!shared || !InitialiseMutex(shared)) {
    if (shared) munmap(shared, sizeof(NamedMutex::Shared));
    unlink(tmp.c_str());
    errno = ENOMEM;
    return nullptr;
  }
  int linked = link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  unlink(tmp.c_str());
  if (linked == 0) return shared;
  munmap(shared, sizeof(NamedMutex::Shared));
  if (link_errno != EEXIST) {
    errno = link_errno;
    return nullptr;
  }
  return OpenPublished(path);  // another process published first
}

// The calling thread's kernel id, cached: gettid is a system call, and the
// owner is compared on every lock and release. A forked child starts with
// the cache of the forking thread cleared.
thread_local int32_t t_tid = 0;
void ForgetTidInChild() { t_tid = 0; }

int32_t CurrentTid() {
  if (t_tid == 0) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, ForgetTidInChild); });
    t_tid = static_cast<int32_t>(gettid());
  }
  return t_tid;
}

struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, std::unique_ptr<NamedMutex>> mutexes;
};

Cache &TheCache() {
  static Cache *cache = new Cache;  // never destroyed: mutexes outlive static destruction
  return *cache;
}

}  // namespace

// The layout version is part of the file name, so mutexes of another layout never meet.
std::string NamedMutexPath(const std::string &name) {
  const std::string base = "/dev/shm/skf-v" + std::to_string(kVersion);
  if (IsGlobal(name)) return base + "-global-" + EncodeName(name.substr(sizeof kGlobalPrefix - 1));
  return base + "-user" + std::to_string(geteuid()) + "-" + EncodeName(name);
}

NamedMutex *NamedMutex::Open(const std::string &name, int *error) {
  Cache &cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  auto found = cache.mutexes.find(name);
  if (found != cache.mutexes.end()) return found->second.get();

  std::string path = NamedMutexPath(name);
  Shared *shared = OpenPublished(path);
  if (!shared && errno == ENOENT) shared = CreateAndPublish(path, IsGlobal(name) ? 0666 : 0600);
  if (!shared) {
    if (error) *error = errno ? errno : EINVAL;
    return nullptr;
  }
  auto mutex = std::make_unique<NamedMutex>(shared);
  NamedMutex *result = mutex.get();
  cache.mutexes.emplace(name, std::move(mutex));
  return result;
}

MutexWait NamedMutex::Lock() {
  int rc = pthread_mutex_lock(&shared_->mutex);
  MutexWait result = MutexWait::kAcquired;
  if (rc == EOWNERDEAD) {
    // The previous owner died holding it: the mutex is ours and consistent
    // again, at depth one; the caller completes as after a normal wait.
    pthread_mutex_consistent(&shared_->mutex);
    shared_->depth = 0;
    result = MutexWait::kAbandoned;
  }
  shared_->owner.store(CurrentTid(), std::memory_order_relaxed);
  ++shared_->depth;
  return result;
}

bool NamedMutex::Unlock() {
  if (shared_->owner.load(std::memory_order_relaxed) != CurrentTid()) return false;
  if (--shared_->depth == 0) shared_->owner.store(0, std::memory_order_relaxed);
  return pthread_mutex_unlock(&shared_->mutex) == 0;
}

}  // namespace skf::platform
