// POSIX implementation of named mutexes: a small file under /dev/shm named
// after the mutex, mapped shared, holding a fixed layout of 32-bit words
// (the same for 32-bit and 64-bit processes): a ticket lock.
//
// Order: a caller draws a ticket (next_ticket) and owns the mutex when
// now_serving reaches it; a release advances now_serving. So callers are
// served in the order they drew, and an owner that asks again queues behind
// those already waiting. One exception, within a process: a thread in a
// run of calls (it asked again at once after its last hand-over) may keep
// its turn from a waiting thread of its own process for up to 1 ms (see
// Park), since handing every short call to another CPU costs more than the
// call; the waiter takes over a turn its thread does not come back for.
// Waiters of other processes are always served in turn. Taking and
// releasing an uncontended mutex is a few
// atomic operations on the mapping, with no system call. A waiter sleeps on
// the bell of its ticket (a futex, which works across processes and ABIs),
// and a release rings only the bell of the next ticket, so a hand-over wakes
// the one caller whose turn it is, not the whole line.
//
// Spinning: the first waiters in line (one for each CPU the machine has
// free, at most one fewer than the CPUs the process may use and eight) spin
// while the line keeps moving, and sleep once it has stood still for a
// while. A release rings a waiter's bell only when it may be asleep: a
// waiter of this process marks itself asleep in the process's own memory
// before it sleeps (and looks at the turn once more after marking), so a
// release by a thread of its process rings it only then; a waiter spinning
// for an owner of another process publishes its ticket in the shared
// spinner word, which that owner's release reads instead. With every
// access sequentially consistent, either the release sees the mark (or the
// withdrawal from the spinner word) and rings, or the waiter sees the
// release before it sleeps. A release also rings the ticket that has just
// come within the spinning places, and this process's waiters there that
// fell asleep while the line stood still, so that on a busy device every
// hand-over finds its successor spinning. Processes of an older build
// never write the spinner word (it was reserved, zero) and always ring; a
// new release rings every waiter of another process that has not
// published.
//
// Death: the owner records its process id, process start time and ticket in
// the holder words; a waiter records its process id in the line slot of its
// ticket. A waiter that sleeps for a while checks the caller whose turn it
// is: when that process has ended (gone, or a zombie), the turn is skipped.
// A skipped owner leaves its holder words set, so the next owner learns that
// the mutex was abandoned; a skipped waiter simply loses its turn. A thread
// that ends while owning releases from a thread-local destructor and marks
// the mutex abandoned. A waiter that is skipped while still alive (only
// after its turn looked unclaimed for a long time) draws a new ticket.
//
// Creation race: a creator initialises the file under a private temporary
// name and publishes it with link(2), which fails if another process
// published first; the loser then uses the published one. Openers therefore
// only ever map fully initialised files. Published files are never removed,
// so two processes can never end up with two different mutexes under one name.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace skf::platform {

namespace {
// Line slots: the waiter of ticket t writes its mark into slot t % kLine.
constexpr uint32_t kLine = NamedMutex::kLineSlots;
}  // namespace

// The shared layout: 32-bit words only, at the same offsets for every ABI.
struct NamedMutex::Shared {
  uint32_t magic;
  uint32_t version;
  std::atomic<uint32_t> next_ticket;   // tickets drawn so far (wraps)
  std::atomic<uint32_t> now_serving;   // the ticket whose turn it is
  std::atomic<int32_t> holder_pid;     // the owner's process; 0 free; kEndedOwner see below
  std::atomic<uint32_t> holder_start;  // the owner's process start time (low 32 bits), 0 unknown
  std::atomic<uint32_t> holder_ticket; // the ticket the owner was served on
  std::atomic<uint32_t> spinner;       // the next ticket while its waiter spins (see above)
  std::atomic<uint32_t> line[kLine];   // waiters' marks (see LineMark), 0 none
  std::atomic<uint32_t> bells[kLine];  // rung (incremented) when ticket t % kLine is served
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "the words are shared between processes");
static_assert(sizeof(NamedMutex::Shared) == 32 + 8 * kLine && offsetof(NamedMutex::Shared, line) == 32 &&
                  offsetof(NamedMutex::Shared, bells) == 32 + 4 * kLine,
              "one layout for 32-bit and 64-bit processes");

