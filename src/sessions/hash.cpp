// SKF_DigestInit, SKF_Digest, SKF_DigestUpdate and SKF_DigestFinal. The
// token is never involved: the device handle only ties a session to the API
// lock under which every call on it runs.
#include "sessions/hash.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "device/device_registry.h"
#include "engines/sm2.h"
#include "frame/bytes.h"
#include "engines/wipe.h"
#include "frame/call_frame.h"
#include "sessions/session_call.h"

namespace skf {
namespace {

struct HashAlgorithm {
  uint32_t id;
  uint32_t digest_len;
  const EVP_MD *(*evp_md)();  // null for SM3, which the module computes itself
};

constexpr HashAlgorithm kHashAlgorithms[] = {
    {SGD_SM3, kSm3DigestLen, nullptr},
    {SGD_SHA1, 20, EVP_sha1},
    {SGD_SHA256, 32, EVP_sha256},
};

const HashAlgorithm *FindHashAlgorithm(uint32_t id) {
  for (const HashAlgorithm &a : kHashAlgorithms) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// A registered session of a supported algorithm, or null.
Registry<HashEntry>::Ptr CheckedSession(HANDLE hash) {
  auto entry = HashRegistry().Find(hash);
  return entry && FindHashAlgorithm(entry->algorithm) ? entry : nullptr;
}

// Clears the last digest and starts the engine on an empty message.
uint32_t ResetSession(HashEntry &e) {
  SecureWipe(e.digest, sizeof e.digest);
  e.digest_len = 0;
  const HashAlgorithm *alg = FindHashAlgorithm(e.algorithm);
  if (alg->evp_md == nullptr) {
    std::memset(&e.sm3, 0, sizeof e.sm3);
    Sm3Init(&e.sm3);
    return SAR_OK;
  }
  return EVP_DigestInit_ex(e.evp, alg->evp_md(), nullptr) == 1 ? SAR_OK : SAR_FAIL;
}

// Absorbs data. OpenSSL refuses data after its digest was finished; that
// gives SAR_FAIL.
uint32_t AbsorbData(HashEntry &e, const uint8_t *data, size_t len) {
  if (e.evp == nullptr) {
    Sm3Update(&e.sm3, data, static_cast<ULONG>(len));
    return SAR_OK;
  }
  return EVP_DigestUpdate(e.evp, data, len) == 1 ? SAR_OK : SAR_FAIL;
}

// Finishes into the entry's digest field.
uint32_t FinishDigest(HashEntry &e) {
  const HashAlgorithm *alg = FindHashAlgorithm(e.algorithm);
  if (e.evp == nullptr) {
    Sm3Final(&e.sm3, e.digest);
  } else if (EVP_DigestFinal_ex(e.evp, e.digest, nullptr) != 1) {
    return SAR_FAIL;
  }
  e.digest_len = alg->digest_len;
  return SAR_OK;
}

// Absorbs data and finishes into the entry's digest field, as AbsorbData
// then FinishDigest do; SM3 does both in one engine call, which on a short
// message saves a pass over the engine's work area.
uint32_t AbsorbAndFinish(HashEntry &e, const uint8_t *data, size_t len) {
  if (e.evp != nullptr) {
    uint32_t rc = AbsorbData(e, data, len);
    return rc == SAR_OK ? FinishDigest(e) : rc;
  }
  Sm3UpdateFinal(&e.sm3, data, static_cast<ULONG>(len), e.digest);
  e.digest_len = kSm3DigestLen;
  return SAR_OK;
}

// The size rule: true when the caller only gets the needed length (a null
// buffer, or one too small), with the answer in *rc; the session is left
// as it is.
bool AnswersSizeOnly(const HashEntry &e, BYTE *out, ULONG *out_len, ULONG *rc) {
  ULONG needed = FindHashAlgorithm(e.algorithm)->digest_len;
  if (out != nullptr && *out_len >= needed) return false;
  *rc = AnswerWithSize(e.digest, needed, out, out_len);  // copies nothing on these two paths
  return true;
}

// Finishes the digest and hands it to the caller, whose buffer has room.
uint32_t ProduceDigest(HashEntry &e, BYTE *out, ULONG *out_len) {
  uint32_t rc = FinishDigest(e);
  return rc == SAR_OK ? AnswerWithSize(e.digest, e.digest_len, out, out_len) : rc;
}

// Every call on an open session: see WithSessionEntry.
template <typename Work>
ULONG WithSession(HANDLE hash, Work &&work) {
  return WithSessionEntry(HashRegistry(), hash, SAR_INVALIDPARAMERR, std::forward<Work>(work));
}

// Closed SM3 sessions kept, wiped, for the next SKF_DigestInit: a caller
// that opens and closes a session for every short message then allocates
// no record. Only records no call still uses are kept, and only a few. Each
// thread keeps its own, so keeping and taking one takes no lock.
using SpareSessions = std::vector<Registry<HashEntry>::Ptr>;
constexpr size_t kMaxSpareSessions = 8;

#ifdef _WIN32
// mingw's thread runtime may free a thread_local's storage before running
// its destructor, so on Windows one list serves the process, under a mutex.
struct SharedSpares {
  std::mutex lock;
  SpareSessions records;
};
SharedSpares &Spares() {
  static auto *spares = new SharedSpares;  // outlives module end, as the registry does
  return *spares;
}

template <typename F>
auto WithSpares(F &&f) {
  std::lock_guard<std::mutex> guard(Spares().lock);
  return f(Spares().records);
}
#else
thread_local SpareSessions t_spares;  // freed, and wiped, when the thread ends

template <typename F>
auto WithSpares(F &&f) {
  return f(t_spares);
}
#endif

void KeepSpare(Registry<HashEntry>::Ptr record) {
  if (record.use_count() != 1 || record->evp != nullptr) return;  // in use, or not SM3
  // The mutex orders this after the last call's work on the record.
  std::lock_guard use(record->use);
  SecureWipe(&record->sm3, sizeof record->sm3);
  SecureWipe(record->digest, sizeof record->digest);
  record->digest_len = 0;
  record->device = nullptr;
  record->device_seen = DeviceSeen{};
  WithSpares([&](SpareSessions &spares) {
    if (spares.size() < kMaxSpareSessions) spares.push_back(std::move(record));
  });
}

Registry<HashEntry>::Ptr NewSession(const HashAlgorithm &alg) {
  Registry<HashEntry>::Ptr spare;
  if (alg.evp_md == nullptr) {
    WithSpares([&](SpareSessions &spares) {
      if (spares.empty()) return;
      spare = std::move(spares.back());
      spares.pop_back();
    });
  }
  if (spare) return spare;
  return std::make_shared<HashEntry>();
}

// Reuses the live session named by `existing` when it has this algorithm,
// closes it (and fails) when it has another, else makes a new one (*fresh),
// which the caller registers once it has started: until then no other call
// can reach it.
uint32_t ObtainSession(DEVHANDLE device, const DeviceSeen &seen, uint32_t alg_id, HANDLE existing,
                       Registry<HashEntry>::Ptr *out, bool *fresh) {
  *fresh = false;
  if (auto live = CheckedSession(existing)) {
    if (live->algorithm != alg_id) {
      HashEntryRemove(live.get());
      return SAR_INVALIDPARAMERR;
    }
    *out = std::move(live);
    return SAR_OK;
  }
  const HashAlgorithm *alg = FindHashAlgorithm(alg_id);
  if (alg == nullptr) return SAR_INVALIDPARAMERR;
  auto entry = NewSession(*alg);
  entry->device = device;
  entry->device_seen = seen;
  entry->algorithm = alg_id;
  if (alg->evp_md != nullptr && (entry->evp = EVP_MD_CTX_new()) == nullptr) return SAR_MEMORYERR;
  *out = std::move(entry);
  *fresh = true;
  return SAR_OK;
}

// Absorbs Z, the signer-identity value of the public key and identity, so
// that the session yields e = SM3(Z || message).
uint32_t AbsorbIdentity(HashEntry &e, const ECCPUBLICKEYBLOB &key, const uint8_t *id, ULONG id_len) {
  size_t n = key.BitLen / 8;
  if (n > kSm2CoordLen) return SAR_INVALIDPARAMERR;
  std::array<uint8_t, 1 + 2 * kSm2CoordLen> point{};
  ByteWriter w(point.data(), point.size());
  w.U8(0x04);
  w.Bytes(RightAlignedValue(key.XCoordinate, sizeof key.XCoordinate, n), n);
  w.Bytes(RightAlignedValue(key.YCoordinate, sizeof key.YCoordinate, n), n);
  uint8_t z[kSm3DigestLen];
  uint32_t rc = Sm2Call([&] { return Sm2ComputeZ(id, id_len, point.data(), static_cast<ULONG>(w.written()), z); });
  return rc == SAR_OK ? AbsorbData(e, z, sizeof z) : rc;
}

}  // namespace

HashEntry::~HashEntry() {
  EVP_MD_CTX_free(evp);
  SecureWipe(&sm3, sizeof sm3);
  SecureWipe(digest, sizeof digest);
}

Registry<HashEntry> &HashRegistry() {
  static auto *registry = new Registry<HashEntry>;  // records outlive module end, as abandoned
  return *registry;
}

uint32_t HashEntryRemove(HANDLE hash) {
  Registry<HashEntry>::Ptr removed;
  uint32_t rc = HashRegistry().RemoveReportingInto(hash, SAR_UNKNOWNERR, SAR_INVALIDPARAMERR, &removed);
  if (rc == 0) KeepSpare(std::move(removed));
  return rc;
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                            ULONG ulIDLen, HANDLE *phHash) {
  return ExportCall([&]() -> ULONG {
    if (hDev == nullptr) return SAR_INVALIDPARAMERR;
    DeviceSeen seen;
    CrossProcessLock lock = ApiLockDevice(hDev, &seen);
    uint32_t token_id;
    if (uint32_t rc = DeviceTokenIdAfterLock(hDev, seen, &token_id); rc != SAR_OK) return rc;
    bool with_identity = ulAlgID == SGD_SM3 && ulIDLen != 0;
    if (phHash == nullptr || (with_identity && (pPubKey == nullptr || pucID == nullptr))) {
      return SAR_INVALIDPARAMERR;
    }
    Registry<HashEntry>::Ptr entry;
    bool fresh = false;
    if (uint32_t rc = ObtainSession(hDev, seen, ulAlgID, *phHash, &entry, &fresh); rc != SAR_OK) return rc;
    auto start = [&] {
      uint32_t rc = ResetSession(*entry);
      return rc == SAR_OK && with_identity ? AbsorbIdentity(*entry, *pPubKey, pucID, ulIDLen) : rc;
    };
    if (fresh) {
      if (uint32_t rc = start(); rc != SAR_OK) return rc;  // never registered: freed here
      *phHash = HashRegistry().Insert(std::move(entry));
      return SAR_OK;
    }
    uint32_t rc;
    {
      std::lock_guard use(entry->use);
      rc = start();
    }
    if (rc != SAR_OK) {
      HashEntryRemove(entry.get());  // a session that could not be started is closed
      return rc;
    }
    *phHash = entry.get();
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen) {
  return ExportCall([&]() -> ULONG {
    if (hHash == nullptr || pbData == nullptr || ulDataLen == 0 || pulHashLen == nullptr) {
      return SAR_INVALIDPARAMERR;
    }
    return WithSession(hHash, [&](HashEntry &e) -> ULONG {
      ULONG rc;
      if (AnswersSizeOnly(e, pbHashData, pulHashLen, &rc)) return rc;
      rc = AbsorbAndFinish(e, pbData, ulDataLen);
      return rc == SAR_OK ? AnswerWithSize(e.digest, e.digest_len, pbHashData, pulHashLen) : rc;
    });
  });
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen) {
  return ExportCall([&]() -> ULONG {
    if (hHash == nullptr || pbData == nullptr || ulDataLen == 0) return SAR_INVALIDPARAMERR;
    return WithSession(hHash, [&](HashEntry &e) -> ULONG { return AbsorbData(e, pbData, ulDataLen); });
  });
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen) {
  return ExportCall([&]() -> ULONG {
    if (hHash == nullptr || pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithSession(hHash, [&](HashEntry &e) -> ULONG {
      ULONG rc;
      if (AnswersSizeOnly(e, pHashData, pulHashLen, &rc)) return rc;
      return ProduceDigest(e, pHashData, pulHashLen);
    });
  });
}

}  // extern "C"
