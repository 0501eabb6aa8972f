// Device numbers and device names: the short numbers by which an SKF library
// lists devices and the token library's names they stand for. Drive-letter
// tokens "A:" to "Z:" are 256 to 281, bus tokens "USBKEY  QRVLnn" are
// 768 + nn, and one token of any other name is 513. Used by skftool and
// lumotoken, so both show a device the same way.
#pragma once

#include <optional>
#include <string>

namespace skftools {

inline constexpr char kBusTokenPrefix[] = "USBKEY  QRVL";
inline constexpr size_t kBusTokenPrefixLen = sizeof kBusTokenPrefix - 1;
inline constexpr unsigned kOtherDeviceNumber = 513;

inline bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The number under which a token of this name is listed.
inline unsigned DeviceNumberOfName(const std::string &name) {
  if (name.size() >= 2 && name[0] >= 'A' && name[0] <= 'Z' && name[1] == ':')
    return 256u + static_cast<unsigned>(name[0] - 'A');
  if (name.compare(0, kBusTokenPrefixLen, kBusTokenPrefix) == 0 && name.size() >= kBusTokenPrefixLen + 2 &&
      IsDecimalDigit(name[kBusTokenPrefixLen]) && IsDecimalDigit(name[kBusTokenPrefixLen + 1])) {
    return 768u + 10u * static_cast<unsigned>(name[kBusTokenPrefixLen] - '0') +
           static_cast<unsigned>(name[kBusTokenPrefixLen + 1] - '0');
  }
  return kOtherDeviceNumber;
}

// The token name a listed number stands for; none for 513, whose name the
// number does not tell.
inline std::optional<std::string> DeviceNameOfNumber(unsigned number) {
  if (number >= 256 && number <= 281) return std::string(1, static_cast<char>('A' + (number - 256))) + ":";
  if (number >= 768 && number <= 867) {
    unsigned nn = number - 768;
    return std::string(kBusTokenPrefix) + static_cast<char>('0' + nn / 10) + static_cast<char>('0' + nn % 10);
  }
  return std::nullopt;
}

// A device number as text: exactly three decimal digits.
inline std::optional<unsigned> ParseDeviceNumber(const std::string &text) {
  if (text.size() != 3 || !IsDecimalDigit(text[0]) || !IsDecimalDigit(text[1]) || !IsDecimalDigit(text[2]))
    return std::nullopt;
  return static_cast<unsigned>(std::stoul(text));
}

}  // namespace skftools
