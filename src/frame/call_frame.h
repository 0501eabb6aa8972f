// The pieces every exported call is made of: the cross-process lock guard,
// the token status translation, the size-query answer and the catch-all
// that keeps exceptions from crossing the C boundary.
#pragma once

#include <skf.h>

#include <cstring>
#include <new>
#include <string>

#include "frame/mutex_pair.h"
#include "frame/token_library.h"
#include "frame/token_status.h"

namespace skf {

// Holds a MutexPair for the duration of a call and releases it on every
// path. A lock that could not be taken holds nothing; the call goes on.
class CrossProcessLock {
 public:
  CrossProcessLock() = default;
  explicit CrossProcessLock(const std::string &name) { MutexPairAcquire(name.c_str(), &pair_); }
  CrossProcessLock(CrossProcessLock &&other) noexcept : pair_(other.pair_) { other.pair_ = nullptr; }
  CrossProcessLock &operator=(CrossProcessLock &&) = delete;
  ~CrossProcessLock() { MutexPairRelease(pair_); }
  bool held() const { return pair_ != nullptr; }

 private:
  MutexPair *pair_ = nullptr;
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
