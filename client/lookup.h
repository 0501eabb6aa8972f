// Listing what a token holds and finding a device as a user names it: by
// its token name, its listed number, its serial number or its label.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "skf_library.h"

namespace skfclient {

using Bytes = std::vector<uint8_t>;

// A function that answers size queries: call(nullptr, &len) gives the size,
// call(buffer, &len) the bytes. Asks again when the answer grew meanwhile.
using SizedCall = std::function<ULONG(BYTE *out, ULONG *len)>;
Result<Bytes> FetchSized(const SizedCall &call);

// The names of a multi-string (each name NUL-terminated, then one more NUL),
// read within the buffer whatever it holds.
std::vector<std::string> SplitNames(const Bytes &multi);

Result<std::vector<std::string>> ListDevices(const SkfLibrary &lib, bool present_only = true);
Result<std::vector<std::string>> ListApplications(const SkfLibrary &lib, DEVHANDLE dev);
Result<std::vector<std::string>> ListContainers(const SkfLibrary &lib, HAPPLICATION app);
Result<std::vector<std::string>> ListFiles(const SkfLibrary &lib, HAPPLICATION app);

// A text field of a fixed-size structure: up to its first NUL, within the field.
std::string FieldText(const char *field, size_t size);
template <size_t N>
std::string FieldText(const CHAR (&field)[N]) {
  return FieldText(field, N);
}

// Bytes as upper-case hex digits (serial numbers in messages and URIs).
std::string HexOf(const char *bytes, size_t size);
// "769 (USBKEY  QRVL01)": a listed device with the token name its number
// stands for, or what is listed alone when it names no token.
std::string ShownDevice(const std::string &listed);

struct DeviceSelector {
  enum class By { kName, kNumber, kSerial, kLabel };
  By by = By::kName;
  std::string value;
};

// A present device with what SKF_GetDevInfo tells of it.
struct DeviceEntry {
  std::string listed;  // what SKF_EnumDev lists and SKF_ConnectDev takes
  bool info_read = false;
  DEVINFO info{};
};

// Every present device, each connected once to read its information.
Result<std::vector<DeviceEntry>> DescribeDevices(const SkfLibrary &lib);

// Reads a listed device's information; false when it cannot. SKF libraries
// hand every caller in a process the same handle for a device, so a bridge
// inside another program reads through its own lasting connection instead
// of connecting and disconnecting (which would cut the program's handle off).
using DeviceInfoReader = std::function<bool(const std::string &listed, DEVINFO *info)>;
Result<std::vector<DeviceEntry>> DescribeDevices(const SkfLibrary &lib, const DeviceInfoReader &read_info);

// The listed name of the one present device that selector names. SAR_OK
// with the name; else a failure code and, in *why, what is missing and
// what is present ("no device has serial 01AB; present: 769 (...)").
Result<std::string> FindDevice(const SkfLibrary &lib, const DeviceSelector &selector, std::string *why);
Result<std::string> FindDevice(const SkfLibrary &lib, const DeviceSelector &selector, std::string *why,
                               const DeviceInfoReader &read_info);

}  // namespace skfclient