namespace {

constexpr uint32_t kMagic = 0x534B464D;  // "SKFM"
constexpr uint32_t kVersion = 5;
constexpr char kGlobalPrefix[] = "Global\\";
// The holder word of a thread that ended while owning the mutex.
constexpr int32_t kEndedOwner = -1;
// How long a waiter sleeps before it looks at the caller whose turn it is,
// and how many looks at a turn nobody has claimed make it count as dead.
constexpr long kCheckNanoseconds = 20'000'000;
constexpr int kUnclaimedLooks = 50;
// At most how many places at the head of the line spin, and for how long a
// waiter spins without seeing the line move before it sleeps: long enough
// to outlast one call of ordinary work (an SM2 signature, SM4 over a few
// KiB), short enough that a waiter behind a long token call soon gives its
// CPU back. While hand-overs come faster than that, the spinning places
// stay awake: a waiter woken from sleep needs longer to run again than a
// short call takes, so a line of short calls kept awake is what lets
// several threads on one device go as fast as one.
constexpr int32_t kMaxSpinPlaces = 8;
constexpr int64_t kSpinNanoseconds = 50'000;
constexpr int64_t kYieldAfterNanoseconds = 5'000;
// Kept turns (NamedMutex::Park): a thread counts as in a run of calls when
// it asks again within kLoopGapNanoseconds of handing the mutex over; its
// process keeps the turn from the next waiter for at most
// kKeepTurnNanoseconds (the most a waiter is passed over for, per thread
// ahead of it); the next waiter looks at a kept turn every
// kParkLookNanoseconds, takes it over once one park has stood for
// kParkWaitNanoseconds, and spins for kParkedSpinNanoseconds while parks
// follow each other.
constexpr int64_t kLoopGapNanoseconds = 2'000;
constexpr int64_t kKeepTurnNanoseconds = 1'000'000;
constexpr int64_t kParkLookNanoseconds = 8'000;
constexpr int64_t kParkWaitNanoseconds = 16'000;
constexpr int64_t kParkedSpinNanoseconds = 200'000;
// The park word: kParked while the turn is kept, the park's count (so that
// one park is told from the next) and the releasing thread's id.
constexpr uint32_t kParked = 1u << 31;
constexpr uint32_t kParkTidBits = 22;
constexpr uint32_t kParkTidMask = (1u << kParkTidBits) - 1;
constexpr uint32_t kParkCountMask = (kParked - 1) >> kParkTidBits;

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

// The calling thread's kernel id and the process's id and start time,
// cached: each is a system call or a file read, and the owner is compared
// on every lock and release. A forked child clears them.
thread_local int32_t t_tid = 0;
std::atomic<int32_t> g_pid{0};
std::atomic<uint32_t> g_start{0};

int32_t CurrentTid() {
  if (t_tid == 0) t_tid = static_cast<int32_t>(gettid());
  return t_tid;
}

// What /proc says of a process: whether it still runs (a zombie or a dead
// process does not), and its start time in clock ticks since boot.
enum class Liveness { kRunning, kEnded, kUnknown };
Liveness ReadProcessStat(int32_t pid, uint32_t *start) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Liveness::kEnded : Liveness::kUnknown;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return Liveness::kUnknown;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so parse after the last ')'.
  const char *p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return Liveness::kUnknown;
  const char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return Liveness::kEnded;
  // The start time is the 22nd field; the state is the 3rd.
  p += 2;
  for (int field = 3; field < 22 && p != nullptr; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  if (p != nullptr && start != nullptr) *start = static_cast<uint32_t>(std::strtoull(p, nullptr, 10));
  return Liveness::kRunning;
}

[[gnu::noinline]] int32_t LearnPid() {
  const int32_t pid = static_cast<int32_t>(getpid());
  uint32_t start = 0;
  ReadProcessStat(pid, &start);
  g_start.store(start, std::memory_order_relaxed);
  g_pid.store(pid, std::memory_order_release);
  return pid;
}

int32_t CurrentPid() {
  const int32_t pid = g_pid.load(std::memory_order_acquire);
  return pid != 0 ? pid : LearnPid();
}

// False only when the process has certainly ended: gone, a zombie, or its
// id now names a process started at another time.
bool ProcessRuns(int32_t pid, uint32_t start) {
  uint32_t now_start = 0;
  switch (ReadProcessStat(pid, &now_start)) {
    case Liveness::kEnded:
      return false;
    case Liveness::kRunning:
      return start == 0 || now_start == 0 || now_start == start;
    case Liveness::kUnknown:
      break;
  }
  return !(kill(pid, 0) != 0 && errno == ESRCH);
}

// A waiter's line mark: its process id (below 2^22 on Linux) and the
// ticket's round through the line, so a slot reused by a later round is
// not mistaken for this one.
constexpr uint32_t kPidBits = 22;
uint32_t LineMark(int32_t pid, uint32_t ticket) {
  return (static_cast<uint32_t>(pid) & ((1u << kPidBits) - 1)) | ((ticket / kLine) << kPidBits);
}
bool MarkIsFor(uint32_t mark, uint32_t ticket) { return mark != 0 && (mark >> kPidBits) == ((ticket / kLine) & 0x3FFu); }
int32_t MarkPid(uint32_t mark) { return static_cast<int32_t>(mark & ((1u << kPidBits) - 1)); }

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The threads the machine has ready to run now (the fourth field of
// /proc/loadavg, "running/total"), or -1 when it cannot be read.
int ReadyThreads() {
  int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  double averages[3];
  int running = 0, total = 0;
  return std::sscanf(buf, "%lf %lf %lf %d/%d", &averages[0], &averages[1], &averages[2], &running, &total) == 5
             ? running
             : -1;
}

// Where a ticket stands in line: 0 its turn, 1 next, ...; negative once its
// turn has passed (it was skipped).
int32_t PlacesAhead(uint32_t ticket, uint32_t serving) { return static_cast<int32_t>(ticket - serving); }

// The CPUs this process may run on (read once).
int AllowedCpus() {
  static const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }();
  return cpus;
}

// How many places at the head of the line spin: one for each CPU free beside
// the ready threads of the machine, at most one fewer than the CPUs the
// process may use and at most kMaxSpinPlaces. None for a process confined
// to one CPU or on a full machine: a spinner there takes the CPU the owner
// needs. The machine is looked at again at most every 50 ms; the waiters of
// the line looked at (its spinners show as ready, but give their CPUs up
// at once when the line stops moving) are left out of its ready threads.
int32_t SpinPlaces(const NamedMutex::Shared &line) {
  const int allowed = AllowedCpus();
  if (allowed <= 1) return 0;
  static const int online = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  static std::atomic<int64_t> looked_at{INT64_MIN / 2};
  static std::atomic<int32_t> places{0};
  const int64_t now = MonotonicNanoseconds();
  int64_t last = looked_at.load(std::memory_order_relaxed);
  if (now - last > 50'000'000 && looked_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const int32_t in_line = PlacesAhead(line.next_ticket.load(std::memory_order_relaxed),
                                        line.now_serving.load(std::memory_order_relaxed));
    const int spinners = std::clamp(in_line - 1, 0, places.load(std::memory_order_relaxed));
    const int ready = ReadyThreads();
    const int free = ready < 0 ? 0 : online - std::max(0, ready - spinners);
    places.store(std::clamp<int32_t>(std::min(free, allowed - 1), 0, kMaxSpinPlaces), std::memory_order_relaxed);
  }
  return places.load(std::memory_order_relaxed);
}

long Futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}

