// SKF_RSAExportSessionKey, SKF_ECCExportSessionKey and SKF_ImportSessionKey:
// a session key moved between parties under an asymmetric key. An export
// draws a fresh key from the token's generator, wraps it under the
// caller's public key on the host and opens it here; an import has the
// token unwrap a key with the container's encryption private key and
// opens what came out.
#include <openssl/crypto.h>
#include <skf.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "asym/ecc_external.h"
#include "asym/rsa_external.h"
#include "frame/blobs.h"
#include "frame/call_frame.h"
#include "sessions/keys.h"
#include "store/containers.h"

namespace skf {
namespace {

constexpr uint32_t kRsaMaxBits = 2048;
constexpr uint32_t kEccMaxBits = 512;
constexpr uint32_t kUnwrapRoom = 256;
constexpr uint32_t kRsaDecryptPkcs1 = 1;
// The shortest SM2 wrapping read: the 164-byte blob header and one byte of C2.
constexpr size_t kEccWrapMin = kEccCipherBlobHeader + 1;

// The length of a generated key: 32 bytes for AES-256, 24 for triple DES,
// 16 for the others.
uint32_t SessionKeyLength(uint32_t alg_id) {
  switch (alg_id) {
    case SGD_AES256_ECB:
    case SGD_AES256_CBC:
      return 32;
    case SGD_3DES_ECB:
    case SGD_3DES_CBC:
      return 24;
    default:
      return 16;
  }
}

// AES-256 and triple DES keys take the whole unwrapped key; the others its
// first 16 bytes.
bool KeepsWholeUnwrappedKey(uint32_t alg_id) { return SessionKeyLength(alg_id) != 16; }

// A session key drawn from the token's generator; wiped when it goes.
class FreshKey {
 public:
  FreshKey() = default;
  FreshKey(const FreshKey &) = delete;
  FreshKey &operator=(const FreshKey &) = delete;
  ~FreshKey() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

  uint32_t Draw(uint32_t token_id, uint32_t len) {
    len_ = len;
    return Translate(TokenCall<&TokenApi::GenRandom>(token_id, bytes_, len_));
  }
  const uint8_t *data() const { return bytes_; }
  uint32_t size() const { return len_; }

