// SKF_ExtECCSign, SKF_ExtECCVerify (also exported as SKF_ECCVerify),
// SKF_ExtECCEncrypt and SKF_ExtECCDecrypt: SM2 computed on the host with
// keys held by the caller. The token is not used; the device handle only
// chooses the API lock, and one that names no connected device leaves the
// call unlocked rather than refused.
#include "asym/ecc_external.h"

#include <openssl/crypto.h>
#include <skf.h>

#include <cstring>
#include <memory>

#include "device/device_frame.h"
#include "engines/sm2.h"
#include "frame/blobs.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"

namespace skf {
namespace {

constexpr size_t kField = 64;

// Every value sits in the last 32 bytes of its 64-byte field. BitLen 256 or
// 512 passes the argument check; only 256 names a key the engine can use.
bool EccBitLenAccepted(ULONG bit_len) { return bit_len == 256 || bit_len == 512; }

// The checks every external SM2 operation makes first: the device, the key
// blob, the input and the output present, and a key length that passes.
template <typename Blob>
bool EccArgs(DEVHANDLE dev, const Blob *key, const void *in, const void *out) {
  return dev != nullptr && key != nullptr && in != nullptr && out != nullptr && EccBitLenAccepted(key->BitLen);
}

// A 512-bit key length would make the engine read 64-byte values from
// 32-byte positions, past the end of the blobs: such a call fails like any
// other key the engine refuses.
bool EccKeyUsable(ULONG bit_len) { return bit_len / 8 == kSm2CoordLen; }

const uint8_t *ValueOf(const uint8_t (&field)[kField]) { return RightAlignedValue(field, kField, kSm2CoordLen); }

// A private key blob the engine can use: 256 bits and d in [1, n - 2].
// Anything else fails like a key the engine refuses, before any work.
bool EccPrivateKeyUsable(const ECCPRIVATEKEYBLOB &blob) {
  return EccKeyUsable(blob.BitLen) && Sm2PrivateKeyInRange(ValueOf(blob.PrivateKey), kSm2CoordLen);
}

// Runs one engine operation under the calling protocol; any failure,
// including that of the curve set-up, is SAR_FAIL.
template <typename Op>
ULONG EngineWork(Op &&op) {
  return Sm2Call(op, SAR_FAIL) == SAR_OK ? SAR_OK : SAR_FAIL;
}

}  // namespace

uint32_t EccEncryptToBlob(const ECCPUBLICKEYBLOB &pub, const uint8_t *plain, uint32_t plain_len, ECCCIPHERBLOB *out) {
  if (!EccKeyUsable(pub.BitLen)) return SAR_FAIL;
  auto point = EccPublicBlobToPoint(pub);
  ULONG sm2_len = plain_len + kSm2CipherOverhead;
  auto sm2 = std::make_unique_for_overwrite<uint8_t[]>(sm2_len);
  ULONG rc = EngineWork([&] { return Sm2Encrypt(point.data(), point.size(), plain, plain_len, sm2.get(), &sm2_len); });
  if (rc != SAR_OK) return rc;
  // The caller provides room for the 164-byte header and the ciphertext.
  size_t blob_capacity = kEccCipherBlobHeader + size_t(plain_len);
  return Sm2ToEccCipherBlob(sm2.get(), sm2_len, reinterpret_cast<uint8_t *>(out), blob_capacity) ? SAR_OK
                                                                                                   : SAR_FAIL;
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                            PECCSIGNATUREBLOB pSignature) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (!EccArgs(hDev, pECCPriKeyBlob, pbData, pSignature) || ulDataLen == 0) return SAR_INVALIDPARAMERR;
    if (!EccPrivateKeyUsable(*pECCPriKeyBlob)) return SAR_FAIL;
    uint8_t rs[2 * kSm2SignatureLen];
    ULONG rs_len = sizeof rs;
    ULONG rc = EngineWork(
        [&] { return Sm2Sign(pbData, ulDataLen, ValueOf(pECCPriKeyBlob->PrivateKey), kSm2CoordLen, rs, &rs_len); });
    if (rc != SAR_OK) return rc;
    // Only the value bytes are written; the caller's bytes before them stay.
    std::memcpy(pSignature->r + kField - kSm2CoordLen, rs, kSm2CoordLen);
    std::memcpy(pSignature->s + kField - kSm2CoordLen, rs + kSm2CoordLen, kSm2CoordLen);
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (!EccArgs(hDev, pECCPubKeyBlob, pbData, pSignature) || ulDataLen == 0) return SAR_INVALIDPARAMERR;
    if (!EccKeyUsable(pECCPubKeyBlob->BitLen)) return SAR_FAIL;
    auto point = EccPublicBlobToPoint(*pECCPubKeyBlob);
    uint8_t rs[kSm2SignatureLen];
    std::memcpy(rs, ValueOf(pSignature->r), kSm2CoordLen);
    std::memcpy(rs + kSm2CoordLen, ValueOf(pSignature->s), kSm2CoordLen);
    return EngineWork([&] { return Sm2Verify(pbData, ulDataLen, rs, point.data(), point.size()); });
  });
}

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                           PECCSIGNATUREBLOB pSignature) {
  return SKF_ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                               ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (!EccArgs(hDev, pECCPubKeyBlob, pbPlainText, pCipherText) || ulPlainTextLen == 0) return SAR_INVALIDPARAMERR;
    // The ciphertext string's length must fit in 32 bits.
    if (ulPlainTextLen > UINT32_MAX - kSm2CipherOverhead) return SAR_INVALIDPARAMERR;
    return EccEncryptToBlob(*pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
  });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                               BYTE *pbPlainText, ULONG *pulPlainTextLen) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (!EccArgs(hDev, pECCPriKeyBlob, pCipherText, pulPlainTextLen)) return SAR_INVALIDPARAMERR;
    // The caller's blob holds the 164-byte header and CipherLen bytes; a
    // CipherLen whose ciphertext string would not fit in 32 bits is refused.
    size_t blob_len = kEccCipherBlobHeader + size_t(pCipherText->CipherLen);
    std::vector<uint8_t> sm2;
    if (!EccCipherBlobToSm2(reinterpret_cast<const uint8_t *>(pCipherText), blob_len, &sm2)) {
      return SAR_INVALIDPARAMERR;
    }
    if (!EccPrivateKeyUsable(*pECCPriKeyBlob)) return SAR_FAIL;
    ULONG plain_len = pCipherText->CipherLen;
    auto plain = std::make_unique_for_overwrite<uint8_t[]>(plain_len);
    ULONG rc = EngineWork([&] {
      return Sm2Decrypt(sm2.data(), static_cast<ULONG>(sm2.size()), ValueOf(pECCPriKeyBlob->PrivateKey),
                        kSm2CoordLen, plain.get(), &plain_len);
    });
    if (rc == SAR_OK) rc = AnswerWithSize(plain.get(), plain_len, pbPlainText, pulPlainTextLen);
    OPENSSL_cleanse(plain.get(), pCipherText->CipherLen);
    return rc;
  });
}

}  // extern "C"
