// SKF_ECCSignData, SKF_ECCSignDataExVexa and SKF_ECCDecrypt (also exported
// as SKF_ECCDecryptExVexa): the token signs and decrypts with a private key
// held in a container. The key file is named by its id alone; no
// application selection is made.
#include <openssl/crypto.h>
#include <skf.h>

#include <cstring>
#include <memory>
#include <vector>

#include "asym/container_keys.h"
#include "frame/blobs.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "store/app_registry.h"
#include "store/containers.h"

namespace skf {
namespace {

constexpr size_t kField = 64;
constexpr uint32_t kSignatureBuffer = 256;
constexpr uint16_t kSignAlgorithm = 0x010D;
constexpr uint32_t kSignFlags = 0x5000;

// r || s of length len into a cleared blob, each half right-aligned.
uint32_t PutSignature(const uint8_t *rs, uint32_t len, ECCSIGNATUREBLOB *out) {
  // An odd length cannot be split into two halves, and a half longer than 64 bytes would not fit
  // its field, so 128 is the largest length accepted. The test comes before the memset, so a
  // refused length leaves the caller's blob untouched.
  if (len == 0 || len % 2 != 0 || len / 2 > kField) return SAR_FAIL;
  std::memset(out, 0, sizeof *out);
  // With len 64, r is rs[0..31] and lands in out->r[32..63], s is rs[32..63] and lands in
  // out->s[32..63]; the bytes before them stay zero from the memset.
  PlaceRightAligned(out->r, kField, rs, len / 2);
  PlaceRightAligned(out->s, kField, rs + len / 2, len / 2);
  return SAR_OK;
}

// Signs data with the private key of the pair that sign selects. The token writes into a local
// buffer, and out is written only once the length has passed every check, so a failed call leaves
// it as it was.
uint32_t SignWithContainerKey(HCONTAINER container, bool sign, const BYTE *data, ULONG data_len,
                              ECCSIGNATUREBLOB *out) {
  ContainerFrame f;
  uint32_t private_id = 0;
  uint32_t rv = OpenForPrivateKey(container, sign, &f, &private_id);
  if (rv != SAR_OK) return rv;
  uint8_t rs[kSignatureBuffer] = {};
  uint32_t rs_len = sizeof rs;
  const uint16_t alg = kSignAlgorithm;
  rv = Translate(TokenCall<&TokenApi::SM2Sign>(f.token_id(), private_id, &alg, kSignFlags, 0u, 0u,
                                                        data, data_len, rs, &rs_len));
  if (rv != SAR_OK) return rv;
  // rs_len now holds what the token reported, so it is checked against the buffer before any byte
  // of rs is read.
  if (rs_len > sizeof rs) return SAR_FAIL;
  return PutSignature(rs, rs_len, out);
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pbData == nullptr || pSignature == nullptr || ulDataLen == 0) {
      return SAR_INVALIDPARAMERR;
    }
    return SignWithContainerKey(hContainer, true, pbData, ulDataLen, pSignature);
  });
}

ULONG DEVAPI SKF_ECCSignDataExVexa(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbData, ULONG ulDataLen,
                                   PECCSIGNATUREBLOB pSignature) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pbData == nullptr || pSignature == nullptr || ulDataLen == 0) {
      return SAR_INVALIDPARAMERR;
    }
    // Only the value 1 passes true; any other nonzero flag counts as false, just like 0.
    return SignWithContainerKey(hContainer, bSignFlag == 1, pbData, ulDataLen, pSignature);
  });
}

ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                            ULONG *pulPlainTextLen) {
  return ExportCall([&]() -> ULONG {
    // pbPlainText may be null here and reaches AnswerWithSize unchanged, after the token has
    // already decrypted.
    if (hContainer == nullptr || pCipherText == nullptr || pulPlainTextLen == nullptr) return SAR_INVALIDPARAMERR;
    ContainerFrame f;
    uint32_t private_id = 0;
    uint32_t rv = OpenForPrivateKey(hContainer, bSignFlag == 1, &f, &private_id);
    if (rv != SAR_OK) return rv;
    // The caller's blob holds the 164-byte header and CipherLen bytes.
    size_t blob_len = kEccCipherBlobHeader + size_t{pCipherText->CipherLen};
    std::vector<uint8_t> cipher;
    if (!EccCipherBlobToSm2ForToken(reinterpret_cast<const uint8_t *>(pCipherText), blob_len, &cipher)) {
      return SAR_INVALIDPARAMERR;
    }
    // An SM2 ciphertext carries a curve point and a hash besides the data, so a buffer of its size
    // has room for the plaintext.
    const uint32_t room = static_cast<uint32_t>(cipher.size());
    auto plain = std::make_unique<uint8_t[]>(room);
    // Kept apart from room because the token overwrites it; the bound check and the wipe need the
    // true capacity.
    uint32_t plain_len = room;
    rv = Translate(TokenCall<&TokenApi::SM2Decrypt>(f.token_id(), private_id, cipher.data(), room,
                                                             plain.get(), &plain_len));
    if (rv == SAR_OK && plain_len > room) rv = SAR_FAIL;
    if (rv == SAR_OK) rv = AnswerWithSize(plain.get(), plain_len, pbPlainText, pulPlainTextLen);
    // Reached on failure as well as success, since nothing returns between the decryption and
    // here. It wipes all of room, not just plain_len bytes, as plain_len may be wrong after a
    // failure.
    OPENSSL_cleanse(plain.get(), room);
    return rv;
  });
}

ULONG DEVAPI SKF_ECCDecryptExVexa(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText,
                                  BYTE *pbPlainText, ULONG *pulPlainTextLen)
    SKF_EXPORT_ALIAS(SKF_ECCDecrypt, 20);

}  // extern "C"
