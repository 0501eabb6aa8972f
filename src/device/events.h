// Device events: SKF_WaitForDevEvent reports tokens plugged in or pulled
// out. A notification thread re-enumerates on every relevant notification
// and compares the composed device list with the one it saw last; the
// comparison and the reporting here are free of any platform.
#pragma once

#include <skf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_notifications.h"

namespace skf {

inline constexpr ULONG kDeviceEventNone = 0;
inline constexpr ULONG kDeviceEventArrival = 1;
inline constexpr ULONG kDeviceEventRemoval = 2;

struct DeviceEvent {
  std::string number;  // the device number as SKF_EnumDev lists it
  ULONG code = kDeviceEventNone;
};

// The events between two composed device lists: a longer list gives each
// entry not in the last one as an arrival, a shorter one each entry of the
// last one that is gone as a removal, in list order; a list of the same
// length gives nothing, whatever changed.
std::vector<DeviceEvent> DeviceListChanges(const std::string &last, const std::string &now);

// Enumerates the present devices. "initial" stores the list as the last
// one seen; otherwise reports DeviceListChanges one after another and keeps
// the new list (a list of the same length is not kept).
void RefreshDeviceEvents(bool initial);

// What the notification thread does with one notification.
void HandleDeviceNotification(platform::DeviceNotification notification);

// Test seam: how the notification thread is started (null restores the
// platform's own thread).
using NotificationThreadStarter =
    std::function<std::unique_ptr<platform::NotificationThread>(platform::NotificationCallbacks)>;
void SetNotificationThreadStarterForTest(NotificationThreadStarter starter);

}  // namespace skf
