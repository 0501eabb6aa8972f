/*
 * Lists what an SKF library enumerates and picks out the one device that a selector describes.
 * Each List function wraps its SKF call in a lambda; ListNames runs it through FetchSized for the
 * bytes and SplitNames for the strings. FindDevice builds on this: DescribeDevices pairs each
 * listed device with its DEVINFO, read by a DeviceInfoReader, and Matches then tests every entry.
 * Nothing is cached, so each search enumerates and reads the devices afresh.
 */
#include "lookup.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "device_names.h"
#include "handles.h"

namespace skfclient {
namespace {

// Bounds the retries in FetchSized, so an answer that keeps growing ends in SAR_BUFFER_TOO_SMALL
// instead of an endless loop.
constexpr int kSizeAttempts = 4;

std::string Upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, so a char above 0x7F must pass
  // through unsigned char first.
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

Result<std::vector<std::string>> ListNames(const SizedCall &call) {
  Result<Bytes> multi = FetchSized(call);
  // The SKF code is passed on unchanged, which lets callers tell a failed call from a list that is
  // empty with SAR_OK.
  if (!multi.ok()) return {multi.sar, {}};
  return {SAR_OK, SplitNames(multi.value)};
}

std::string PresentList(const std::vector<DeviceEntry> &devices) {
  if (devices.empty()) return "no device is present";
  std::string text = "present: ";
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) text += ", ";
    text += ShownDevice(devices[i].listed);
  }
  return text;
}

bool Matches(const DeviceEntry &entry, const DeviceSelector &selector) {
  switch (selector.by) {
    case DeviceSelector::By::kNumber:
      return entry.listed == selector.value;
    case DeviceSelector::By::kName:
      // A name matches the listed text itself, or the decimal form of the number derived from it,
      // for libraries that list devices by number.
      return entry.listed == selector.value ||
             entry.listed == std::to_string(skftools::DeviceNumberOfName(selector.value));
    // A serial is accepted as text or as hex, either of the text alone or of the whole field with
    // the bytes after the NUL. For a field that starts "AB", both "AB" and "4142" match. The text
    // must agree in case; the hex need not, since Upper brings the selector to the form HexOf
    // writes.
    case DeviceSelector::By::kSerial: {
      // A device whose information could not be read has no serial to compare, but it can still be
      // found by name or number.
      if (!entry.info_read) return false;
      const std::string text = FieldText(entry.info.SerialNumber);
      return text == selector.value ||
             HexOf(entry.info.SerialNumber, text.size()) == Upper(selector.value) ||
             HexOf(entry.info.SerialNumber, sizeof entry.info.SerialNumber) == Upper(selector.value);
    }
    case DeviceSelector::By::kLabel:
      return entry.info_read && FieldText(entry.info.Label) == selector.value;
  }
  return false;
}

const char *WhatItIs(DeviceSelector::By by) {
  switch (by) {
    case DeviceSelector::By::kName:
      return "named";
    case DeviceSelector::By::kNumber:
      return "numbered";
    case DeviceSelector::By::kSerial:
      return "with serial";
    case DeviceSelector::By::kLabel:
      return "labelled";
  }
  return "named";
}

// Reads a device's information over a connection of its own, closed after.
DeviceInfoReader ConnectingReader(const SkfLibrary &lib) {
  // The lambda keeps a reference to lib, so the library must outlive the reader. SKF_GetDevInfo
  // runs only after a successful connect, because dev holds no connection before that.
  return [&lib](const std::string &listed, DEVINFO *info) {
    DeviceHandle dev(lib);
    return SKF_CLIENT_CALL(lib, SKF_ConnectDev, const_cast<char *>(listed.c_str()), dev.out()) == SAR_OK &&
           SKF_CLIENT_CALL(lib, SKF_GetDevInfo, dev.get(), info) == SAR_OK;
  };
}

}  // namespace

