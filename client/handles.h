// Owners of the handles an SKF library hands out. Each closes its handle
// quietly when it goes (the result of a close is of no use to anyone then),
// so a library that lacks the closing function never ends the process.
#pragma once

#include <utility>

#include "skf_library.h"

namespace skfclient {

template <auto CloseMember>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(const SkfLibrary &lib) : lib_(&lib) {}
  OwnedHandle(const SkfLibrary &lib, HANDLE adopted) : lib_(&lib), handle_(adopted) {}
  OwnedHandle(const OwnedHandle &) = delete;
  OwnedHandle &operator=(const OwnedHandle &) = delete;
  OwnedHandle(OwnedHandle &&other) noexcept
      : lib_(other.lib_), handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle &operator=(OwnedHandle &&other) noexcept {
    if (this != &other) {
      Reset();
      lib_ = other.lib_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~OwnedHandle() { Reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Where an opening function writes the handle; the one held is closed first.
  HANDLE *out() {
    Reset();
    return &handle_;
  }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void Reset() {
    if (handle_ != nullptr && lib_ != nullptr) lib_->Call<CloseMember>(handle_);
    handle_ = nullptr;
  }

 private:
  const SkfLibrary *lib_ = nullptr;
  HANDLE handle_ = nullptr;
};

using DeviceHandle = OwnedHandle<&SkfApi::SKF_DisConnectDev>;
using ApplicationHandle = OwnedHandle<&SkfApi::SKF_CloseApplication>;
using ContainerHandle = OwnedHandle<&SkfApi::SKF_CloseContainer>;
using SessionHandle = OwnedHandle<&SkfApi::SKF_CloseHandle>;  // keys, hashes, MACs, agreements

}  // namespace skfclient
