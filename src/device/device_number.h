// Device numbers: the short decimal names by which the exported functions
// name devices, and the rules that turn token library device names into
// numbers and numbers back into names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skf {

inline constexpr char kBusTokenPrefix[] = "USBKEY  QRVL";  // two blanks
inline constexpr size_t kBusTokenPrefixLen = sizeof kBusTokenPrefix - 1;
inline constexpr int kOtherDeviceNumber = 513;
inline constexpr size_t kDeviceNameMax = 32;    // characters of a token device name
inline constexpr size_t kTokenListBytes = 859;  // token device list and composed list buffers
inline constexpr size_t kMaxListedDevices = (kTokenListBytes - 1) / 4;  // 214 four-byte entries

enum class DeviceNameKind { kDriveLetter, kBusToken, kOther };

// Drive letter: 'A'..'Z' then ':'. Bus token: "USBKEY  QRVL" followed by two
// decimal digits. Anything else (including a bus-token prefix without two
// digits, whose number would not have three digits) is an other name.
DeviceNameKind ClassifyDeviceName(std::string_view name);

// The number of a drive-letter or bus-token name (256..281, 768..867).
int DeviceNumberOf(std::string_view name, DeviceNameKind kind);

// The leading decimal number of a device number text, as the C runtime's
// decimal conversion reads it (no digits gives 0).
long ParseDeviceNumber(const char *text);

// "USBKEY  QRVL%02d" with n - 768, and "%c:" with the character of code n - 191.
std::string BusTokenName(long n);
std::string DriveLetterName(long n);

}  // namespace skf