// The mutexes the calling thread owns, linked through their next_owned_
// (which only the owner touches), newest first; abandoned when the thread
// ends. Taking and releasing a mutex links and unlinks it without
// allocating.
struct OwnedByThread {
  NamedMutex *newest = nullptr;
  ~OwnedByThread() {
    while (NamedMutex *m = newest) {
      m->AbandonByEndedOwner();  // unlinks it
      if (newest == m) break;  // linked only by its owner, so never
    }
  }
};
thread_local OwnedByThread t_owned;

// The mutex this thread last released with a waiter behind it, and when: a
// thread that asks for it again at once is in a run of calls.
struct HandedOver {
  const NamedMutex *mutex = nullptr;
  int64_t at = 0;
};
thread_local HandedOver t_handed;

struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, std::unique_ptr<NamedMutex>> mutexes;
};

Cache &TheCache() {
  static Cache *cache = new Cache;  // never destroyed: mutexes outlive static destruction
  return *cache;
}

// Fork: the cache is locked across it, so the child finds it consistent;
// the child then owns nothing (the parent's holdings stay the parent's,
// named by the parent's process id) and learns its own ids afresh.
void BeforeFork() { TheCache().lock.lock(); }
void AfterForkInParent() { TheCache().lock.unlock(); }
void AfterForkInChild() {
  t_tid = 0;
  g_pid.store(0, std::memory_order_relaxed);
  t_owned.newest = nullptr;
  for (auto &entry : TheCache().mutexes) entry.second->ForgetInChild();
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
  auto mutex = std::make_unique<NamedMutex>(shared);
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
  // A turn this thread kept at its release is taken again without a ticket.
  if ((parked_.load(std::memory_order_relaxed) & kParked) != 0 && Reclaim(me)) return MutexWait::kAcquired;
  Shared *const shared = shared_;
  const int32_t pid = CurrentPid();
  uint32_t ticket = shared->next_ticket.fetch_add(1, std::memory_order_seq_cst);
  // A ticket served at once needs no line mark: nobody waits for it to be
  // claimed (a waiter arriving now sees the holder words instead, or counts
  // the turn unclaimed for far longer than they take to be written).
  const bool at_once = shared->now_serving.load(std::memory_order_seq_cst) == ticket;
  bool looping = false;
  if (!at_once) ticket = WaitInLine(pid, ticket, &looping);
  // The previous owner's release (a store to holder_pid) is read here: it
  // and everything before it happen before this ownership.
  const int32_t previous = shared->holder_pid.load(std::memory_order_acquire);
  shared->holder_ticket.store(ticket, std::memory_order_relaxed);
  shared->holder_start.store(g_start.load(std::memory_order_relaxed), std::memory_order_relaxed);
  shared->holder_pid.store(pid, std::memory_order_release);
  if (!at_once) ClearLineMark(pid, ticket);
  looping_ = looping;
  if (looping) turn_since_ = MonotonicNanoseconds();
  Own(me);
  return previous == 0 ? MutexWait::kAcquired : MutexWait::kAbandoned;
}

