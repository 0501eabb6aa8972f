// Named cross-process mutexes with the semantics the module relies on:
// created or opened by name, owned by a thread, recursive for its owner,
// released only by its owner, and reported as abandoned to the next waiter
// when the owning thread or process died while holding it. Waiters are
// served in the order in which they arrived (a thread in a run of short
// calls may go first of its own process's waiters for up to 1 ms); one
// that dies while waiting gives up its place without holding up those
// behind it.
//
// Plain names live in a namespace private to the calling user (mode 0600);
// names beginning "Global\" live in one machine-wide namespace (mode 0666,
// so that every account can take the lock). The shared layout is the same
// for 32-bit and 64-bit processes, so both exclude each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace skf::platform {

enum class MutexWait { kAcquired, kAbandoned, kFailed };

class NamedMutex {
 public:
  // Opens the mutex of that name, creating it when it does not exist yet.
  // Returns nullptr and sets *error (an errno value) on failure. The object
  // is owned by a process-wide cache and lives as long as the process.
  static NamedMutex *Open(const std::string &name, int *error);

  // Waits without a time limit, behind every caller that arrived earlier
  // (but for a turn kept by a thread of this process, see above).
  // An abandoned mutex is recovered, owned by the caller, and reported as
  // kAbandoned. (kFailed is kept for callers' completeness: this
  // implementation always enters the wait.)
  MutexWait Lock();
  // Releases one level of ownership; does nothing (returns false) when the
  // calling thread does not own the mutex.
  bool Unlock();

  // How many waits have begun on this mutex, on the whole machine, since it
  // was created (exposed for tests, to know that a waiter is in line).
  uint32_t Arrivals() const;

  struct Shared;
  // The places of the shared line (tickets t and t + kLineSlots share one).
  static constexpr uint32_t kLineSlots = 256;
  explicit NamedMutex(Shared *shared) : shared_(shared) {}

  // The owner's release when its thread ends without unlocking (the next
  // waiter is told the mutex was abandoned), and a forked child's letting
  // go of the parent's holdings without releasing them.
  void AbandonByEndedOwner();
  void ForgetInChild();

#ifdef _WIN32
  // A Win32 mutex: the kernel keeps owner, depth and abandonment itself.
  explicit NamedMutex(void *handle) : handle_(handle) {}

 private:
  void *handle_ = nullptr;
  std::atomic<uint32_t> arrivals_{0};  // waits begun in this process
#else
 private:
#endif
  void Own(int32_t me);
  void Disown();
  [[gnu::noinline]] bool Reclaim(int32_t me);
  bool AskedAgainAtOnce() const;
  bool EndKeptTurn(uint32_t word);
  [[gnu::noinline]] void HandOver(uint32_t next);
  bool Park(uint32_t next, int64_t now);
  bool AwaitPark(uint32_t ticket);
  bool ParkedForHead(uint32_t ticket) const;
  bool AwaitTurn(uint32_t ticket);
  bool FallAsleep(uint32_t ticket);
  bool WaiterIsHere(uint32_t ticket) const;
  bool MarkedAsleep(uint32_t ticket) const;
  bool MaySleep(uint32_t ticket) const;
  bool AsleepHere(uint32_t ticket) const;
  int32_t SpinForTurn(uint32_t ticket);
  bool TurnEnded(uint32_t serving, int *unclaimed) const;
  void Ring(uint32_t ticket);
  [[gnu::noinline]] uint32_t WaitInLine(int32_t pid, uint32_t ticket, bool *looping);
  [[gnu::noinline]] void ClearLineMark(int32_t pid, uint32_t ticket);
  void LetGo(int32_t holder_mark);
  void PassTurn(int32_t holder_mark, bool quiet);
  [[gnu::noinline]] void CallNext(uint32_t next, uint32_t drawn, bool quiet);

  Shared *shared_;
  // The thread of this process that owns the mutex (kernel thread id, 0
  // when none). The fields below it are used only by the owner.
  std::atomic<int32_t> owner_{0};
  uint32_t depth_ = 0;
  NamedMutex *next_owned_ = nullptr;  // the owner thread's next older mutex
  // The owner's run of calls (see Park): whether it came back at once after
  // its last release with a waiter behind it, since when this process has
  // kept the turn from the next waiter, and the count that tells one park
  // from the next.
  bool looping_ = false;
  int64_t turn_since_ = 0;
  uint32_t parks_ = 0;
  // A turn kept for the thread that released it (kParked set, with the
  // park's count and the thread's id); the bit cleared when the thread
  // takes it again or the next waiter takes it over. On a line of its own:
  // the next waiter looks at it now and then.
  alignas(64) std::atomic<uint32_t> parked_{0};
  // Which line slots' waiters of this process sleep in their wait (1) rather
  // than spin: a release rings only those, and wakes them to spin again. On
  // cache lines of their own, apart from the owner's words.
  alignas(64) std::atomic<uint32_t> asleep_[kLineSlots] = {};
};

// The file under /dev/shm that backs a mutex name (exposed for tests).
std::string NamedMutexPath(const std::string &name);

}  // namespace skf::platform
