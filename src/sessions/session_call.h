// The steps every call on an open session (hash, session key, MAC) shares:
// find the session and hold it for the whole call (so a close on another
// thread, which takes no API lock, cannot free it), take its device's API
// lock, check that the session is still registered (found again only when a
// record of its kind was unlinked meanwhile), and run the work under the
// session's own mutex.
#pragma once

#include <skf.h>

#include <mutex>

#include "device/device_registry.h"
#include "frame/call_frame.h"
#include "frame/registry.h"

namespace skf {

// Entry needs a `device` (DEVHANDLE), its `device_seen` (DeviceSeen) and a
// `use` (a mutex). A handle that is not registered, before or after the
// lock was taken, gives not_registered.
template <typename Entry, typename Work>
ULONG WithSessionEntry(const Registry<Entry> &registry, const void *handle, ULONG not_registered, Work &&work) {
  uint64_t removals = 0;
  DEVHANDLE device = nullptr;
  DeviceSeen seen;
  auto entry = registry.Find(handle, &removals, [&](const Entry &e) {
    device = e.device;
    seen = e.device_seen;
  });
  if (!entry) return not_registered;
  CrossProcessLock lock = ApiLockDeviceAsSeen(device, seen);
  if (!registry.NothingRemovedSince(removals) && !(entry = registry.Find(handle))) return not_registered;
  std::lock_guard use(entry->use);
  return work(*entry);
}

}  // namespace skf
