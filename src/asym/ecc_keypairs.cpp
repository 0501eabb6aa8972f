// SKF_GenECCKeyPair, SKF_GenECCKeyPairExVexa, SKF_ImportECCKeyPair and
// SKF_ImportExtECCKeyPair: SM2 key pairs written into a container's
// key-slot files, generated on the token, unwrapped there from an envelope
// or given in the clear.
//
// bSignFlag: 1 chooses the signature pair and every other value the
// encryption pair, for the files and the record's triple alike, the same
// choice with which SKF_ECCSignDataExVexa and SKF_ECCDecrypt pick the key.
#include <openssl/crypto.h>
#include <skf.h>

#include <cstring>
#include <vector>

#include "asym/key_pair_files.h"
#include "engines/sm2.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "store/app_registry.h"
#include "store/containers.h"
#include "store/files.h"
#include "store/progress.h"

namespace skf {
namespace {

constexpr uint32_t kSm2Bits = 256;
constexpr size_t kField = 64;
constexpr KeyFileSizes kGeneratedSizes{0x200, 0x3E8};
constexpr KeyFileSizes kImportedSizes{0x100, 0x100};
// The working buffer of an envelope's ciphertext string, and the largest
// coordinate its fields can carry.
constexpr uint64_t kEnvelopeCipherMax = 512;
constexpr uint32_t kEnvelopeCoordinateMax = kField;

// Generation is not tried first: the private key a trial generated could
// not be moved into the pair's files, and generating twice would double the
// slowest operation of a token. Imports are.
KeyPairPlan Sm2Plan(bool sign, KeyFileSizes sizes, uint32_t start_phase, uint32_t done_phase, bool try_first) {
  return KeyPairPlan{sign, TK_FILE_KIND_SM2_PUBLIC, TK_FILE_KIND_SM2_PRIVATE, sizes, kKeyTypeSm2, start_phase,
                     done_phase, try_first};
}

// Generates the pair on the token into its files and reads the public key
// back from the public-key file.
uint32_t GenerateInto(const KeyPairFiles &files, ECCPUBLICKEYBLOB *blob) {
  uint32_t rv = files.ReplacePublic();
  if (rv == SAR_OK) rv = files.ReplacePrivate();
  if (rv == SAR_OK) {
    rv = Translate(TokenCall<&TokenApi::GenSM2KeyPair>(files.token_id, kSm2Bits, files.public_id, files.private_id));
  }
  if (rv == SAR_OK) rv = SelectTokenFile(files.token_id, files.public_id);
  if (rv != SAR_OK) return rv;
  uint8_t x[kSm2CoordLen] = {}, y[kSm2CoordLen] = {};
  uint32_t x_len = sizeof x, y_len = sizeof y;
  rv = Translate(TokenCall<&TokenApi::ReadSM2PubKey>(files.token_id, x, &x_len, y, &y_len));
  if (rv != SAR_OK) return rv;
  if (x_len > sizeof x || y_len > sizeof y) return SAR_FAIL;
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = kSm2Bits;
  PlaceRightAligned(blob->XCoordinate, kField, x, x_len);
  PlaceRightAligned(blob->YCoordinate, kField, y, y_len);
  return SAR_OK;
}

uint32_t GenerateEccKeyPair(HCONTAINER container, bool sign, uint32_t start_phase, uint32_t done_phase,
                            ECCPUBLICKEYBLOB *out) {
  ContainerFrame f;
  uint32_t rv = f.Open(container);
  if (rv != SAR_OK) return rv;
  ECCPUBLICKEYBLOB blob{};
  rv = WriteKeyPair(f, Sm2Plan(sign, kGeneratedSizes, start_phase, done_phase, false),
                             [&](const KeyPairFiles &files) { return GenerateInto(files, &blob); });
  if (rv == SAR_OK) *out = blob;
  return rv;
}

// The envelope's ECCCipherBlob as C1 || C2 || C3, each coordinate the last
// ulBits / 8 bytes of its field. An envelope whose string would not fit the
// 512-byte working buffer, or whose coordinates are longer than their
// fields, is refused before anything is written.
uint32_t EnvelopeCipherString(const ENVELOPEDKEYBLOB &envelope, std::vector<uint8_t> *out) {
  const ECCCIPHERBLOB &c = envelope.ECCCipherBlob;
  if (c.CipherLen == 0) return SAR_INVALIDPARAMERR;
  uint32_t n = envelope.ulBits / 8;
  if (n > kEnvelopeCoordinateMax || 1 + 2 * uint64_t{n} + c.CipherLen + 32 > kEnvelopeCipherMax) {
    return SAR_INVALIDPARAMERR;
  }
  const uint8_t *c2 = c.Cipher;  // the caller's envelope holds CipherLen bytes of C2
  out->clear();
  out->reserve(1 + 2 * size_t{n} + c.CipherLen + sizeof c.HASH);
  out->push_back(0x04);
  const uint8_t *x = RightAlignedValue(c.XCoordinate, kField, n);
  const uint8_t *y = RightAlignedValue(c.YCoordinate, kField, n);
  out->insert(out->end(), x, x + n);
  out->insert(out->end(), y, y + n);
  out->insert(out->end(), c2, c2 + c.CipherLen);
  out->insert(out->end(), c.HASH, c.HASH + sizeof c.HASH);
  return SAR_OK;
}

// The 32 bytes of the encrypted private key: the field's second half, or
// its first half when the second is all zero.
const uint8_t *EncryptedPrivateKey(const ENVELOPEDKEYBLOB &envelope) {
  const uint8_t *second = envelope.cbEncryptedPriKey + kSm2CoordLen;
  for (size_t i = 0; i < kSm2CoordLen; ++i) {
    if (second[i] != 0) return second;
  }
  return envelope.cbEncryptedPriKey;
}

// Unwraps the symmetric key with the signature private key (c + 2), then
// has the token decrypt the private key with it into the two new files. The
// unwrapping comes first, so that a wrong envelope creates no file; it runs
// for each of the import's two fills, since the token may release the key
// once it has served.
uint32_t UnwrapInto(const KeyPairFiles &files, const ContainerFrame &ctx, uint32_t alg,
                    const std::vector<uint8_t> &cipher, const ENVELOPEDKEYBLOB &envelope) {
  uint32_t sign_private = KeySlotFileId(ctx.app_id(), ctx.index(), KeySlot::kSignPrivate);
  uint32_t key_index = 0;
  uint32_t rv = Translate(TokenCall<&TokenApi::SM2ImportSymKey>(files.token_id, alg, 0u, cipher.data(),
                                                                static_cast<uint32_t>(cipher.size()), sign_private,
                                                                0xFFu, 0xFFFFFFFFu, &key_index));
  if (rv == SAR_OK) rv = files.ReplacePublic();
  if (rv == SAR_OK) rv = files.ReplacePrivate();
  if (rv != SAR_OK) return rv;
  const uint8_t *x = RightAlignedValue(envelope.PubKey.XCoordinate, kField, kSm2CoordLen);
  const uint8_t *y = RightAlignedValue(envelope.PubKey.YCoordinate, kField, kSm2CoordLen);
  return Translate(TokenCall<&TokenApi::ImportSM2KeyPair>(files.token_id, key_index, files.public_id,
                                                          files.private_id, x, kSm2CoordLen, y, kSm2CoordLen,
                                                          EncryptedPrivateKey(envelope), kSm2CoordLen));
}

// Writes the public key, then the private key, each into its new file.
uint32_t WriteClearInto(const KeyPairFiles &files, const TokenSm2KeyRecord &record) {
  uint32_t rv = files.ReplacePublic();
  if (rv == SAR_OK) rv = Translate(TokenCall<&TokenApi::WriteSM2PubKey>(files.token_id, &record));
  if (rv == SAR_OK) rv = files.ReplacePrivate();
  if (rv == SAR_OK) rv = Translate(TokenCall<&TokenApi::WriteSM2PriKey>(files.token_id, &record));
  return rv;
}

// Proves in software that the two halves belong together: a signature made
// with the private key verifies under the public key.
uint32_t SelfTest(DEVHANDLE device, ECCPUBLICKEYBLOB *pub, ECCPRIVATEKEYBLOB *pri) {
  uint8_t message[32];
  std::memset(message, 0x31, sizeof message);
  ECCSIGNATUREBLOB signature{};
  if (SKF_ExtECCSign(device, pri, message, sizeof message, &signature) != SAR_OK ||
      SKF_ExtECCVerify(device, pub, message, sizeof message, &signature) != SAR_OK) {
    return SAR_FAIL;
  }
  return SAR_OK;
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
  (void)ulAlgId;
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr) return SAR_INVALIDPARAMERR;
    return GenerateEccKeyPair(hContainer, true, kProgressGenerateStart, kProgressGenerateDone, pBlob);
  });
}

