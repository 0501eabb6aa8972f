// SKF_RSASignData, SKF_RSASignDataExVexa and SKF_RSADecrypt (also exported
// as SKF_RSADecryptExVexa): the token signs and decrypts with an RSA private
// key held in a container; the module neither hashes nor pads. And
// SKF_GenExtRSAKey: the token generates a key pair through a raw command and
// hands it out whole.
#include <openssl/crypto.h>
#include <skf.h>

#include <cstring>

#include "asym/container_keys.h"
#include "asym/rsa_external.h"
#include "device/device_frame.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "store/containers.h"

namespace skf {
namespace {

constexpr uint32_t kOne = 1;
constexpr uint32_t kSignatureBuffer = MAX_RSA_MODULUS_LEN;
constexpr uint32_t kPlainBuffer = 512;

uint32_t SignWithContainerKey(HCONTAINER container, bool sign, const BYTE *data, ULONG data_len, BYTE *out,
                              ULONG *out_len) {
  ContainerFrame f;
  uint32_t private_id = 0;
  uint32_t rv = OpenForPrivateKey(container, sign, &f, &private_id);
  if (rv != SAR_OK) return rv;
  uint8_t signature[kSignatureBuffer] = {};
  uint32_t signature_len = sizeof signature;
  rv = Translate(TokenCall<&TokenApi::RSASign>(f.token_id(), private_id, kOne, data, data_len, signature,
                                               &signature_len, 0u, 0u));
  if (rv != SAR_OK) return rv;
  if (signature_len > sizeof signature) return SAR_FAIL;
  return AnswerWithSize(signature, signature_len, out, out_len);
}

// The key-generation command: 80 CA 01 01, two bytes of data, the bit
// length big-endian.
constexpr uint32_t kGenerateCommandLen = 7;
constexpr uint32_t kGenerateAnswerMax = 1280;
constexpr uint32_t kStatusOk = 0x9000;

// The blob field a tag of the answer fills; null for a tag the answer may
// not carry.
struct TaggedField {
  uint8_t *field;
  size_t len;
};
TaggedField FieldOfTag(uint8_t tag, RSAPRIVATEKEYBLOB *b) {
  switch (tag) {
    case 0x20: return {b->Modulus, sizeof b->Modulus};
    case 0x22: return {b->PublicExponent, sizeof b->PublicExponent};
    case 0x23: return {b->PrivateExponent, sizeof b->PrivateExponent};
    case 0x24: return {b->Prime1, sizeof b->Prime1};
    case 0x25: return {b->Prime2, sizeof b->Prime2};
    case 0x26: return {b->Prime1Exponent, sizeof b->Prime1Exponent};
    case 0x27: return {b->Prime2Exponent, sizeof b->Prime2Exponent};
    case 0x28: return {b->Coefficient, sizeof b->Coefficient};
    default: return {nullptr, 0};
  }
}

// The answer: the bit length (1024 or 2048), then items of a tag, a 16-bit
// length and the value, each value right-aligned into its field. An unknown
// tag, a value longer than its field or a length past the end of the answer
// makes the whole answer invalid.
bool ParseGeneratedKey(const uint8_t *answer, size_t answer_len, RSAPRIVATEKEYBLOB *out) {
  ByteReader r(answer, answer_len);
  uint16_t bits = 0;
  if (!r.U16Be(&bits) || (!RsaBitLenAccepted(bits))) return false;
  std::memset(out, 0, sizeof *out);
  out->AlgID = SGD_RSA;
  out->BitLen = bits;
  while (r.remaining() > 0) {
    uint8_t tag = 0;
    uint16_t len = 0;
    const uint8_t *value = nullptr;
    if (!r.U8(&tag) || !r.U16Be(&len) || !r.Bytes(len, &value)) return false;
    TaggedField f = FieldOfTag(tag, out);
    if (f.field == nullptr || !PlaceRightAligned(f.field, f.len, value, len)) return false;
  }
  return true;
}

uint32_t GenerateExternalKey(uint32_t token_id, ULONG bits, RSAPRIVATEKEYBLOB *out) {
  uint8_t command[kGenerateCommandLen] = {0x80, 0xCA, 0x01, 0x01, 0x02, static_cast<uint8_t>(bits >> 8),
                                          static_cast<uint8_t>(bits)};
  uint8_t answer[kGenerateAnswerMax] = {};
  uint32_t answer_len = sizeof answer, status_word = 0;
  uint32_t status = TokenCall<&TokenApi::Transmit>(token_id, command, kGenerateCommandLen, answer, &answer_len,
                                                   &status_word);
  RSAPRIVATEKEYBLOB blob;
  uint32_t rv = SAR_FAIL;
  if (status == TK_OK && status_word == kStatusOk && answer_len <= sizeof answer &&
      ParseGeneratedKey(answer, answer_len, &blob)) {
    std::memcpy(out, &blob, sizeof blob);
    rv = SAR_OK;
  }
  OPENSSL_cleanse(answer, sizeof answer);
  OPENSSL_cleanse(&blob, sizeof blob);
  return rv;
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                             ULONG *pulSignLen) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pbData == nullptr || pulSignLen == nullptr || ulDataLen == 0) {
      return SAR_INVALIDPARAMERR;
    }
    return SignWithContainerKey(hContainer, true, pbData, ulDataLen, pbSignature, pulSignLen);
  });
}

ULONG DEVAPI SKF_RSASignDataExVexa(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbData, ULONG ulDataLen,
                                   BYTE *pbSignature, ULONG *pulSignLen) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pbData == nullptr || pulSignLen == nullptr || ulDataLen == 0) {
      return SAR_INVALIDPARAMERR;
    }
    return SignWithContainerKey(hContainer, bSignFlag == 1, pbData, ulDataLen, pbSignature, pulSignLen);
  });
}

ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                            ULONG *pulOutputLen) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pbInput == nullptr || (ulInputLen != 128 && ulInputLen != 256) ||
        pulOutputLen == nullptr) {
      return SAR_INVALIDPARAMERR;
    }
    ContainerFrame f;
    uint32_t private_id = 0;
    uint32_t rv = OpenForPrivateKey(hContainer, bSignFlag == 1, &f, &private_id);
    if (rv != SAR_OK) return rv;
    uint8_t plain[kPlainBuffer];
    uint32_t plain_len = sizeof plain;
    rv = Translate(TokenCall<&TokenApi::RSADecrypt>(f.token_id(), private_id, kOne, pbInput, ulInputLen, plain,
                                                    &plain_len, 0u, 0u));
    if (rv == SAR_OK && plain_len > sizeof plain) rv = SAR_FAIL;
    if (rv == SAR_OK) rv = AnswerWithSize(plain, plain_len, pbOutput, pulOutputLen);
    OPENSSL_cleanse(plain, sizeof plain);
    return rv;
  });
}

ULONG DEVAPI SKF_RSADecryptExVexa(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbInput, ULONG ulInputLen,
                                  BYTE *pbOutput, ULONG *pulOutputLen) SKF_EXPORT_ALIAS(SKF_RSADecrypt, 24);

ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (hDev == nullptr || !RsaBitLenAccepted(ulBitsLen) || pBlob == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rv = f.Resolve();
    if (rv != SAR_OK) return rv;
    return GenerateExternalKey(f.token_id(), ulBitsLen, pBlob);
  });
}

}  // extern "C"