void NamedMutex::Own(int32_t me) {
  depth_ = 1;
  owner_.store(me, std::memory_order_relaxed);
  OwnedByThread &owned = t_owned;
  next_owned_ = owned.newest;
  owned.newest = this;
}

// Unlinked from the owner's list: the search starts at the newest, those
// of the running call.
void NamedMutex::Disown() {
  NamedMutex **link = &t_owned.newest;
  while (*link != nullptr && *link != this) link = &(*link)->next_owned_;
  if (*link != nullptr) *link = next_owned_;
  next_owned_ = nullptr;
  depth_ = 0;
  owner_.store(0, std::memory_order_relaxed);
}

// Takes again the turn this thread kept at its release (Park), unless the
// next waiter has taken it over. It stays in its run of calls while it
// comes back at once.
bool NamedMutex::Reclaim(int32_t me) {
  uint32_t word = parked_.load(std::memory_order_relaxed);
  if ((word & kParked) == 0 || (word & kParkTidMask) != (static_cast<uint32_t>(me) & kParkTidMask)) return false;
  if (!parked_.compare_exchange_strong(word, word & ~kParked, std::memory_order_acquire)) return false;
  looping_ = AskedAgainAtOnce();
  Own(me);
  return true;
}

// Whether the calling thread asks for this mutex within kLoopGapNanoseconds
// of its last release of it with a waiter behind (HandOver): it is then in
// a run of calls.
bool NamedMutex::AskedAgainAtOnce() const {
  return t_handed.mutex == this && MonotonicNanoseconds() - t_handed.at < kLoopGapNanoseconds;
}

