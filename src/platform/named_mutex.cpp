// POSIX implementation of named mutexes: a small file under /dev/shm named
// after the mutex, holding a fixed layout of 32-bit words (the same for
// 32-bit and 64-bit processes), and open-file-description (OFD) byte-range
// locks on that file, which the kernel drops when their holder dies.
//
// Exclusion: the owner holds a write lock on byte 0 of the file.
//
// Order: each wait draws a ticket, write-locks the byte that the ticket
// names (its place in line), publishes that byte as the last place in line
// and waits until the place it took over from is unlocked: by a release,
// or by the kernel when that caller died. Only then does it go for byte 0.
// Each place has exactly one successor waiting on it, so a release wakes
// only the next caller in line, and a caller that releases and asks again
// queues behind those already waiting. A caller that died in line frees
// its place; the one behind it then waits on byte 0, where the owner still
// holds it off.
//
// Every lock is taken through an open file description of the waiting
// thread's own, opened for the wait and closed at the release, so threads
// of one process exclude each other as processes do.
//
// Abandonment: the owner writes its thread id into the file's holder word
// and clears it when it releases. A holder word found set by the next owner
// means the previous one ended without releasing.
//
// Creation race: a creator initialises the file under a private temporary
// name and publishes it with link(2), which fails if another process
// published first; the loser then uses the published one. Openers therefore
// only ever map fully initialised files. Published files are never removed,
// so two processes can never end up with two different mutexes under one name.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace skf::platform {

// The shared layout: 32-bit words only, at the same offsets for every ABI.
struct NamedMutex::Shared {
  uint32_t magic;
  uint32_t version;
  std::atomic<uint32_t> next_ticket;  // tickets drawn so far (wraps)
  std::atomic<uint32_t> last_place;   // the place byte of the caller last in line; 0 none yet
  std::atomic<int32_t> holder;        // the owner's thread id; 0 free; kEndedOwner see below
  uint32_t reserved[3];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "the words are shared between processes");
static_assert(sizeof(NamedMutex::Shared) == 32 && offsetof(NamedMutex::Shared, holder) == 16,
              "one layout for 32-bit and 64-bit processes");

