// SKF_GenRSAKeyPair, SKF_GenRSAKeyPairExVexa, SKF_ImportRSAKeyPair and
// SKF_ImportExtRSAKeyPair: RSA key pairs of 1024 or 2048 bits written into a
// container's key-slot files, generated on the token, unwrapped there or
// given in the clear after a round trip in software.
//
// bSignFlag: 1 chooses the signature pair and every other value the
// encryption pair, for the files and the record's triple alike, as for the
// SM2 key pairs and the RSA key operations.
#include <openssl/crypto.h>
#include <skf.h>

#include <cstring>

#include "asym/key_pair_files.h"
#include "asym/rsa_external.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "store/app_registry.h"
#include "store/containers.h"
#include "store/files.h"
#include "store/progress.h"

namespace skf {
namespace {

constexpr KeyFileSizes kRsaFileSizes{0x200, 0x3E8};
constexpr uint32_t kOne = 1;
constexpr uint32_t kPublicPart = 1;
constexpr uint32_t kPrivatePart = 3;
// An envelope's encrypted key pair up to this length is taken for a
// 2048-bit pair, a longer one for a 1024-bit pair.
constexpr ULONG kEnvelope2048Max = 0x380;

uint8_t RsaKeyType(ULONG bits) { return bits == 1024 ? kKeyTypeRsa1024 : kKeyTypeRsa2048; }

// As for SM2 pairs, imports are tried first and generation is not.
KeyPairPlan RsaPlan(bool sign, uint8_t key_type, uint32_t start_phase, uint32_t done_phase, bool try_first) {
  return KeyPairPlan{sign, TK_FILE_KIND_RSA_PUBLIC, TK_FILE_KIND_RSA_PRIVATE, kRsaFileSizes, key_type, start_phase,
                     done_phase, try_first};
}

// Generates the pair on the token and reads the public key back from the
// public-key file: the modulus right-aligned in the bits / 8 bytes it has,
// the exponent right-aligned in its field.
uint32_t GenerateInto(const KeyPairFiles &files, ULONG bits, RSAPUBLICKEYBLOB *blob) {
  uint32_t rv = files.ReplacePublic();
  if (rv == SAR_OK) rv = files.ReplacePrivate();
  if (rv == SAR_OK) {
    rv = Translate(TokenCall<&TokenApi::GenRSAKeyPair>(files.token_id, bits, kOne, files.public_id, files.private_id));
  }
  if (rv == SAR_OK) rv = SelectTokenFile(files.token_id, files.public_id);
  if (rv != SAR_OK) return rv;
  uint8_t n[MAX_RSA_MODULUS_LEN] = {}, e[MAX_RSA_EXPONENT_LEN] = {};
  uint32_t n_len = sizeof n, e_len = sizeof e;
  rv = Translate(TokenCall<&TokenApi::ReadRSAPubKey>(files.token_id, n, &n_len, e, &e_len));
  if (rv != SAR_OK) return rv;
  if (n_len > bits / 8 || e_len > sizeof e) return SAR_FAIL;
  std::memset(blob, 0, sizeof *blob);
  blob->AlgID = SGD_RSA;
  blob->BitLen = bits;
  PlaceRightAligned(blob->Modulus, sizeof blob->Modulus, n, n_len);
  PlaceRightAligned(blob->PublicExponent, sizeof blob->PublicExponent, e, e_len);
  return SAR_OK;
}

uint32_t GenerateRsaKeyPair(HCONTAINER container, bool sign, ULONG bits, uint32_t start_phase, uint32_t done_phase,
                            RSAPUBLICKEYBLOB *out) {
  ContainerFrame f;
  uint32_t rv = f.Open(container);
  if (rv != SAR_OK) return rv;
  RSAPUBLICKEYBLOB blob{};
  rv = WriteKeyPair(f, RsaPlan(sign, RsaKeyType(bits), start_phase, done_phase, false),
                    [&](const KeyPairFiles &files) { return GenerateInto(files, bits, &blob); });
  if (rv == SAR_OK) *out = blob;
  return rv;
}

// Unwraps the symmetric key with the signature private key (c + 2), then
// has the token decrypt the key pair with it into the two new files; the
// order and the unwrapping per fill are those of the SM2 envelope.
uint32_t UnwrapInto(const KeyPairFiles &files, const ContainerFrame &ctx, uint32_t alg, const BYTE *wrapped,
                    ULONG wrapped_len, const BYTE *data, ULONG data_len) {
  uint32_t sign_private = KeySlotFileId(ctx.app_id(), ctx.index(), KeySlot::kSignPrivate);
  uint32_t key_index = 0;
  uint32_t rv = Translate(TokenCall<&TokenApi::RSAImportSymKey>(files.token_id, alg, kOne, wrapped, wrapped_len,
                                                                sign_private, 0xFFu, 0xFFFFFFFFu, &key_index));
  if (rv == SAR_OK) rv = files.ReplacePublic();
  if (rv == SAR_OK) rv = files.ReplacePrivate();
  if (rv != SAR_OK) return rv;
  return Translate(
      TokenCall<&TokenApi::ImportRSAKeyPair>(files.token_id, key_index, files.public_id, files.private_id, data, data_len));
}

// The RSA key record of a clear key pair, pointing into the caller's blob:
// the modulus and private exponent as k bytes, the five CRT values as k / 2
// bytes, the exponent from its first non-zero byte on.
TokenRsaKeyRecord KeyRecordOf(const RSAPRIVATEKEYBLOB &blob) {
  const uint32_t k = blob.BitLen / 8, h = k / 2;
  size_t skip = 0;
  while (skip < sizeof blob.PublicExponent && blob.PublicExponent[skip] == 0) ++skip;
  TokenRsaKeyRecord r{};
  r.one = kOne;
  r.bits = blob.BitLen;
  r.n = RightAlignedValue(blob.Modulus, sizeof blob.Modulus, k);
  r.n_len = k;
  r.e = blob.PublicExponent + skip;
  r.e_len = static_cast<uint32_t>(sizeof blob.PublicExponent - skip);
  r.p = RightAlignedValue(blob.Prime1, sizeof blob.Prime1, h);
  r.q = RightAlignedValue(blob.Prime2, sizeof blob.Prime2, h);
  r.dp = RightAlignedValue(blob.Prime1Exponent, sizeof blob.Prime1Exponent, h);
  r.dq = RightAlignedValue(blob.Prime2Exponent, sizeof blob.Prime2Exponent, h);
  r.qinv = RightAlignedValue(blob.Coefficient, sizeof blob.Coefficient, h);
  r.p_len = r.q_len = r.dp_len = r.dq_len = r.qinv_len = h;
  r.d = RightAlignedValue(blob.PrivateExponent, sizeof blob.PrivateExponent, k);
  r.d_len = k;
  return r;
}

// Writes the public key, then the private key, each into its new file.
uint32_t WriteClearInto(const KeyPairFiles &files, TokenRsaKeyRecord record) {
  uint32_t rv = files.ReplacePublic();
  record.part = kPublicPart;
  if (rv == SAR_OK) rv = Translate(TokenCall<&TokenApi::WriteRSAPubKey>(files.token_id, &record));
  if (rv == SAR_OK) rv = files.ReplacePrivate();
  record.part = kPrivatePart;
  if (rv == SAR_OK) rv = Translate(TokenCall<&TokenApi::WriteRSAPriKey>(files.token_id, &record));
  return rv;
}

// Proves in software that the blob is one key: the k-byte test block
// 00 02 FF .. FF 00 31 .. 31 through the public-key operation and back
// through the private-key operation gives the block again.
uint32_t SelfTest(DEVHANDLE device, RSAPRIVATEKEYBLOB *blob) {
  const ULONG k = blob->BitLen / 8;
  BYTE block[MAX_RSA_MODULUS_LEN], middle[MAX_RSA_MODULUS_LEN], back[MAX_RSA_MODULUS_LEN];
  std::memset(block, 0xFF, k);
  block[0] = 0x00;
  block[1] = 0x02;
  block[k - 17] = 0x00;
  std::memset(block + k - 16, 0x31, 16);
  ULONG middle_len = sizeof middle, back_len = sizeof back;
  auto *pub = reinterpret_cast<RSAPUBLICKEYBLOB *>(blob);  // its first 268 bytes are the public blob
  uint32_t rv = SKF_ExtRSAPubKeyOperation(device, pub, block, k, middle, &middle_len);
  if (rv != SAR_OK) return rv;
  if (middle_len != k) return SAR_FAIL;
  rv = SKF_ExtRSAPriKeyOperation(device, blob, middle, middle_len, back, &back_len);
  // The private-key operation refuses a result that does not give its input
  // back: the values do not belong together, as a wrong block would show.
  if (rv == SAR_RSADECERR) rv = SAR_FAIL;
  if (rv == SAR_OK && (back_len != middle_len || std::memcmp(back, block, k) != 0)) rv = SAR_FAIL;
  OPENSSL_cleanse(back, sizeof back);
  return rv;
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr || !RsaBitLenAccepted(ulBitsLen)) return SAR_INVALIDPARAMERR;
    return GenerateRsaKeyPair(hContainer, true, ulBitsLen, kProgressGenerateStart, kProgressGenerateDone, pBlob);
  });
}