// Ends a kept turn as its release would have ended it: the turn moves on
// (true), unless the park word is no longer `word` (taken again or over).
bool NamedMutex::EndKeptTurn(uint32_t word) {
  if (!parked_.compare_exchange_strong(word, word & ~kParked, std::memory_order_acq_rel)) return false;
  PassTurn(0, true);
  return true;
}

// Marks the ticket's line slot and waits for its turn, drawing again when
// the turn was skipped; returns the ticket that was served. *looping says
// whether the caller asked at once after handing this mutex over.
uint32_t NamedMutex::WaitInLine(int32_t pid, uint32_t ticket, bool *looping) {
  *looping = AskedAgainAtOnce();
  for (;;) {
    shared_->line[ticket % kLine].store(LineMark(pid, ticket), std::memory_order_release);
    if (AwaitTurn(ticket)) return ticket;
    ticket = shared_->next_ticket.fetch_add(1, std::memory_order_seq_cst);
  }
}

// The owner's line mark is cleared once the holder words name it. Not with
// a locked instruction: the owner's first moments are the hand-over's cost.
// (A waiter a whole line later that marked the slot in between loses its
// mark; its turn then counts as unclaimed for a while.)
void NamedMutex::ClearLineMark(int32_t pid, uint32_t ticket) {
  std::atomic<uint32_t> &slot = shared_->line[ticket % kLine];
  if (slot.load(std::memory_order_relaxed) == LineMark(pid, ticket)) slot.store(0, std::memory_order_relaxed);
}

// Waits until now_serving reaches the ticket (true), or has passed it
// because the turn was skipped (false: draw again): spinning while near the
// head of the line, else sleeping. While sleeping, looks now and then at
// whoever's turn it is and skips it when that caller ended.
bool NamedMutex::AwaitTurn(uint32_t ticket) {
  std::atomic<uint32_t> &bell = shared_->bells[ticket % kLine];
  uint32_t looked_at = ticket;
  int unclaimed = 0;
  for (;;) {
    // The bell is read before the turn: a release (or the call to come
    // forward and spin) in between changes it, and the futex then does not
    // sleep but looks again.
    const uint32_t rung = bell.load(std::memory_order_seq_cst);
    const int32_t ahead = SpinForTurn(ticket);
    if (ahead == 0) return true;
    if (ahead < 0) return false;
    if (ahead == 1 && AwaitPark(ticket)) continue;
    if (!FallAsleep(ticket)) continue;  // served, skipped or kept meanwhile: look again
    const timespec pause{0, kCheckNanoseconds};
    const long slept = Futex(&bell, FUTEX_WAIT, rung, &pause);
    const int wait_error = errno;
    asleep_[ticket % kLine].store(0, std::memory_order_relaxed);
    if (slept != 0 && wait_error == ETIMEDOUT) {
      const uint32_t serving = shared_->now_serving.load(std::memory_order_seq_cst);
      if (serving != looked_at) {
        looked_at = serving;
        unclaimed = 0;
      }
      if (TurnEnded(serving, &unclaimed) &&
          shared_->now_serving.compare_exchange_strong(looked_at, serving + 1, std::memory_order_seq_cst)) {
        Ring(serving + 1);
      }
    }
  }
}

// Marks the ticket's waiter asleep for this process's releases, then looks
// at the turn once more: with both sequentially consistent, either a
// release sees the mark and rings (or does not keep the turn), or this
// sees the release (or the kept turn) and does not sleep (false).
bool NamedMutex::FallAsleep(uint32_t ticket) {
  asleep_[ticket % kLine].store(1, std::memory_order_seq_cst);
  if (PlacesAhead(ticket, shared_->now_serving.load(std::memory_order_seq_cst)) > 0 && !ParkedForHead(ticket)) {
    return true;
  }
  asleep_[ticket % kLine].store(0, std::memory_order_relaxed);
  return false;
}

// Whether the turn just before this ticket is kept by its releaser: the
// waiter next in line must then stay awake to take it over.
bool NamedMutex::ParkedForHead(uint32_t ticket) const {
  return (parked_.load(std::memory_order_seq_cst) & kParked) != 0 &&
         PlacesAhead(ticket, shared_->now_serving.load(std::memory_order_seq_cst)) == 1;
}

