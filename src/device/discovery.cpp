// SKF_EnumDev, SKF_ConnectDev, SKF_DisConnectDev and SKF_GetDevState.
#include "device/discovery.h"

#include <skf.h>

#include <cstring>
#include <mutex>

#include "device/device_frame.h"
#include "device/device_number.h"
#include "device/device_registry.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"

namespace skf {
namespace {

// The only memory of which name belongs to number 513.
struct OtherNameStore {
  std::mutex lock;
  std::string name;  // at most 33 characters
};

OtherNameStore &OtherNames() {
  static auto *store = new OtherNameStore;
  return *store;
}

void SetOtherDeviceName(std::string name) {
  std::lock_guard<std::mutex> guard(OtherNames().lock);
  OtherNames().name = std::move(name);
}

// Loads the token library when the entry point the caller needs is unbound.
template <auto Member>
bool EnsureBound() {
  if (!TokenBound<Member>()) TokenLibraryLoad();
  return TokenBound<Member>();
}

// Builds the composed device list from a token device list; fills the
// other-name store with the first other name that can be connected.
std::string ComposeDeviceList(const std::string &token_list, uint32_t count) {
  std::string composed;
  std::string other;
  for (std::string_view name : TokenDeviceNames(token_list.data(), token_list.size(), count)) {
    if (composed.size() / 4 >= kMaxListedDevices) break;  // the list holds 214 entries
    DeviceNameKind kind = ClassifyDeviceName(name);
    int number;
    if (kind != DeviceNameKind::kOther) {
      number = DeviceNumberOf(name, kind);
    } else if (other.empty() && !name.empty() && name.size() <= kDeviceNameMax) {
      other = std::string(name);
      number = kOtherDeviceNumber;
    } else {
      continue;  // a further other name, or one too long to connect
    }
    char entry[12] = {};
    std::snprintf(entry, sizeof entry, "%d", number);  // three digits by construction
    composed.append(entry, 4);
  }
  SetOtherDeviceName(std::move(other));
  composed.push_back('\0');
  return composed;
}

}  // namespace

std::string OtherDeviceName() {
  std::lock_guard<std::mutex> guard(OtherNames().lock);
  return OtherNames().name;
}

std::vector<std::string_view> TokenDeviceNames(const char *list, size_t len, size_t max_names) {
  std::vector<std::string_view> names;
  ByteReader r(list, len);
  while (names.size() < max_names && r.remaining() > 0) {
    const char *start = reinterpret_cast<const char *>(r.position());
    const void *nul = std::memchr(start, '\0', r.remaining());
    if (nul == nullptr) break;  // an unterminated name is not read
    size_t n = static_cast<const char *>(nul) - start;
    if (n == 0) break;          // the empty name ends the list
    names.emplace_back(start, n);
    r.Skip(n + 1);
  }
  return names;
}

uint32_t FetchTokenDeviceList(std::string *list, uint32_t *count) {
  list->assign(kTokenListBytes, '\0');
  uint32_t size = kTokenListBytes;
  *count = 0;
  return TokenCall<&TokenApi::ListDevs>(list->data(), &size, count);
}

uint32_t EnumerateDevices(char *out, ULONG *size) {
  CrossProcessLock lock = EnumerationLock();
  if (!EnsureBound<&TokenApi::ListDevs>()) return SAR_OK;
  std::string token_list;
  uint32_t count = 0;
  if (FetchTokenDeviceList(&token_list, &count) != 0) return SAR_OK;
  std::string composed = ComposeDeviceList(token_list, count);
  uint32_t needed = static_cast<uint32_t>(composed.size());
  if (out != nullptr && *size >= needed) std::memcpy(out, composed.data(), needed);
  *size = needed;
  return SAR_OK;
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
  return ExportCall([&]() -> ULONG {
    if (bPresent == 0 || pulSize == nullptr) {
      CrossProcessLock lock = EnumerationLock();
      return SAR_OK;
    }
    return EnumerateDevices(szNameList, pulSize);
  });
}

ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
  return ExportCall([&]() -> ULONG {
    CrossProcessLock lock = EnumerationLock();
    if (szName == nullptr || szName[0] == '\0' || phDev == nullptr) return SAR_INVALIDPARAMERR;
    if (!TokenBound<&TokenApi::ConnectDev>()) TokenLibraryLoad();
    if (!TokenBound<&TokenApi::ListDevs>()) return SAR_INVALIDPARAMERR;

    long n = ParseDeviceNumber(szName);
    std::string name;
    if (n > 768) {
      name = BusTokenName(n);
    } else if (n >= 257 && n <= 511) {
      name = DriveLetterName(n);
    } else {
      name = OtherDeviceName();
    }
    name.resize(std::min(name.size(), kDeviceNameMax));

    uint32_t token_id = 0;
    uint32_t status = TokenCall<&TokenApi::ConnectDev>(name.c_str(), &token_id);
    if (status != 0) {
      // Refresh the token library's view of the attached devices, then retry once.
      std::string ignored;
      uint32_t count;
      FetchTokenDeviceList(&ignored, &count);
      status = TokenCall<&TokenApi::ConnectDev>(name.c_str(), &token_id);
      if (status != 0) return Translate(status);
    }
    DEVHANDLE device = nullptr;
    uint32_t rc = DeviceAdd(token_id, name, &device);
    if (rc != SAR_OK) return rc;
    *phDev = device;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (hDev == nullptr) return SAR_INVALIDPARAMERR;
    if (f.Resolve() != SAR_OK) return SAR_INVALIDHANDLEERR;
    return DeviceRemove(hDev);
  });
}

ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState) {
  return ExportCall([&]() -> ULONG {
    CrossProcessLock lock = EnumerationLock();
    if (szDevName == nullptr || pulDevState == nullptr) return SAR_INVALIDPARAMERR;
    *pulDevState = DEV_ABSENT_STATE;
    if (szDevName[0] == '\0') return SAR_INVALIDPARAMERR;

    // Compared without sign: a negative number counts as above 768.
    unsigned long n = static_cast<unsigned long>(static_cast<uint32_t>(ParseDeviceNumber(szDevName)));
    std::string wanted;
    if (n > 768) {
      wanted = BusTokenName(static_cast<int32_t>(n));
    } else if (n == kOtherDeviceNumber) {
      wanted = OtherDeviceName();
    } else if (n >= 257 && n <= 511) {
      wanted = DriveLetterName(static_cast<long>(n));
    } else {
      return SAR_OK;  // no device can have this number
    }

    // Asked before any discovery loaded the token library: load it now
    // rather than report every device absent.
    if (!EnsureBound<&TokenApi::ListDevs>()) return SAR_OK;
    std::string list;
    uint32_t count;
    uint32_t status = FetchTokenDeviceList(&list, &count);
    if (status != 0) return Translate(status);
    // Only the whole name counts: a name sharing the first character with
    // the one built from the number is another device.
    for (std::string_view name : TokenDeviceNames(list.data(), list.size(), kTokenListBytes)) {
      if (name == wanted) {
        *pulDevState = DEV_PRESENT_STATE;
        break;
      }
    }
    return SAR_OK;
  });
}

}  // extern "C"
