#include "device/device_registry.h"

#include "device/device_frame.h"

#include <atomic>
#include <cstring>

#include "frame/call_frame.h"

namespace skf {

Registry<DeviceEntry> &DeviceRegistry() {
  static auto *registry = new Registry<DeviceEntry>;  // records outlive module end, as abandoned
  return *registry;
}

namespace {
// Counts the devices given a new name (a second connection of a connected
// device), whose API lock pair then changes. Written under the registry lock.
std::atomic<uint64_t> g_renames{0};

// What the calling thread last saw of a device as it took the device's API
// lock. The next call on the same device finds its pair there without the
// registry lock, while no device was unlinked or renamed since.
struct LastSeenDevice {
  DEVHANDLE device = nullptr;
  DeviceSeen seen;
  uint64_t renames = 0;
};
thread_local LastSeenDevice t_last_seen;

bool SeenLastAndUnchanged(DEVHANDLE device) {
  const LastSeenDevice &last = t_last_seen;
  return device != nullptr && last.device == device && DeviceRegistry().NothingRemovedSince(last.seen.removals) &&
         g_renames.load(std::memory_order_acquire) == last.renames;
}

void CopyName(DeviceEntry &entry, const std::string &name) {
  // Clearing first removes the tail of a longer earlier name; at most 32 characters are copied, so
  // the last byte stays NUL.
  std::memset(entry.name, 0, sizeof entry.name);
  std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof entry.name - 1));
}
}  // namespace

uint32_t DeviceAdd(uint32_t token_id, const std::string &name, DEVHANDLE *out) {
  auto record = std::make_shared<DeviceEntry>();
  Registry<DeviceEntry> &registry = DeviceRegistry();
  auto existing = registry.FindIf([token_id](const DeviceEntry &e) { return e.token_id == token_id; });
  if (existing) {
    registry.Visit(existing.get(), [&](DeviceEntry &e) {
      CopyName(e, name);
      e.api_lock = OpenedMutexPair{};  // opened again under the new name
      g_renames.fetch_add(1, std::memory_order_release);
    });
    *out = existing.get();
    return SAR_OK;
  }
  record->token_id = token_id;
  CopyName(*record, name);
  *out = registry.Insert(std::move(record));
  return SAR_OK;
}

uint32_t DeviceTokenId(DEVHANDLE device, uint32_t *out) {
  return DeviceRegistry().Visit(device, [&](DeviceEntry &e) { *out = e.token_id; }) ? SAR_OK : SAR_INVALIDPARAMERR;
}

uint32_t DeviceName(DEVHANDLE device, std::string *out) {
  return DeviceRegistry().Visit(device, [&](DeviceEntry &e) { *out = e.name; }) ? SAR_OK : SAR_INVALIDPARAMERR;
}

uint32_t DeviceRemove(DEVHANDLE device) {
  auto removed = DeviceRegistry().RemoveWith(device, [](DeviceEntry &e) {
    // An id of 0 has nothing to disconnect. The token's answer is ignored and does not change the
    // return value.
    if (e.token_id != 0) TokenCall<&TokenApi::DisconnectDev>(e.token_id);
    e.token_id = 0;
  });
  return removed ? SAR_OK : SAR_INVALIDPARAMERR;
}

uint32_t DeviceSetLock(DEVHANDLE device, MutexPair *lock) {
  return DeviceRegistry().Visit(device, [&](DeviceEntry &e) { e.device_lock = lock; }) ? SAR_OK
                                                                                       : SAR_INVALIDPARAMERR;
}

uint32_t DeviceGetLock(DEVHANDLE device, MutexPair **out) {
  return DeviceRegistry().Visit(device, [&](DeviceEntry &e) { *out = e.device_lock; }) ? SAR_OK
                                                                                       : SAR_INVALIDPARAMERR;
}

CrossProcessLock ApiLockDevice(DEVHANDLE device) {
  DeviceSeen seen;
  return ApiLockDevice(device, &seen);
}

// The pair is opened on the first call on a device and kept in its record,
// so later calls neither copy the name nor look the pair up by it.
CrossProcessLock ApiLockDevice(DEVHANDLE device, DeviceSeen *seen) {
  if (SeenLastAndUnchanged(device)) {
    *seen = t_last_seen.seen;
    return CrossProcessLock(seen->api_lock);
  }
  // Read before the look-up: a rename during it makes the next call look again.
  const uint64_t renames = g_renames.load(std::memory_order_acquire);
  char name[sizeof DeviceEntry::name] = {};
  seen->registered = DeviceRegistry().Visit(
      device,
      [&](DeviceEntry &e) {
        seen->api_lock = e.api_lock;
        seen->token_id = e.token_id;
        if (seen->api_lock.first == nullptr) std::memcpy(name, e.name, sizeof name);
      },
      &seen->removals);
  if (!seen->registered) return CrossProcessLock();
  if (seen->api_lock.first == nullptr) {
    OpenedMutexPair pair;
    if (MutexPairOpen(DeviceLockName(kApiLockPrefix, name).c_str(), &pair) != 0) return CrossProcessLock();
    DeviceRegistry().Visit(device, [&](DeviceEntry &e) {
      if (std::memcmp(e.name, name, sizeof name) == 0) e.api_lock = pair;
    });
    seen->api_lock = pair;
  }
  t_last_seen = LastSeenDevice{device, *seen, renames};
  return CrossProcessLock(seen->api_lock);
}

void DeviceSeenNow(DEVHANDLE device, DeviceSeen *seen) {
  seen->registered = DeviceRegistry().Visit(
      device,
      [&](DeviceEntry &e) {
        seen->api_lock = e.api_lock;
        seen->token_id = e.token_id;
      },
      &seen->removals);
}

CrossProcessLock ApiLockDeviceAsSeen(DEVHANDLE device, const DeviceSeen &seen) {
  if (seen.registered && seen.api_lock.first != nullptr && DeviceRegistry().NothingRemovedSince(seen.removals)) {
    return CrossProcessLock(seen.api_lock);
  }
  return ApiLockDevice(device);
}

uint32_t DeviceTokenIdAfterLock(DEVHANDLE device, const DeviceSeen &seen, uint32_t *out) {
  if (!seen.registered || !DeviceRegistry().NothingRemovedSince(seen.removals)) return DeviceTokenId(device, out);
  *out = seen.token_id;
  return SAR_OK;
}

void DeviceFrame::Lock(DEVHANDLE device) {
  device_ = device;
  lock_ = ApiLockDevice(device);
}

uint32_t DeviceFrame::Resolve() {
  // Looked up again because the device may have been removed while Lock waited.
  bool found = DeviceRegistry().Visit(device_, [&](const DeviceEntry &e) {
    token_id_ = e.token_id;
    name_ = e.name;
  });
  return found ? SAR_OK : SAR_INVALIDPARAMERR;
}

}  // namespace skf