// The next waiter waits out a kept turn: until its releaser takes it again,
// or, once one park has stood for kParkWaitNanoseconds (the releaser went
// on to other work, or ended), takes it over and moves the turn on to its
// own ticket. False when no turn is kept; true when the turn is to be
// looked at again.
bool NamedMutex::AwaitPark(uint32_t ticket) {
  uint32_t seen = parked_.load(std::memory_order_acquire);
  if ((seen & kParked) == 0) return false;
  int64_t since = MonotonicNanoseconds();
  for (;;) {
    for (int i = 0; i < 64; ++i) CpuRelax();
    if (PlacesAhead(ticket, shared_->now_serving.load(std::memory_order_seq_cst)) != 1) return true;
    const uint32_t word = parked_.load(std::memory_order_acquire);
    if ((word & kParked) == 0) return true;  // taken again: its releaser runs on
    const int64_t now = MonotonicNanoseconds();
    if (word != seen) {
      seen = word;
      since = now;
    } else if (now - since >= kParkWaitNanoseconds && EndKeptTurn(word)) {
      return true;
    }
  }
}

// Whether ticket t's waiter is a thread of this process (its line mark
// says so). One that has not written its mark yet counts as another's.
bool NamedMutex::WaiterIsHere(uint32_t t) const {
  const uint32_t mark = shared_->line[t % kLine].load(std::memory_order_seq_cst);
  return MarkIsFor(mark, t) && MarkPid(mark) == MarkPid(LineMark(CurrentPid(), t));
}

bool NamedMutex::MarkedAsleep(uint32_t t) const { return asleep_[t % kLine].load(std::memory_order_seq_cst) != 0; }

// Whether a release must ring ticket t's bell for its waiter to see it: not
// when the waiter is a thread of this process that is not asleep (it spins,
// or is on its way into the wait and looks again before sleeping).
bool NamedMutex::MaySleep(uint32_t t) const { return !WaiterIsHere(t) || MarkedAsleep(t); }

// Spins while the ticket is among the first SpinPlaces() in line, until
// the line has not moved for kSpinNanoseconds; publishes it in the spinner
// word while it is next and withdraws it before giving up. Returns where
// the ticket stands when the spinning ended: 0 served, negative skipped,
// positive go to sleep.
int32_t NamedMutex::SpinForTurn(uint32_t ticket) {
  // Held in a register: the object's cache line moves with its owner.
  Shared *const shared = shared_;
  uint32_t serving = shared->now_serving.load(std::memory_order_seq_cst);
  int32_t ahead = PlacesAhead(ticket, serving);
  if (ahead <= 0) return ahead;
  const int32_t places = SpinPlaces(*shared);
  if (ahead > places) return ahead;
  // How long it spins while the line stands still: longer when it is next
  // behind an owner of this process, whose kept turns leave the line
  // standing still while that owner's thread runs a series of calls.
  const auto span = [shared](int32_t places_ahead) {
    return places_ahead == 1 && shared->holder_pid.load(std::memory_order_relaxed) == CurrentPid()
               ? kParkedSpinNanoseconds
               : kSpinNanoseconds;
  };
  int64_t renewed = MonotonicNanoseconds();
  int64_t deadline = renewed + span(ahead);
  int64_t park_look = INT64_MIN / 2;
  uint32_t park_seen = ~0u;
  bool next = false, published = false;
  for (uint32_t round = 1; ahead > 0 && ahead <= places; ++round) {
    if (ahead == 1 && !next) {
      next = true;
      // Only a release by another process needs the word: one by this
      // process sees from the sleep marks that this waiter spins. (An owner
      // not yet recorded makes it publish when it need not, or the release
      // ring when it need not: both are safe.)
      if (shared->holder_pid.load(std::memory_order_relaxed) != CurrentPid()) {
        shared->spinner.store(ticket, std::memory_order_seq_cst);
        published = true;  // now_serving is read again below, after the store
      }
    } else if (round % 64 != 0) {
      // The further back, the longer between looks: every look shares the
      // line's cache line, which the owner's next write must then take back.
      for (int32_t i = 0; i < 1 + 8 * (ahead - 1); ++i) CpuRelax();
    } else {
      const int64_t now = MonotonicNanoseconds();
      // Next in line, it looks now and then whether the owner's thread
      // keeps its turns: it then waits out the kept one (AwaitPark), and
      // stays awake while parks follow each other, to take the turn over.
      if (ahead == 1 && now - park_look >= kParkLookNanoseconds) {
        park_look = now;
        const uint32_t word = parked_.load(std::memory_order_relaxed);
        if ((word & kParked) != 0) break;
        const bool parks_follow = park_seen != ~0u && word != park_seen;
        park_seen = word;
        if (parks_follow) {
          renewed = now;
          deadline = now + kParkedSpinNanoseconds;
        }
      }
      if (now > deadline) break;
      // Once the line has stood still for a while, the CPU is offered to
      // others at each look: the owner may be waiting for this one (a busy
      // machine puts two of them on one CPU). Not before: a spinner inside
      // the system call answers its turn late.
      // (Nor next behind an owner of this process, which keeps a CPU of its own.)
      if (now - renewed > kYieldAfterNanoseconds && span(ahead) == kSpinNanoseconds) sched_yield();
    }
    const uint32_t seen = shared->now_serving.load(std::memory_order_seq_cst);
    if (seen != serving) {
      serving = seen;
      ahead = PlacesAhead(ticket, serving);
      if (ahead == 0) break;
      renewed = MonotonicNanoseconds();
      deadline = renewed + span(ahead);  // the line moves: stay awake
    }
  }
  if (published && ahead > 0) {
    uint32_t mine = ticket;
    shared->spinner.compare_exchange_strong(mine, ~ticket, std::memory_order_seq_cst);
    // A release between the last look and the withdrawal has seen the
    // ticket published and rung nothing: look once more before sleeping.
    ahead = PlacesAhead(ticket, shared->now_serving.load(std::memory_order_seq_cst));
  }
  return ahead;
}

