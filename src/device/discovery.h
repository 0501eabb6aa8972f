// Device discovery shared by the exported functions and the device events.
#pragma once

#include <skf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skf {

// SKF_EnumDev's work: the composed device list (three-digit entries, then a
// final NUL) of the present devices, under the enumeration lock. *size is
// set to the needed size when a list was obtained; the list is copied into
// out only when it fits. Always SAR_OK.
uint32_t EnumerateDevices(char *out, ULONG *size);

// The names of a token device list: at most max_names names, stopping at
// the empty name or at the end of the buffer.
std::vector<std::string_view> TokenDeviceNames(const char *list, size_t len, size_t max_names);

// Fetches the token device list into a zeroed 859-byte buffer. Returns the
// token status.
uint32_t FetchTokenDeviceList(std::string *list, uint32_t *count);

// The process-wide other-name store.
std::string OtherDeviceName();

}  // namespace skf
