// The auto-reset event on Win32: the named kernel event of the device-change
// wait, and a manual-reset event that, once set by Close, wakes every waiter.
#include <windows.h>

#include <string>

#include "platform/event.h"

namespace skf::platform {

AutoResetEvent::AutoResetEvent() {
  const std::string name = "Rq_DEVCHANGE_MUTEX_" + std::to_string(GetCurrentThreadId());
  event_ = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  // An event of this name left by an earlier wait of the same thread starts
  // over as not signalled.
  if (event_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) ResetEvent(event_);
  closed_event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

AutoResetEvent::~AutoResetEvent() {
  if (event_) CloseHandle(event_);
  if (closed_event_) CloseHandle(closed_event_);
}

void AutoResetEvent::Set() {
  if (event_) SetEvent(event_);
}

void AutoResetEvent::Reset() {
  if (event_) ResetEvent(event_);
}

void AutoResetEvent::Close() {
  if (closed_event_) SetEvent(closed_event_);
}

EventWait AutoResetEvent::Wait() {
  if (event_ == nullptr || closed_event_ == nullptr) return EventWait::kClosed;
  // The closed event comes first, so a closed event never reports a signal.
  HANDLE handles[2] = {closed_event_, event_};
  DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  return wait == WAIT_OBJECT_0 + 1 ? EventWait::kSignalled : EventWait::kClosed;
}

}  // namespace skf::platform