ULONG DEVAPI SKF_GenRSAKeyPairExVexa(HCONTAINER hContainer, BOOL bSignFlag, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr || !RsaBitLenAccepted(ulBitsLen)) return SAR_INVALIDPARAMERR;
    return GenerateRsaKeyPair(hContainer, bSignFlag == 1, ulBitsLen, 0, 0, pBlob);
  });
}

ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                  BYTE *pbEncryptedData, ULONG ulEncryptedDataLen) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pbWrappedKey == nullptr || pbEncryptedData == nullptr ||
        (ulWrappedKeyLen != 128 && ulWrappedKeyLen != 256) || ulEncryptedDataLen == 0) {
      return SAR_INVALIDPARAMERR;
    }
    uint32_t alg = EnvelopeAlgorithm(ulSymAlgId);
    if (alg == 0) return SAR_INVALIDPARAMERR;
    ContainerFrame f;
    uint32_t rv = f.Open(hContainer);
    if (rv != SAR_OK) return rv;
    uint8_t key_type = ulEncryptedDataLen > kEnvelope2048Max ? kKeyTypeRsa1024 : kKeyTypeRsa2048;
    return WriteKeyPair(f, RsaPlan(false, key_type, kProgressImportStart, kProgressImportDone, true),
                        [&](const KeyPairFiles &files) {
                          return UnwrapInto(files, f, alg, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                            ulEncryptedDataLen);
                        });
  });
}

