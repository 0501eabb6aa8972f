// The source of device-change notifications: a thread of its own that
// delivers "a device arrived", "a device removal completed" and "the set of
// devices changed", plus a periodic refresh tick, until it is told to quit.
// On Linux the first three come from kernel uevents of USB devices; the
// tick lets changes that no kernel event announces (software tokens) be
// seen too. When the uevent socket cannot be opened the tick still runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace skf::platform {

enum class DeviceNotification { kArrived, kRemovalComplete, kDevicesChanged, kRefreshTick };

struct NotificationCallbacks {
  std::function<void()> on_start;  // runs first, on the notification thread
  std::function<void(DeviceNotification)> on_notification;
};

class NotificationThread {
 public:
  virtual ~NotificationThread() = default;
  // Ends the loop and waits for the thread to finish. Not to be called
  // from the notification thread itself.
  virtual void Quit() = 0;
};

// Starts the thread and returns once on_start has run on it; null when no
// thread could be started.
std::unique_ptr<NotificationThread> StartDeviceNotificationThread(NotificationCallbacks callbacks,
                                                                  std::chrono::milliseconds tick);

// One kernel uevent message (NUL-separated "KEY=value" fields) of a USB
// device: "add" is an arrival, "remove" a completed removal, any other
// action a change of the set of devices. Messages of other subsystems or
// device types give nothing.
std::optional<DeviceNotification> ClassifyUevent(const char *message, size_t len);

}  // namespace skf::platform
