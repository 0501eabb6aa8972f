// SKF_WaitForDevEvent, SKF_CancelWaitForDevEvent and the refresh that
// turns changes of the device list into events.
#include "device/events.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "device/discovery.h"
#include "frame/call_frame.h"
#include "platform/event.h"

namespace skf {
namespace {

using namespace std::chrono_literals;

constexpr size_t kEventListBytes = 858;     // room offered to each enumeration
constexpr size_t kDeviceNumberMax = 32;     // characters of the event slot's text
constexpr ULONG kDeviceNumberRoom = 4;      // a three-digit device number and its NUL
constexpr auto kArrivalSettle = 200ms;      // lets an arriving device finish appearing
constexpr auto kEventSpacing = 10ms;        // between the events of one refresh
// At most half a second, so that a plugged software token, which no kernel
// event announces, is reported within about that long.
constexpr auto kRefreshTick = 250ms;

// Process-wide state shared by every caller and the notification thread.
// `lock` guards the fields and is never held across a wait, an enumeration
// or a thread start; `lifecycle` orders starting and cancelling the thread.
struct DeviceEventState {
  std::mutex lifecycle;
  std::mutex lock;
  DeviceEvent slot;       // the latest event; each new one overwrites it
  std::string last_list;  // the composed list seen at the previous refresh
  std::shared_ptr<platform::AutoResetEvent> event;
  bool thread_may_start = true;
  std::unique_ptr<platform::NotificationThread> thread;
  NotificationThreadStarter starter;
};

DeviceEventState &State() {
  static auto *state = new DeviceEventState;
  return *state;
}

// Stops a notification thread still running when the process exits (or the
// module is unloaded), before anything the thread uses is torn down.
// Created with the first thread, so it is destroyed before the objects that
// existed by then.
struct NotificationThreadReaper {
  ~NotificationThreadReaper() {
    DeviceEventState &s = State();
    std::lock_guard<std::mutex> lifecycle(s.lifecycle);
    std::unique_ptr<platform::NotificationThread> thread;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      thread = std::move(s.thread);
    }
    if (thread) thread->Quit();
  }
};

std::unique_ptr<platform::NotificationThread> StartNotificationThread(const NotificationThreadStarter &starter) {
  static NotificationThreadReaper reaper;
  platform::NotificationCallbacks callbacks{[] { RefreshDeviceEvents(true); }, HandleDeviceNotification};
  if (starter) return starter(std::move(callbacks));
  return platform::StartDeviceNotificationThread(std::move(callbacks), kRefreshTick);
}

// The composed list of the present devices; false when the enumeration
// obtained no list (the size is then left as offered, which no composed
// list reaches).
bool EnumeratePresent(std::string *list) {
  char buf[kEventListBytes] = {};
  ULONG size = sizeof buf;
  EnumerateDevices(buf, &size);
  if (size >= sizeof buf) return false;
  list->assign(buf, size);
  return true;
}

std::vector<std::string_view> Entries(const std::string &list) {
  return TokenDeviceNames(list.data(), list.size(), list.size());
}

// The entries of `from` that are missing in `other`, each with `code`.
std::vector<DeviceEvent> Missing(const std::string &from, const std::string &other, ULONG code) {
  std::vector<std::string_view> others = Entries(other);
  std::vector<DeviceEvent> events;
  for (std::string_view entry : Entries(from)) {
    if (std::find(others.begin(), others.end(), entry) == others.end()) {
      events.push_back({std::string(entry.substr(0, kDeviceNumberMax)), code});
    }
  }
  return events;
}

void Report(const std::vector<DeviceEvent> &events, const std::shared_ptr<platform::AutoResetEvent> &event) {
  DeviceEventState &s = State();
  for (const DeviceEvent &e : events) {
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.slot = e;
    }
    if (event) event->Set();
    std::this_thread::sleep_for(kEventSpacing);
  }
}

// Writes the outputs of a wait. The caller's buffer is never written past
// the room it declared; a number always fits the checked room.
void AnswerEvent(const DeviceEvent &e, LPSTR name, ULONG room, ULONG *name_len, ULONG *code) {
  if (name != nullptr) {
    size_t n = std::min<size_t>(e.number.size(), room - 1);
    std::memcpy(name, e.number.data(), n);
    name[n] = '\0';
  }
  *name_len = static_cast<ULONG>(e.number.size());
  *code = e.code;
}

}  // namespace