 private:
  uint8_t bytes_[kMaxSessionKeyLen] = {};
  uint32_t len_ = 0;
};

// The steps both exports share: the container's device locked and its
// entries read, the algorithm looked up, and a fresh key of its length
// drawn. wrap(key) then wraps it for the caller; the key is opened only
// when that succeeded.
template <typename Wrap>
uint32_t ExportSessionKey(HCONTAINER container, uint32_t alg_id, HANDLE *out, Wrap &&wrap) {
  ContainerFrame f;
  uint32_t rv = f.Lock(container);
  if (rv == SAR_OK) rv = f.Resolve();
  if (rv != SAR_OK) return rv;
  SymAlgorithm alg;
  rv = SymAlgLookup(alg_id, &alg);
  if (rv != SAR_OK) return rv;
  FreshKey key;
  rv = key.Draw(f.token_id(), SessionKeyLength(alg_id));
  if (rv == SAR_OK) rv = wrap(key);
  if (rv != SAR_OK) return rv;
  return ImportPlainSessionKey(key.data(), key.size(), alg.code, f.app().device(), f.token_id(), alg.mode, out);
}

// The container's encryption private key and whether it is an SM2 key, from
// its record in the container directory.
struct UnwrappingKey {
  uint32_t private_id = 0;
  bool sm2 = false;
};
uint32_t FindUnwrappingKey(const ContainerFrame &f, UnwrappingKey *out) {
  ContainerListingEntry entry;
  uint32_t rv = f.ReadOwnRecord(SAR_CERTNOTFOUNTERR, &entry);
  if (rv != SAR_OK) return rv;
  out->private_id = entry.record.KeyId(KeySlot::kEncPrivate);
  out->sm2 = entry.record.key_type == kKeyTypeSm2;
  return out->private_id == 0 ? SAR_CERTNOTFOUNTERR : SAR_OK;
}

// The SM2 ciphertext string of wrapped data that must be an ECCCIPHERBLOB:
// at least 165 bytes, and a CipherLen that the data holds and the token
// takes in one call. Nothing past the caller's ulWrapedLen bytes is read.
uint32_t EccWrappingToSm2(const uint8_t *wrapped, uint32_t wrapped_len, std::vector<uint8_t> *out) {
  if (wrapped_len < kEccWrapMin) return SAR_INVALIDPARAMERR;
  return EccCipherBlobToSm2ForToken(wrapped, wrapped_len, out) ? SAR_OK : SAR_INVALIDPARAMERR;
}

// The token's unwrapping into a 256-byte buffer; an answer that claims
// more than the buffer is SAR_FAIL.
uint32_t Unwrap(const ContainerFrame &f, const UnwrappingKey &key, const std::vector<uint8_t> &sm2,
                const uint8_t *wrapped, uint32_t wrapped_len, uint8_t (&plain)[kUnwrapRoom], uint32_t *plain_len) {
  *plain_len = kUnwrapRoom;
  uint32_t status =
      key.sm2 ? TokenCall<&TokenApi::SM2Decrypt>(f.token_id(), key.private_id, sm2.data(),
                                                 static_cast<uint32_t>(sm2.size()), plain, plain_len)
              : TokenCall<&TokenApi::RSADecrypt>(f.token_id(), key.private_id, kRsaDecryptPkcs1, wrapped, wrapped_len,
                                                 plain, plain_len, 0u, 0u);
  if (status != TK_OK) return Translate(status);
  return *plain_len <= kUnwrapRoom ? SAR_OK : SAR_FAIL;
}

// The session key's length from the unwrapped key: all of it for AES-256
// and triple DES, at most its first 16 bytes for the others. A key shorter
// than its cipher takes is refused, and no byte of a session key comes
// from anywhere but the unwrapping.
uint32_t UnwrappedKeyLength(uint32_t alg_id, const SymAlgorithm &alg, uint32_t plain_len, uint32_t *key_len) {
  if (plain_len < SymCipherOf(alg.code).key_len) return SAR_INVALIDPARAMERR;
  *key_len = KeepsWholeUnwrappedKey(alg_id) ? plain_len : std::min(plain_len, SessionKeyLength(alg_id));
  return SAR_OK;
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                     ULONG *pulDataLen, HANDLE *phSessionKey) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pPubKey == nullptr || pulDataLen == nullptr || phSessionKey == nullptr ||
        pPubKey->BitLen > kRsaMaxBits || pPubKey->BitLen % 8 != 0) {
      return SAR_INVALIDPARAMERR;
    }
    // The size is known from the blob: a size query costs nothing else.
    const ULONG modulus_len = pPubKey->BitLen / 8;
    if (pbData == nullptr || *pulDataLen < modulus_len) {
      ULONG rv = pbData == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
      *pulDataLen = modulus_len;
      return rv;
    }
    *pulDataLen = modulus_len;
    HANDLE key = nullptr;
    uint32_t rv = ExportSessionKey(hContainer, ulAlgId, &key, [&](const FreshKey &k) -> uint32_t {
      uint8_t wrapped[kRsaMaxModulusLen] = {};
      uint32_t wrapped_len = 0;
      uint32_t wrap_rv = RsaPublicKeyOperation(*pPubKey, RsaPadding::kPkcs1, k.data(), k.size(), wrapped,
                                               sizeof wrapped, &wrapped_len);
      if (wrap_rv != SAR_OK) return wrap_rv;
      std::memcpy(pbData, wrapped, wrapped_len);
      *pulDataLen = wrapped_len;
      return SAR_OK;
    });
    if (rv == SAR_OK) *phSessionKey = key;
    return rv;
  });
}

ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                                     PECCCIPHERBLOB pData, HANDLE *phSessionKey) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr ||
        pPubKey->BitLen > kEccMaxBits) {
      return SAR_INVALIDPARAMERR;
    }
    // No container key is involved: the container chooses the device and
    // the application under which the key is opened.
    HANDLE key = nullptr;
    uint32_t rv = ExportSessionKey(hContainer, ulAlgId, &key, [&](const FreshKey &k) {
      return EccEncryptToBlob(*pPubKey, k.data(), k.size(), pData);
    });
    if (rv == SAR_OK) *phSessionKey = key;
    return rv;
  });
}

ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE *phKey) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pbWrapedData == nullptr || phKey == nullptr || ulWrapedLen == 0) {
      return SAR_INVALIDPARAMERR;
    }
    ContainerFrame f;
    uint32_t rv = f.Open(hContainer);
    if (rv != SAR_OK) return rv;
    UnwrappingKey unwrapping;
    rv = FindUnwrappingKey(f, &unwrapping);
    if (rv != SAR_OK) return rv;
    std::vector<uint8_t> sm2;
    if (unwrapping.sm2) {
      rv = EccWrappingToSm2(pbWrapedData, ulWrapedLen, &sm2);
      if (rv != SAR_OK) return rv;
    }
    SymAlgorithm alg;
    rv = SymAlgLookup(ulAlgId, &alg);
    if (rv != SAR_OK) return rv;
    uint8_t plain[kUnwrapRoom] = {};
    uint32_t plain_len = 0;
    uint32_t key_len = 0;
    rv = Unwrap(f, unwrapping, sm2, pbWrapedData, ulWrapedLen, plain, &plain_len);
    if (rv == SAR_OK) rv = UnwrappedKeyLength(ulAlgId, alg, plain_len, &key_len);
    HANDLE key = nullptr;
    if (rv == SAR_OK) rv = ImportPlainSessionKey(plain, key_len, alg.code, f.app().device(), f.token_id(), alg.mode, &key);
    OPENSSL_cleanse(plain, sizeof plain);
    if (rv == SAR_OK) *phKey = key;
    return rv;
  });
}

}  // extern "C"
