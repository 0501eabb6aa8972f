// Hash sessions: the HashEntry records behind hash HANDLEs. SM3 runs in the
// module's own engine, SHA-1 and SHA-256 through OpenSSL's digest interface.
#pragma once

#include <openssl/types.h>
#include <skf.h>

#include <cstdint>
#include <mutex>

#include "device/device_registry.h"
#include "engines/sm3.h"
#include "frame/registry.h"

namespace skf {

inline constexpr size_t kHashDigestField = 64;

struct HashEntry {
  DEVHANDLE device = nullptr;  // its API lock is taken by every call on the session
  DeviceSeen device_seen;      // the device as the set-up saw it (ApiLockDeviceAsSeen)
  uint32_t algorithm = 0;      // SGD_SM3, SGD_SHA1 or SGD_SHA256
  uint8_t digest[kHashDigestField] = {};
  uint32_t digest_len = 0;     // 0 until a digest is produced
  Sm3Context sm3 = {};         // engine state of an SM3 session
  EVP_MD_CTX *evp = nullptr;   // engine state of a SHA-1 or SHA-256 session

  // Serialises use of the engine state: a session is used under its
  // device's API lock, but a device that is no longer connected gives no
  // lock, and a close takes none.
  FastMutex use;

  HashEntry() = default;
  HashEntry(const HashEntry &) = delete;
  HashEntry &operator=(const HashEntry &) = delete;
  ~HashEntry();  // frees the engine state and wipes what was hashed
};

// A closed session's record lives on until the last call using it returns.
Registry<HashEntry> &HashRegistry();

// Unlinks a hash session: 0, SAR_UNKNOWNERR when no hash session exists,
// SAR_INVALIDPARAMERR when the handle is not a hash session.
uint32_t HashEntryRemove(HANDLE hash);

}  // namespace skf