std::vector<DeviceEvent> DeviceListChanges(const std::string &last, const std::string &now) {
  if (now.size() == last.size()) return {};
  return now.size() > last.size() ? Missing(now, last, kDeviceEventArrival) : Missing(last, now, kDeviceEventRemoval);
}

void RefreshDeviceEvents(bool initial) {
  std::string list;
  if (!EnumeratePresent(&list)) return;
  DeviceEventState &s = State();
  std::vector<DeviceEvent> events;
  std::shared_ptr<platform::AutoResetEvent> event;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!initial && list.size() == s.last_list.size()) return;  // kept unchanged
    if (!initial) events = DeviceListChanges(s.last_list, list);
    s.last_list = std::move(list);
    event = s.event;
  }
  Report(events, event);
}

void HandleDeviceNotification(platform::DeviceNotification notification) {
  // The legacy arrival mode (arrivals reported only with the following
  // "devices changed") belongs to an old platform generation and is never
  // on here, so "devices changed" alone does nothing.
  switch (notification) {
    case platform::DeviceNotification::kArrived:
      std::this_thread::sleep_for(kArrivalSettle);
      RefreshDeviceEvents(false);
      break;
    case platform::DeviceNotification::kRemovalComplete:
    case platform::DeviceNotification::kRefreshTick:
      RefreshDeviceEvents(false);
      break;
    case platform::DeviceNotification::kDevicesChanged:
      break;
  }
}

void SetNotificationThreadStarterForTest(NotificationThreadStarter starter) {
  DeviceEventState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.starter = std::move(starter);
}

}  // namespace skf

using namespace skf;

extern "C" {

// When szDevName is given, *pulDevNameLen holds its size in bytes on entry;
// a size below a device number and its NUL is refused before waiting, so
// that no event is consumed and lost.
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent) {
  return ExportCall([&]() -> ULONG {
    if (pulDevNameLen == nullptr || pulEvent == nullptr) return SAR_INVALIDPARAMERR;
    ULONG room = *pulDevNameLen;
    if (szDevName != nullptr && room < kDeviceNumberRoom) {
      *pulDevNameLen = kDeviceNumberRoom;
      return SAR_BUFFER_TOO_SMALL;
    }
    DeviceEventState &s = State();
    std::shared_ptr<platform::AutoResetEvent> event;
    {
      std::lock_guard<std::mutex> lifecycle(s.lifecycle);
      bool start = false;
      NotificationThreadStarter starter;
      {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.event) s.event = std::make_shared<platform::AutoResetEvent>();
        event = s.event;
        start = std::exchange(s.thread_may_start, false);
        starter = s.starter;
      }
      // A thread that cannot be started is not reported: the caller then
      // waits until cancelled.
      if (start) {
        auto thread = StartNotificationThread(starter);
        std::lock_guard<std::mutex> guard(s.lock);
        s.thread = std::move(thread);
      }
    }
    DeviceEvent e;  // a closed event (cancellation) answers the empty event
    if (event->Wait() == platform::EventWait::kSignalled) {
      std::lock_guard<std::mutex> guard(s.lock);
      e = s.slot;
    }
    AnswerEvent(e, szDevName, room, pulDevNameLen, pulEvent);
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_CancelWaitForDevEvent(void) {
  return ExportCall([&]() -> ULONG {
    DeviceEventState &s = State();
    std::lock_guard<std::mutex> lifecycle(s.lifecycle);
    std::shared_ptr<platform::AutoResetEvent> event;
    std::unique_ptr<platform::NotificationThread> thread;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.slot = DeviceEvent{};
      event = std::move(s.event);
      thread = std::move(s.thread);
      s.thread_may_start = true;  // the next wait starts a new thread with a new snapshot
    }
    if (thread) thread->Quit();
    // Every caller still waiting wakes with the empty event.
    if (event) event->Close();
    return SAR_OK;
  });
}

}  // extern "C"
