// The device registry: one DeviceEntry per connected token device id; the
// DEVHANDLE is the entry's address.
#pragma once

#include <skf.h>

#include <cstdint>
#include <string>

#include "frame/call_frame.h"
#include "frame/mutex_pair.h"
#include "frame/registry.h"

namespace skf {

struct DeviceEntry {
  uint32_t token_id = 0;          // from ConnectDev; 0 after disconnection
  char name[33] = {};             // the name used to connect, NUL-terminated
  MutexPair *device_lock = nullptr;  // held by SKF_LockDev, or null
  OpenedMutexPair api_lock;          // the API lock of `name`, once opened
};

Registry<DeviceEntry> &DeviceRegistry();

// Each operation takes the registry lock for its own duration and gives
// SAR_INVALIDPARAMERR when the handle is not registered.
uint32_t DeviceAdd(uint32_t token_id, const std::string &name, DEVHANDLE *out);
uint32_t DeviceTokenId(DEVHANDLE device, uint32_t *out);
uint32_t DeviceName(DEVHANDLE device, std::string *out);
uint32_t DeviceRemove(DEVHANDLE device);
uint32_t DeviceSetLock(DEVHANDLE device, MutexPair *lock);
uint32_t DeviceGetLock(DEVHANDLE device, MutexPair **out);

// The API lock of a DEVHANDLE, by the device name it was connected with;
// holds nothing when the handle is not registered.
CrossProcessLock ApiLockDevice(DEVHANDLE device);

// What ApiLockDevice saw of the device as it took the lock: whether it was
// registered, its token device id, its API lock pair and the registry's
// count of unlinked devices then.
struct DeviceSeen {
  bool registered = false;
  uint32_t token_id = 0;
  uint64_t removals = 0;
  OpenedMutexPair api_lock;
};
CrossProcessLock ApiLockDevice(DEVHANDLE device, DeviceSeen *seen);
// What ApiLockDevice(device, seen) would see, without taking the lock.
void DeviceSeenNow(DEVHANDLE device, DeviceSeen *seen);
// The API lock of a device a session record saw earlier: while no device
// was unlinked since, the device is still registered and its pair is taken
// without a look-up; else as ApiLockDevice(device).
CrossProcessLock ApiLockDeviceAsSeen(DEVHANDLE device, const DeviceSeen &seen);
// DeviceTokenId once the lock is held: answered from what the lock saw
// while no device was unlinked since, else looked up again.
uint32_t DeviceTokenIdAfterLock(DEVHANDLE device, const DeviceSeen &seen, uint32_t *out);

}  // namespace skf
