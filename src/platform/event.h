// An auto-reset event: Set wakes one waiter (or the next one to wait) and
// returns to not signalled as that waiter wakes. Closing it wakes every
// waiter, now and later, so no thread stays blocked on an event that its
// owner has given up.
#pragma once

#include <condition_variable>
#include <mutex>

namespace skf::platform {

enum class EventWait { kSignalled, kClosed };

class AutoResetEvent {
 public:
  void Set();
  void Reset();
  void Close();
  EventWait Wait();

#ifdef _WIN32
  // A named Win32 auto-reset event, "Rq_DEVCHANGE_MUTEX_<thread id>" after
  // the creating thread, and a manual-reset one that stays set once closed.
  AutoResetEvent();
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent &) = delete;
  AutoResetEvent &operator=(const AutoResetEvent &) = delete;

 private:
  void *event_ = nullptr;
  void *closed_event_ = nullptr;
#else
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool closed_ = false;
#endif
};

}  // namespace skf::platform