// Wakes whoever waits for ticket t. A waiter of this process counts as
// awake from then on (its sleep mark is cleared): it is on its way, and a
// release meanwhile may keep its turn for it to take over.
void NamedMutex::Ring(uint32_t ticket) {
  std::atomic<uint32_t> &bell = shared_->bells[ticket % kLine];
  asleep_[ticket % kLine].store(0, std::memory_order_relaxed);
  bell.fetch_add(1, std::memory_order_seq_cst);
  Futex(&bell, FUTEX_WAKE, INT_MAX, nullptr);
}

// True when the caller served on `serving` has certainly ended: its owner
// process or its waiting process is gone, or nobody has claimed the turn
// for many looks (a waiter that died between drawing and marking).
bool NamedMutex::TurnEnded(uint32_t serving, int *unclaimed) const {
  const int32_t holder = shared_->holder_pid.load(std::memory_order_acquire);
  if (holder > 0 && shared_->holder_ticket.load(std::memory_order_relaxed) == serving) {
    *unclaimed = 0;
    return !ProcessRuns(holder, shared_->holder_start.load(std::memory_order_relaxed));
  }
  const uint32_t mark = shared_->line[serving % kLine].load(std::memory_order_acquire);
  if (MarkIsFor(mark, serving)) {
    *unclaimed = 0;
    return !ProcessRuns(MarkPid(mark), 0);
  }
  return ++*unclaimed >= kUnclaimedLooks;
}

bool NamedMutex::Unlock() {
  if (owner_.load(std::memory_order_relaxed) != CurrentTid()) return false;
  if (--depth_ > 0) return true;
  Shared *const shared = shared_;
  const uint32_t next = shared->now_serving.load(std::memory_order_relaxed) + 1;
  if (shared->next_ticket.load(std::memory_order_relaxed) != next) {
    HandOver(next);
  } else {
    LetGo(0);
  }
  return true;
}

// A release with a waiter behind it: the turn is kept (Park) or handed
// over. The thread's next call counts as following at once when it asks
// within kLoopGapNanoseconds of the end of this release (a hand-over that
// woke the next waiter took a system call).
void NamedMutex::HandOver(uint32_t next) {
  const int64_t now = MonotonicNanoseconds();
  if (Park(next, now)) {
    t_handed = HandedOver{this, now};
    return;
  }
  LetGo(0);
  t_handed = HandedOver{this, MonotonicNanoseconds()};
}

