// The pieces every exported call is made of: the cross-process lock guard,
// the token status translation, the size-query answer and the catch-all
// that keeps exceptions from crossing the C boundary.
//
// Each handle kind opens through one frame of its own layer: DeviceFrame
// (device/device_frame.h), AppFrame (store/app_frame.h) and ContainerFrame
// (store/containers.h). Every frame has the same steps: Lock(handle) takes
// the API lock of the handle's device, Resolve() reads the handle's record
// (SAR_INVALIDPARAMERR when it is not registered), Select() (application
// and container) selects the application on the token, and Open(handle) is
// all of them in that order, for exports whose checks all come before the
// lock. The frame keeps the lock until it goes out of scope.
#pragma once

#include <skf.h>

#include <cstring>
#include <new>
#include <string>

#include "frame/mutex_pair.h"
#include "frame/token_library.h"
#include "frame/token_status.h"

// An export's second name for the same function. On 32-bit Windows the
// symbol of a __stdcall function carries the bytes of its arguments
// ("Name@12"), and the alias keeps the attributes the compiler found for
// its target (every export catches what it calls: nothing is thrown).
#ifdef _WIN32
#define SKF_EXPORT_ALIAS(name, argument_bytes) __attribute__((nothrow, alias(#name "@" #argument_bytes)))
#else
#define SKF_EXPORT_ALIAS(name, argument_bytes) __attribute__((alias(#name)))
#endif

namespace skf {

// Holds a MutexPair for the duration of a call and releases it on every
// path. A lock that could not be taken holds nothing; the call goes on.
// The pair is held in the guard itself: taking a lock allocates nothing.
class CrossProcessLock {
 public:
  CrossProcessLock() = default;
  explicit CrossProcessLock(const std::string &name) {
    OpenedMutexPair opened;
    if (MutexPairOpen(name.c_str(), &opened) == 0) MutexPairLock(opened, &pair_);
  }
  explicit CrossProcessLock(const OpenedMutexPair &opened) { MutexPairLock(opened, &pair_); }
  CrossProcessLock(CrossProcessLock &&other) noexcept : pair_(other.pair_) { other.pair_ = MutexPair{}; }
  // Releases what this guard held and takes over the other's lock.
  CrossProcessLock &operator=(CrossProcessLock &&other) noexcept {
    if (this != &other) {
      MutexPairUnlock(&pair_);
      pair_ = other.pair_;
      other.pair_ = MutexPair{};
    }
    return *this;
  }
  ~CrossProcessLock() { MutexPairUnlock(&pair_); }
  bool held() const { return pair_.first != nullptr; }

 private:
  MutexPair pair_;
};

// What every handle frame holds once opened: the API lock of the handle's
// device and the token device id that the token calls take.
class FrameBase {
 public:
  bool locked() const { return lock_.held(); }
  uint32_t token_id() const { return token_id_; }

 protected:
  CrossProcessLock lock_;
  uint32_t token_id_ = 0;
};

// The API lock of a device by its token library name.
inline CrossProcessLock ApiLockForDeviceName(const std::string &device_name) {
  return CrossProcessLock(DeviceLockName(kApiLockPrefix, device_name.c_str()));
}
// The enumeration lock taken by device discovery.
inline CrossProcessLock EnumerationLock() { return CrossProcessLock(kEnumerationLockName); }

// Token status to SAR code.
inline uint32_t Translate(uint32_t token_status) { return TokenStatusToSar(token_status); }

// The size-query answer: a null buffer gets the needed size; a short
// buffer gets SAR_BUFFER_TOO_SMALL and the needed size; else the bytes.
inline ULONG AnswerWithSize(const void *data, ULONG needed, void *out, ULONG *out_len) {
  if (out == nullptr) {
    *out_len = needed;
    return SAR_OK;
  }
  if (*out_len < needed) {
    *out_len = needed;
    return SAR_BUFFER_TOO_SMALL;
  }
  if (needed) std::memcpy(out, data, needed);
  *out_len = needed;
  return SAR_OK;
}

// Runs an export's body; nothing is thrown across the ABI.
template <typename F>
ULONG ExportCall(F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return SAR_MEMORYERR;
  } catch (...) {
    return SAR_UNKNOWNERR;
  }
}

}  // namespace skf