std::string HexOf(const char *bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    // Without this cast a negative char would give a negative index into kDigits. Byte 0x9F gives
    // digits 9 and 15, hence "9F".
    auto b = static_cast<unsigned char>(bytes[i]);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string ShownDevice(const std::string &listed) {
  std::optional<unsigned> n = skftools::ParseDeviceNumber(listed);
  std::optional<std::string> name = n ? skftools::DeviceNameOfNumber(*n) : std::nullopt;
  return name ? listed + " (" + *name + ")" : listed;
}

Result<Bytes> FetchSized(const SizedCall &call) {
  ULONG len = 0;
  ULONG rv = call(nullptr, &len);
  if (rv != SAR_OK) return {rv, {}};
  for (int attempt = 0; attempt < kSizeAttempts; ++attempt) {
    // At least one byte is allocated even for a length of 0, because a null buffer would turn the
    // call into another size query.
    Bytes buffer(std::max<ULONG>(len, 1));
    ULONG got = static_cast<ULONG>(buffer.size());
    rv = call(buffer.data(), &got);
    // Some answers report the shortage by code, others by SAR_OK with a length beyond the buffer.
    // Both feed the next round: if the query said 20 and the call now says 28, the next buffer has
    // 28 bytes.
    if (rv == SAR_BUFFER_TOO_SMALL || (rv == SAR_OK && got > buffer.size())) {  // it grew since the query
      len = got;
      continue;
    }
    if (rv != SAR_OK) return {rv, {}};
    // Cuts the buffer down to what was written; a length of 0 leaves it empty.
    buffer.resize(got);
    return {SAR_OK, std::move(buffer)};
  }
  return {SAR_BUFFER_TOO_SMALL, {}};
}

// Stops at the first empty name or at the end of the buffer. "A\0BC\0\0" gives "A" and "BC", then
// the NUL at index 5 ends the loop.
std::vector<std::string> SplitNames(const Bytes &multi) {
  std::vector<std::string> names;
  const char *p = reinterpret_cast<const char *>(multi.data());
  const char *end = p + multi.size();
  while (p < end && *p != '\0') {
    const char *nul = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    // A last name without its NUL runs to the end of the buffer and is still kept.
    const char *stop = nul ? nul : end;
    names.emplace_back(p, stop);
    p = stop + 1;
  }
  return names;
}

Result<std::vector<std::string>> ListDevices(const SkfLibrary &lib, bool present_only) {
  return ListNames([&](BYTE *out, ULONG *len) {
    return SKF_CLIENT_CALL(lib, SKF_EnumDev, present_only ? TRUE : FALSE, reinterpret_cast<char *>(out), len);
  });
}

Result<std::vector<std::string>> ListApplications(const SkfLibrary &lib, DEVHANDLE dev) {
  return ListNames([&](BYTE *out, ULONG *len) {
    return SKF_CLIENT_CALL(lib, SKF_EnumApplication, dev, reinterpret_cast<char *>(out), len);
  });
}

Result<std::vector<std::string>> ListContainers(const SkfLibrary &lib, HAPPLICATION app) {
  return ListNames([&](BYTE *out, ULONG *len) {
    return SKF_CLIENT_CALL(lib, SKF_EnumContainer, app, reinterpret_cast<char *>(out), len);
  });
}

Result<std::vector<std::string>> ListFiles(const SkfLibrary &lib, HAPPLICATION app) {
  return ListNames([&](BYTE *out, ULONG *len) {
    return SKF_CLIENT_CALL(lib, SKF_EnumFiles, app, reinterpret_cast<char *>(out), len);
  });
}

std::string FieldText(const char *field, size_t size) {
  const void *nul = std::memchr(field, '\0', size);
  return std::string(field, nul ? static_cast<const char *>(nul) : field + size);
}

Result<std::vector<DeviceEntry>> DescribeDevices(const SkfLibrary &lib) {
  return DescribeDevices(lib, ConnectingReader(lib));
}

Result<std::vector<DeviceEntry>> DescribeDevices(const SkfLibrary &lib, const DeviceInfoReader &read_info) {
  Result<std::vector<std::string>> listed = ListDevices(lib);
  if (!listed.ok()) return {listed.sar, {}};
  std::vector<DeviceEntry> devices;
  for (const std::string &name : listed.value) {
    DeviceEntry entry;
    entry.listed = name;
    // A failed read does not drop the device: it stays in the list, so FindDevice can match it by
    // name or number and show it as present.
    entry.info_read = read_info(name, &entry.info);
    devices.push_back(entry);
  }
  return {SAR_OK, std::move(devices)};
}

Result<std::string> FindDevice(const SkfLibrary &lib, const DeviceSelector &selector, std::string *why) {
  return FindDevice(lib, selector, why, ConnectingReader(lib));
}

Result<std::string> FindDevice(const SkfLibrary &lib, const DeviceSelector &selector, std::string *why,
                               const DeviceInfoReader &read_info) {
  Result<std::vector<DeviceEntry>> devices = DescribeDevices(lib, read_info);
  if (!devices.ok()) {
    if (why != nullptr) *why = "the devices cannot be listed";
    return {devices.sar, {}};
  }
  std::vector<std::string> matches;
  for (const DeviceEntry &entry : devices.value) {
    if (Matches(entry, selector)) matches.push_back(entry.listed);
  }
  // Only a unique match succeeds, so two tokens with the same label are not settled by their order
  // in the list. On success *why is left as it was.
  if (matches.size() == 1) return {SAR_OK, matches.front()};
  if (why != nullptr) {
    const std::string quoted = "\"" + selector.value + "\"";
    *why = matches.empty() ? "no device is " + std::string(WhatItIs(selector.by)) + " " + quoted + "; " +
                                 PresentList(devices.value)
                           : std::to_string(matches.size()) + " devices are " + WhatItIs(selector.by) + " " +
                                 quoted + ": name one by number";
  }
  // The code tells the two failures apart: SAR_DEVICE_REMOVED for no match, SAR_INVALIDPARAMERR
  // for several.
  return {static_cast<ULONG>(matches.empty() ? SAR_DEVICE_REMOVED : SAR_INVALIDPARAMERR), {}};
}

}  // namespace skfclient