namespace {

constexpr uint32_t kMagic = 0x534B464D;  // "SKFM"
constexpr uint32_t kVersion = 3;
constexpr char kGlobalPrefix[] = "Global\\";
// Byte 0 is the exclusion; places in line are bytes 1 to kPlaces (beyond
// the end of the file, where byte-range locks are allowed).
constexpr uint32_t kPlaces = 1u << 30;
// The holder word of a thread that ended while owning the mutex.
constexpr int32_t kEndedOwner = -1;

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

NamedMutex::Shared *MapFile(int fd) {
  void *p = mmap(nullptr, sizeof(NamedMutex::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<NamedMutex::Shared *>(p);
}

// Maps the published mutex file, or returns nullptr with errno set. A file
// of another size, magic or version is refused, never reinterpreted.
NamedMutex::Shared *OpenPublished(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  NamedMutex::Shared *shared = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == sizeof(NamedMutex::Shared)) {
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

// Creates and initialises a mutex file under a temporary name, then
// publishes it under path. Returns the mapping of whichever file ended up
// published.
NamedMutex::Shared *CreateAndPublish(const std::string &path, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return nullptr;
  fchmod(fd, mode);  // the umask must not narrow a machine-wide lock
  NamedMutex::Shared *shared = nullptr;
  if (ftruncate(fd, sizeof(NamedMutex::Shared)) == 0) shared = MapFile(fd);  // zero-filled
  close(fd);
  if (!shared) {
    unlink(tmp.c_str());
    errno = ENOMEM;
    return nullptr;
  }
  shared->magic = kMagic;
  shared->version = kVersion;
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

// One byte-range lock operation on `length` bytes from `at` (0: to the end
// of all bytes), waiting while another description holds them.
bool ByteLock(int fd, short type, uint32_t at, uint32_t length = 1) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = static_cast<off_t>(length);
  int rc;
  while ((rc = fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

// The calling thread's kernel id, cached: gettid is a system call, and the
// owner is compared on every lock and release.
thread_local int32_t t_tid = 0;

int32_t CurrentTid() {
  if (t_tid == 0) t_tid = static_cast<int32_t>(gettid());
  return t_tid;
}

// The lock files' descriptors that this process has open. A forked child
// closes its copies at once: they share the parent's open file
// descriptions, and would keep the parent's locks alive past its death.
struct LockFds {
  std::mutex lock;
  std::set<int> open;
};

LockFds &TheLockFds() {
  static auto *fds = new LockFds;  // never destroyed: used until the process ends
  return *fds;
}

int OpenLockFd(const std::string &path) {
  LockFds &fds = TheLockFds();
  std::lock_guard<std::mutex> guard(fds.lock);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) fds.open.insert(fd);
  return fd;
}

void CloseLockFd(int fd) {
  LockFds &fds = TheLockFds();
  std::lock_guard<std::mutex> guard(fds.lock);
  fds.open.erase(fd);
  close(fd);
}

// The mutexes the calling thread owns; abandoned when the thread ends.
struct OwnedByThread {
  std::vector<NamedMutex *> mutexes;
  ~OwnedByThread() {
    while (!mutexes.empty()) {
      NamedMutex *m = mutexes.back();
      mutexes.pop_back();
      m->AbandonByEndedOwner();
    }
  }
  void Forget(NamedMutex *m) { mutexes.erase(std::remove(mutexes.begin(), mutexes.end(), m), mutexes.end()); }
};
thread_local OwnedByThread t_owned;

struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, std::unique_ptr<NamedMutex>> mutexes;
};

Cache &TheCache() {
  static Cache *cache = new Cache;  // never destroyed: mutexes outlive static destruction
  return *cache;
}

// Fork: both registries are locked across it, so the child finds them
// consistent; the child then owns nothing and holds no lock descriptor.
void BeforeFork() {
  TheCache().lock.lock();
  TheLockFds().lock.lock();
}
void AfterForkInParent() {
  TheLockFds().lock.unlock();
  TheCache().lock.unlock();
}
void AfterForkInChild() {
  t_tid = 0;
  t_owned.mutexes.clear();
  for (auto &entry : TheCache().mutexes) entry.second->ForgetInChild();
  for (int fd : TheLockFds().open) close(fd);  // closing a copy releases nothing
  TheLockFds().open.clear();
  AfterForkInParent();
}

}  // namespace

// The layout version is part of the file name, so mutexes of another layout never meet.
std::string NamedMutexPath(const std::string &name) {
  const std::string base = "/dev/shm/skf-v" + std::to_string(kVersion);
  if (IsGlobal(name)) return base + "-global-" + EncodeName(name.substr(sizeof kGlobalPrefix - 1));
  return base + "-user" + std::to_string(geteuid()) + "-" + EncodeName(name);
}

NamedMutex *NamedMutex::Open(const std::string &name, int *error) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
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
  auto mutex = std::make_unique<NamedMutex>(shared, path);
  NamedMutex *result = mutex.get();
  cache.mutexes.emplace(name, std::move(mutex));
  return result;
}

MutexWait NamedMutex::Lock() {
  const int32_t me = CurrentTid();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return MutexWait::kAcquired;
  }
  int fd = OpenLockFd(path_);
  if (fd < 0) return MutexWait::kFailed;
  const uint32_t place = 1 + shared_->next_ticket.fetch_add(1, std::memory_order_relaxed) % kPlaces;
  bool ok = ByteLock(fd, F_WRLCK, place);
  if (ok) {
    // Waiting for the place ahead: a shared lock on it is granted once its
    // caller has released or died, and is dropped with this one's locks.
    const uint32_t ahead = shared_->last_place.exchange(place, std::memory_order_relaxed);
    ok = (ahead == 0 || ahead == place || ByteLock(fd, F_RDLCK, ahead)) && ByteLock(fd, F_WRLCK, 0);
  }
  if (!ok) {
    int saved = errno;
    CloseLockFd(fd);  // drops whatever this wait had locked
    errno = saved;
    return MutexWait::kFailed;
  }
  // The previous owner's release (a store of 0) is read here: it and
  // everything before it happen before this ownership.
  const int32_t previous = shared_->holder.exchange(me, std::memory_order_acq_rel);
  fd_ = fd;
  depth_ = 1;
  owner_.store(me, std::memory_order_relaxed);
  t_owned.mutexes.push_back(this);
  return previous == 0 ? MutexWait::kAcquired : MutexWait::kAbandoned;
}

bool NamedMutex::Unlock() {
  if (owner_.load(std::memory_order_relaxed) != CurrentTid()) return false;
  if (--depth_ > 0) return true;
  t_owned.Forget(this);
  LetGo(0);
  return true;
}

uint32_t NamedMutex::Arrivals() const { return shared_->next_ticket.load(std::memory_order_relaxed); }

// The owner lets go: its fields are cleared before the kernel locks go, as
// the next owner (perhaps a thread of this process) sets them once it has
// byte 0. holder_mark is 0 for a release, kEndedOwner for an abandonment.
void NamedMutex::LetGo(int32_t holder_mark) {
  const int fd = fd_;
  fd_ = -1;
  depth_ = 0;
  owner_.store(0, std::memory_order_relaxed);
  shared_->holder.store(holder_mark, std::memory_order_release);
  // Explicitly, not only by closing: a copy of the description that a
  // forked child has not closed yet would keep the locks.
  ByteLock(fd, F_UNLCK, 0, 0);
  CloseLockFd(fd);
}

void NamedMutex::AbandonByEndedOwner() {
  if (owner_.load(std::memory_order_relaxed) == CurrentTid()) LetGo(kEndedOwner);
}

void NamedMutex::ForgetInChild() {
  owner_.store(0, std::memory_order_relaxed);
  depth_ = 0;
  fd_ = -1;
}

}  // namespace skf::platform
