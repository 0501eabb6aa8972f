/*
 * Converts token library device names to device numbers and back by fixed offsets: the kind found
 * by classification selects the arithmetic, which the two name builders undo.
 */
#include "device/device_number.h"

#include <cstdio>
#include <cstdlib>

namespace skf {
namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

DeviceNameKind ClassifyDeviceName(std::string_view name) {
  if (name.size() >= 2 && name[0] >= 'A' && name[0] <= 'Z' && name[1] == ':') return DeviceNameKind::kDriveLetter;
  if (name.substr(0, kBusTokenPrefixLen) == kBusTokenPrefix && name.size() >= kBusTokenPrefixLen + 2 &&
      IsDigit(name[kBusTokenPrefixLen]) && IsDigit(name[kBusTokenPrefixLen + 1])) {
    return DeviceNameKind::kBusToken;
  }
  return DeviceNameKind::kOther;
}

// The name must already be classified as this kind, since any kind but kDriveLetter reads two
// characters after the prefix. "A:" gives 65 + 191 = 256.
int DeviceNumberOf(std::string_view name, DeviceNameKind kind) {
  if (kind == DeviceNameKind::kDriveLetter) return static_cast<unsigned char>(name[0]) + 191;
  int c = static_cast<signed char>(name[kBusTokenPrefixLen]);
  // Both digits stay character codes: "05" gives 10 * 48 + 53 + 240 = 773.
  int d = static_cast<signed char>(name[kBusTokenPrefixLen + 1]);
  return 10 * c + d + 240;
}

long ParseDeviceNumber(const char *text) {
  long n = std::strtol(text, nullptr, 10);
  // The conversion result of an int-sized runtime: clamp what does not fit.
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return n;
}

std::string BusTokenName(long n) {
  char name[40];
  // 773 - 768 = 5 is padded to "05", since classification needs two digits.
  std::snprintf(name, sizeof name, "%s%02ld", kBusTokenPrefix, n - 768);
  return name;
}

std::string DriveLetterName(long n) {
  char name[4];
  std::snprintf(name, sizeof name, "%c:", static_cast<char>(n - 191));
  return name;
}

}  // namespace skf
