// The opening of an export on an HAPPLICATION (see frame/call_frame.h).
#pragma once

#include <skf.h>

#include <cstdint>
#include <string>

#include "frame/call_frame.h"

namespace skf {

class AppFrame : public FrameBase {
 public:
  // Takes the API lock of the application's device (the device name copied
  // when the application was opened); an unregistered handle takes none.
  void Lock(HAPPLICATION app);
  // Reads the application's device handle, token device, ids,
  // file-creation right and name; SAR_INVALIDPARAMERR when it is not registered.
  [[nodiscard]] uint32_t Resolve();
  // Selects the application on the token with its own PIN reference pair.
  [[nodiscard]] uint32_t Select() const;
  [[nodiscard]] uint32_t Open(HAPPLICATION app);

  HAPPLICATION handle() const { return app_; }
  DEVHANDLE device() const { return device_; }  // the device the application was opened through
  uint32_t app_id() const { return app_id_; }
  uint32_t pin_refs() const { return pin_refs_; }
  uint32_t file_right() const { return file_right_; }
  const std::string &name() const { return name_; }

 private:
  HAPPLICATION app_ = nullptr;
  DEVHANDLE device_ = nullptr;
  uint32_t app_id_ = 0;
  uint32_t pin_refs_ = 0;
  uint32_t file_right_ = 0;
  std::string name_;
};

}  // namespace skf
