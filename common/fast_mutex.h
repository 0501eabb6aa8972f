// A process-local mutex for locks held for a few instructions on every call
// (the registries, a session record's state): taking and releasing it when
// nobody else wants it is one atomic instruction each, inline, where a
// library mutex is a call with its own checks. A waiter sleeps on a futex;
// only a release that saw a waiter makes a system call.
#pragma once

#include <mutex>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#endif

namespace skf {

#ifdef __linux__
class FastMutex {
 public:
  FastMutex() = default;
  FastMutex(const FastMutex &) = delete;
  FastMutex &operator=(const FastMutex &) = delete;

  void lock() {
    uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      LockContended();
    }
  }
  bool try_lock() {
    uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) WakeOne();
  }

 private:
  // A waiter marks the mutex as waited for before it sleeps, and keeps the
  // mark when it takes the mutex (others may still sleep): the release
  // after it then wakes one more, which finds out for itself.
  [[gnu::noinline, gnu::cold]] void LockContended() {
    while (state_.exchange(kWaited, std::memory_order_acquire) != kFree) {
      syscall(SYS_futex, reinterpret_cast<uint32_t *>(&state_), FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
    }
  }
  [[gnu::noinline, gnu::cold]] void WakeOne() {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  static constexpr uint32_t kFree = 0, kHeld = 1, kWaited = 2;
  std::atomic<uint32_t> state_{kFree};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
#else
using FastMutex = std::mutex;
#endif

}  // namespace skf
