// The Linux notification source: kernel uevents of USB devices.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "platform/device_notifications.h"

namespace skf {
namespace {

using platform::DeviceNotification;

// Each case hands one raw message to ClassifyUevent, and std::nullopt means that it yields no
// notification. The removal case puts DEVTYPE before SUBSYSTEM, so field order must not matter.
TEST(UeventTest, OnlyUsbDevicesCount) {
  auto msg = [](std::initializer_list<const char *> fields) {
    std::string s;
    // Appending '\0' as a char keeps it in the string, so every field ends in a NUL, the last one
    // too.
    for (const char *f : fields) s += std::string(f) + '\0';
    return s;
  };
  const char unterminated_fields[] = "ACTION=add\0SUBSYSTEM=usb\0DEVTYPE=usb_device";
  // The explicit length is needed because a plain C-string constructor would stop at the first
  // NUL, after "ACTION=add". Subtracting 1 drops the literal's own terminator, so the message ends
  // right after "usb_device".
  const std::string unterminated(unterminated_fields, sizeof unterminated_fields - 1);
  struct Case {
    const char *label;
    std::string message;
    std::optional<DeviceNotification> expected;
  } cases[] = {
      {"usb device added", msg({"add@/devices/usb1/1-1", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}),
       DeviceNotification::kArrived},
      {"usb device removed", msg({"remove@/x", "ACTION=remove", "DEVTYPE=usb_device", "SUBSYSTEM=usb"}),
       DeviceNotification::kRemovalComplete},
      {"usb device bound", msg({"bind@/x", "ACTION=bind", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}),
       DeviceNotification::kDevicesChanged},
      {"usb interface", msg({"add@/x", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_interface"}), std::nullopt},
      {"another subsystem", msg({"add@/x", "ACTION=add", "SUBSYSTEM=block", "DEVTYPE=disk"}), std::nullopt},
      {"no action", msg({"SUBSYSTEM=usb", "DEVTYPE=usb_device"}), std::nullopt},
      {"unterminated last field", unterminated,
       DeviceNotification::kArrived},
      {"empty", "", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(platform::ClassifyUevent(c.message.data(), c.message.size()), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace skf
