// The opening of an export on a DEVHANDLE (see frame/call_frame.h).
#pragma once

#include <skf.h>

#include <cstdint>
#include <string>

#include "frame/call_frame.h"

namespace skf {

class DeviceFrame : public FrameBase {
 public:
  // Takes the API lock of the device; an unregistered handle takes none
  // (its failure is reported by Resolve).
  void Lock(DEVHANDLE device);
  // Reads the token device id and the name of the locked device;
  // SAR_INVALIDPARAMERR when it is not registered.
  [[nodiscard]] uint32_t Resolve();
  [[nodiscard]] uint32_t Open(DEVHANDLE device) {
    Lock(device);
    return Resolve();
  }

  const std::string &name() const { return name_; }

 private:
  DEVHANDLE device_ = nullptr;
  std::string name_;
};

}  // namespace skf
