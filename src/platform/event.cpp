/*
 * Implements the event with two flags under a mutex and a condition variable; signals are not
 * counted, so two Set calls before a Wait release just one waiter.
 */
#include "platform/event.h"

namespace skf::platform {

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    signalled_ = true;
  }
  cv_.notify_one();
}

void AutoResetEvent::Reset() {
  std::lock_guard<std::mutex> guard(mu_);
  signalled_ = false;
}

void AutoResetEvent::Close() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

EventWait AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> guard(mu_);
  cv_.wait(guard, [this] { return signalled_ || closed_; });
  // Closing wins over a pending signal, and closed_ is never cleared here, so later waits return
  // at once.
  if (closed_) return EventWait::kClosed;
  signalled_ = false;
  return EventWait::kSignalled;
}

}  // namespace skf::platform