// A release with a waiter behind it. A thread in a run of calls (it asked
// again at once after its last such release) keeps the turn for its next
// call instead of handing it over, when the next waiter is a thread of this
// process that spins and this process has kept the turn from the line for
// less than kKeepTurnNanoseconds: a hand-over moves the lock, and with it
// the call's data, to another CPU, which costs more than a short call. The
// mutex is released all the same (the thread owns nothing); the next
// waiter takes the turn over when the thread does not come back. Waiters
// of other processes are always handed the turn. True when the turn is
// kept (or was handed over here).
bool NamedMutex::Park(uint32_t next, int64_t now) {
  if (!looping_ || now - turn_since_ >= kKeepTurnNanoseconds || SpinPlaces(*shared_) == 0 || !WaiterIsHere(next) ||
      MarkedAsleep(next)) {
    return false;
  }
  ++parks_;
  const uint32_t word =
      kParked | ((parks_ & kParkCountMask) << kParkTidBits) | (static_cast<uint32_t>(CurrentTid()) & kParkTidMask);
  Disown();
  parked_.store(word, std::memory_order_seq_cst);
  // The next waiter may have marked itself asleep before it could see the
  // park: then the turn is handed over after all.
  if (MarkedAsleep(next)) EndKeptTurn(word);
  return true;
}

uint32_t NamedMutex::Arrivals() const { return shared_->next_ticket.load(std::memory_order_relaxed); }

// The owner lets go: holder_mark is 0 for a release, kEndedOwner for an
// abandonment. When someone drew the next ticket, the line is called on
// (CallNext).
void NamedMutex::LetGo(int32_t holder_mark) {
  const bool quiet = looping_;
  Disown();
  PassTurn(holder_mark, quiet);
}

// Moves the turn on, and calls the next waiter (quietly after a run of
// calls, see CallNext).
void NamedMutex::PassTurn(int32_t holder_mark, bool quiet) {
  Shared *const shared = shared_;
  shared->holder_pid.store(holder_mark, std::memory_order_release);
  const uint32_t next = shared->now_serving.fetch_add(1, std::memory_order_seq_cst) + 1;
  const uint32_t drawn = shared->next_ticket.load(std::memory_order_seq_cst);
  if (drawn != next) CallNext(next, drawn, quiet);
}

// Wakes the waiter whose turn has come, unless it is spinning for it, and
// the spinning places behind it: this process's waiters that fell asleep
// while the line stood still are woken to spin again now that it moves, and
// the ticket just come within the places is woken whatever its process.
// Quietly (after a run of calls, whose kept turns leave the line standing
// still): only the waiter now next in line is woken, to take over the new
// owner's kept turns; the others sleep on, each woken when it comes next.
void NamedMutex::CallNext(uint32_t next, uint32_t drawn, bool quiet) {
  if (shared_->spinner.load(std::memory_order_seq_cst) != next && MaySleep(next)) Ring(next);
  const uint32_t places = static_cast<uint32_t>(SpinPlaces(*shared_));
  const uint32_t reach = quiet ? std::min(places, 1u) : places;
  for (uint32_t k = 1; k <= reach && k < drawn - next; ++k) {
    if (k == reach ? MaySleep(next + k) : AsleepHere(next + k)) Ring(next + k);
  }
}

// Whether ticket t's waiter is a thread of this process asleep in its wait.
bool NamedMutex::AsleepHere(uint32_t t) const {
  return MarkedAsleep(t) && WaiterIsHere(t);
}

void NamedMutex::AbandonByEndedOwner() {
  if (owner_.load(std::memory_order_relaxed) == CurrentTid()) LetGo(kEndedOwner);
}

void NamedMutex::ForgetInChild() {
  owner_.store(0, std::memory_order_relaxed);
  depth_ = 0;
  next_owned_ = nullptr;
  looping_ = false;
  parked_.store(0, std::memory_order_relaxed);  // a turn kept by a parent's thread is the parent's
  for (auto &mark : asleep_) mark.store(0, std::memory_order_relaxed);
}

}  // namespace skf::platform