ULONG DEVAPI SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, BOOL bSignFlag, RSAPRIVATEKEYBLOB *pPriKeyBlob) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pPriKeyBlob == nullptr || pPriKeyBlob->AlgID != SGD_RSA ||
        !RsaBitLenAccepted(pPriKeyBlob->BitLen)) {
      return SAR_INVALIDPARAMERR;
    }
    DEVHANDLE device = nullptr;
    uint32_t rv = ContainerDevHandle(hContainer, &device);
    if (rv != SAR_OK) return rv;
    // Before this call's lock: the two operations take the device's lock
    // themselves.
    rv = SelfTest(device, pPriKeyBlob);
    if (rv != SAR_OK) return rv;
    // The round trip goes through the CRT values alone; the token is given
    // d as well and refuses a key whose d is not the one of e, p and q.
    if (!RsaPrivateKeyWhole(*pPriKeyBlob)) return SAR_FAIL;

    ContainerFrame f;
    rv = f.Open(hContainer);
    if (rv != SAR_OK) return rv;
    const bool sign = static_cast<uint8_t>(bSignFlag) == 1;
    const TokenRsaKeyRecord record = KeyRecordOf(*pPriKeyBlob);
    return WriteKeyPair(f, RsaPlan(sign, RsaKeyType(pPriKeyBlob->BitLen), 0, 0, true),
                        [&](const KeyPairFiles &files) { return WriteClearInto(files, record); });
  });
}

}  // extern "C"