ULONG DEVAPI SKF_GenECCKeyPairExVexa(HCONTAINER hContainer, BOOL bSignFlag, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
  (void)ulAlgId;
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr) return SAR_INVALIDPARAMERR;
    return GenerateEccKeyPair(hContainer, bSignFlag == 1, 0, 0, pBlob);
  });
}

ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
    ContainerFrame f;
    uint32_t rv = f.Open(hContainer);
    if (rv != SAR_OK) return rv;
    std::vector<uint8_t> cipher;
    rv = EnvelopeCipherString(*pEnvelopedKeyBlob, &cipher);
    if (rv != SAR_OK) return rv;
    uint32_t alg = EnvelopeAlgorithm(pEnvelopedKeyBlob->ulSymmAlgID);
    if (alg == 0) return SAR_INVALIDPARAMERR;
    return WriteKeyPair(f, Sm2Plan(false, kImportedSizes, kProgressImportStart, kProgressImportDone, true),
                        [&](const KeyPairFiles &files) { return UnwrapInto(files, f, alg, cipher, *pEnvelopedKeyBlob); });
  });
}

ULONG DEVAPI SKF_ImportExtECCKeyPair(HCONTAINER hContainer, BOOL bSignFlag, ECCPUBLICKEYBLOB *pPubKeyBlob,
                                     ECCPRIVATEKEYBLOB *pPriKeyBlob) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pPubKeyBlob == nullptr || pPriKeyBlob == nullptr ||
        pPubKeyBlob->BitLen != kSm2Bits || pPriKeyBlob->BitLen != kSm2Bits) {
      return SAR_INVALIDPARAMERR;
    }
    DEVHANDLE device = nullptr;
    uint32_t rv = ContainerDevHandle(hContainer, &device);
    if (rv != SAR_OK) return rv;
    const uint8_t *d = RightAlignedValue(pPriKeyBlob->PrivateKey, kField, kSm2CoordLen);
    if (!Sm2PrivateKeyInRange(d, kSm2CoordLen)) return SAR_FAIL;
    // Before this call's lock: the self-test takes the device's lock itself.
    rv = SelfTest(device, pPubKeyBlob, pPriKeyBlob);
    if (rv != SAR_OK) return rv;

    ContainerFrame f;
    rv = f.Open(hContainer);
    if (rv != SAR_OK) return rv;
    const bool sign = static_cast<uint8_t>(bSignFlag) == 1;
    TokenSm2KeyRecord record{kSm2Bits,
                             RightAlignedValue(pPubKeyBlob->XCoordinate, kField, kSm2CoordLen),
                             kSm2CoordLen,
                             RightAlignedValue(pPubKeyBlob->YCoordinate, kField, kSm2CoordLen),
                             kSm2CoordLen,
                             d,
                             kSm2CoordLen};
    return WriteKeyPair(f, Sm2Plan(sign, kImportedSizes, 0, 0, true),
                        [&](const KeyPairFiles &files) { return WriteClearInto(files, record); });
  });
}

}  // extern "C"
