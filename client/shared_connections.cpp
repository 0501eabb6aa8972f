#include "shared_connections.h"

namespace skfclient {

std::shared_ptr<DeviceHandle> SharedConnections::Connect(const std::string &listed, ULONG *sar) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = connections_.find(listed);
  if (it != connections_.end()) {
    *sar = SAR_OK;
    return it->second;
  }
  auto handle = std::make_shared<DeviceHandle>(lib_);
  *sar = SKF_CLIENT_CALL(lib_, SKF_ConnectDev, const_cast<LPSTR>(listed.c_str()), handle->out());
  if (*sar != SAR_OK) return nullptr;
  connections_[listed] = handle;
  return handle;
}

void SharedConnections::Forget(const std::string &listed) {
  std::shared_ptr<DeviceHandle> gone;  // closed, if last, after the lock is left
  std::lock_guard<std::mutex> guard(mu_);
  auto it = connections_.find(listed);
  if (it == connections_.end()) return;
  gone = std::move(it->second);
  connections_.erase(it);
}

}  // namespace skfclient
