// One connection per device for a whole process. An SKF library hands out
// the same DEVHANDLE to every SKF_ConnectDev of a device in a process and
// does not count them, so a client that connects a second time and
// disconnects ends the first connection too. Bridges, which share their
// host's process with other users of the device, connect through this
// table instead: each device is connected once and disconnected only when
// the table lets go of it and no user holds it any more.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "handles.h"

namespace skfclient {

class SharedConnections {
 public:
  explicit SharedConnections(const SkfLibrary &lib) : lib_(lib) {}

  // The connection of a listed device, made on first use; null with the
  // SAR code of SKF_ConnectDev when it cannot be made.
  std::shared_ptr<DeviceHandle> Connect(const std::string &listed, ULONG *sar);
  // Lets go of a device's connection (gone, or reported removed): it closes
  // when its last user lets go, and the next Connect makes a new one.
  void Forget(const std::string &listed);
  // Lets go of every device not in present.
  template <typename Names>
  void KeepOnly(const Names &present) {
    std::lock_guard<std::mutex> guard(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      bool keep = false;
      for (const std::string &name : present) keep = keep || name == it->first;
      it = keep ? std::next(it) : connections_.erase(it);
    }
  }

 private:
  const SkfLibrary &lib_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DeviceHandle>> connections_;
};

}  // namespace skfclient
