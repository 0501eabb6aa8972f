// SKF_Transmit (a raw command and its answer with the status word) and
// SKF_LockDev / SKF_UnlockDev (the device lock held across calls).
#include <skf.h>

#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "device/device_frame.h"
#include "device/device_registry.h"
#include "frame/call_frame.h"
#include "frame/mutex_pair.h"

namespace skf {
namespace {

constexpr ULONG kStatusWordBytes = 2;

// A number for the calling thread that no other thread of the process ever
// gets, unlike thread ids, which the platform hands out again once a thread
// has ended (a new thread must never pass for a dead holder).
uint64_t ThisThreadSerial() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t serial = next.fetch_add(1);
  return serial;
}

// Who holds each device lock record of this process, and how often that
// thread has locked it. The first SKF_LockDev takes the mutexes; nested
// ones by the same thread only count; the last SKF_UnlockDev lets go.
struct DeviceLockHolders {
  struct Holder {
    uint64_t owner = 0;
    unsigned depth = 0;
  };
  std::mutex lock;
  std::map<const MutexPair *, Holder> holders;
};

DeviceLockHolders &Holders() {
  static auto *holders = new DeviceLockHolders;
  return *holders;
}

// Counts one more nesting when the calling thread holds the record.
bool NestIfHeldByCaller(const MutexPair *pair) {
  DeviceLockHolders &h = Holders();
  std::lock_guard<std::mutex> guard(h.lock);
  auto it = h.holders.find(pair);
  if (it == h.holders.end() || it->second.owner != ThisThreadSerial()) return false;
  ++it->second.depth;
  return true;
}

void RecordHolder(const MutexPair *pair) {
  DeviceLockHolders &h = Holders();
  std::lock_guard<std::mutex> guard(h.lock);
  h.holders[pair] = {ThisThreadSerial(), 1};
}

enum class Unnest { kNotHolder, kStillHeld, kLastRelease };

Unnest UnnestByCaller(const MutexPair *pair) {
  DeviceLockHolders &h = Holders();
  std::lock_guard<std::mutex> guard(h.lock);
  auto it = h.holders.find(pair);
  if (it == h.holders.end() || it->second.owner != ThisThreadSerial()) return Unnest::kNotHolder;
  if (--it->second.depth > 0) return Unnest::kStillHeld;
  h.holders.erase(it);
  return Unnest::kLastRelease;
}

// A record still stored after its mutexes were acquired by the caller
// belongs to a thread that ended holding the lock (the acquisition
// recovered the abandoned mutexes). It is dropped without releasing: the
// mutexes it names are now the caller's.
void DropStaleRecord(MutexPair *stale) {
  {
    DeviceLockHolders &h = Holders();
    std::lock_guard<std::mutex> guard(h.lock);
    h.holders.erase(stale);
  }
  delete stale;
}

// Answer length plus the status word, without wrapping around.
ULONG WithStatusWord(uint32_t answer_len) {
  uint64_t n = uint64_t{answer_len} + kStatusWordBytes;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<ULONG>(n);
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (hDev == nullptr || pbCommand == nullptr || ulCommandLen == 0) return SAR_INVALIDPARAMERR;
    if (pbData == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = f.Resolve();
    if (rc != SAR_OK) return rc;
    // No room for the status word: the command is not sent, since its
    // effect would happen and its answer be lost.
    if (*pulDataLen < kStatusWordBytes) {
      *pulDataLen = kStatusWordBytes;
      return SAR_BUFFER_TOO_SMALL;
    }
    uint32_t answer_len = *pulDataLen - kStatusWordBytes;  // the last two bytes stay for the status word
    uint32_t sw = 0;
    uint32_t status = TokenCall<&TokenApi::Transmit>(f.token_id(), pbCommand, ulCommandLen, pbData, &answer_len, &sw);
    if (status != 0) {
      rc = Translate(status);
      if (rc == SAR_BUFFER_TOO_SMALL) *pulDataLen = WithStatusWord(answer_len);
      return rc;
    }
    if (uint64_t{*pulDataLen} < uint64_t{answer_len} + kStatusWordBytes) {
      *pulDataLen = WithStatusWord(answer_len);
      return SAR_BUFFER_TOO_SMALL;
    }
    // The status word is returned as data, whatever its value.
    pbData[answer_len] = static_cast<BYTE>(sw >> 8);
    pbData[answer_len + 1] = static_cast<BYTE>(sw);
    *pulDataLen = answer_len + kStatusWordBytes;
    return SAR_OK;
  });
}

// ulTimeOut is not used: the device lock is waited for without a time limit.
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  (void)ulTimeOut;
  return ExportCall([&]() -> ULONG {
    if (hDev == nullptr) return SAR_INVALIDPARAMERR;
    std::string name;
    uint32_t rc = DeviceName(hDev, &name);
    if (rc != SAR_OK) return rc;
    MutexPair *held = nullptr;
    if ((rc = DeviceGetLock(hDev, &held)) != SAR_OK) return rc;
    if (held != nullptr && NestIfHeldByCaller(held)) return SAR_OK;

    MutexPair *pair = nullptr;
    rc = MutexPairAcquire(DeviceLockName(kDeviceLockPrefix, name.c_str()).c_str(), &pair);
    if (rc != 0) return rc;  // the acquisition's code, possibly a platform error code
    // Only the thread holding the mutexes changes the stored record, so what
    // is stored now is either nothing or a dead holder's record.
    if (DeviceGetLock(hDev, &held) == SAR_OK && held != nullptr) DropStaleRecord(held);
    RecordHolder(pair);
    if ((rc = DeviceSetLock(hDev, pair)) != SAR_OK) {
      UnnestByCaller(pair);  // disconnected meanwhile: nothing may keep the lock
      MutexPairRelease(pair);
      return rc;
    }
    return SAR_OK;
  });
}

// Releases only on the thread that locked, and only with the last of its
// nested locks. Another thread's call, or a call with nothing locked,
// releases nothing and succeeds.
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
  return ExportCall([&]() -> ULONG {
    if (hDev == nullptr) return SAR_INVALIDPARAMERR;
    MutexPair *held = nullptr;
    uint32_t rc = DeviceGetLock(hDev, &held);
    if (rc != SAR_OK) return rc;
    if (held == nullptr || UnnestByCaller(held) != Unnest::kLastRelease) return SAR_OK;
    // Clear the record before letting go, so that a waiter who gets the
    // mutexes next finds no record of ours.
    DeviceSetLock(hDev, nullptr);
    MutexPairRelease(held);
    return SAR_OK;
  });
}

}  // extern "C"
