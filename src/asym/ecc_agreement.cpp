// SKF_GenerateAgreementDataWithECC, SKF_GenerateAgreementDataAndKeyWithECC
// and SKF_GenerateKeyWithECC: the SM2 key agreement between a sponsor and
// a responder, each with the encryption key pair of its container. The
// token makes the temporary key pairs and derives the key; the host keeps
// the sponsor's agreement between its two calls.
#include "asym/ecc_agreement.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "device/device_registry.h"
#include "sessions/keys.h"
#include "store/containers.h"

namespace skf {
namespace {

constexpr size_t kField = 64;
constexpr size_t kCoordinate = 32;
constexpr size_t kPublicKeyLen = 2 * kCoordinate;  // X || Y, as the token takes public keys
constexpr size_t kAgreementValueLen = 32;
constexpr uint32_t kStatusWordOk = 0x9000;
constexpr uint32_t kTempKeyAnswerRoom = 512;
constexpr uint32_t kReleaseAnswerRoom = 32;
constexpr uint32_t kDerivationFlags = 0xFF10;
constexpr uint32_t kDerivedKeyRoom = 64;
constexpr uint32_t kTokenKeptKeyLen = 1;  // the single byte is the token's key index
constexpr uint32_t kRoleSponsor = 0;
constexpr uint32_t kRoleResponder = 1;

// The raw command that ends an agreement on the token: class 0x80,
// instruction 0x64, P1 0x04, P2 the agreement number's low byte. The
// answer is not examined.
void ReleaseAgreement(uint32_t token_id, uint32_t number) {
  const uint8_t command[5] = {0x80, 0x64, 0x04, static_cast<uint8_t>(number & 0xFF), 0x00};
  uint8_t answer[kReleaseAnswerRoom];
  uint32_t answer_len = sizeof answer;
  uint32_t sw = 0;
  TokenCall<&TokenApi::Transmit>(token_id, command, uint32_t{sizeof command}, answer, &answer_len, &sw);
}

// A temporary key pair made by the token: its public key X || Y and the
// value that sets the agreement up.
struct TempKeyPair {
  uint8_t public_key[kPublicKeyLen];
  uint8_t value[kAgreementValueLen];
};

// The temporary-key-pair command (80 B0 00 01 00). The answer carries the
// public key at bytes 4 to 67 and the value at 71 to 102; a shorter answer
// is a failure, so nothing of an earlier answer is ever used.
uint32_t RequestTempKeyPair(uint32_t token_id, TempKeyPair *out) {
  const uint8_t command[5] = {0x80, 0xB0, 0x00, 0x01, 0x00};
  uint8_t answer[kTempKeyAnswerRoom] = {};
  uint32_t answer_len = sizeof answer;
  uint32_t sw = 0;
  uint32_t status =
      TokenCall<&TokenApi::Transmit>(token_id, command, uint32_t{sizeof command}, answer, &answer_len, &sw);
  if (status != TK_OK) return Translate(status);
  if (sw != kStatusWordOk || answer_len > sizeof answer) return SAR_FAIL;
  ByteReader r(answer, answer_len);
  bool whole = r.Skip(4) && r.Copy(out->public_key, kPublicKeyLen) && r.Skip(3) &&
               r.Copy(out->value, kAgreementValueLen);
  return whole ? SAR_OK : SAR_FAIL;
}

// The agreement-data step: a temporary key pair, the agreement set up on
// the token, and its entry. When the entry cannot be made, the token's
// agreement is released again.
uint32_t BeginAgreement(const ContainerFrame &f, uint32_t alg, const uint8_t *id, uint32_t id_len,
                        TempKeyPair *temp, HANDLE *out) {
  uint32_t rv = RequestTempKeyPair(f.token_id(), temp);
  if (rv != SAR_OK) return rv;
  uint32_t number = 0;
  uint32_t status = TokenCall<&TokenApi::SM2KeyAgreementInit>(f.token_id(), temp->public_key,
                                                              uint32_t{kPublicKeyLen}, temp->value,
                                                              uint32_t{kAgreementValueLen}, &number);
  if (status != TK_OK) return Translate(status);
  uint32_t public_id = KeySlotFileId(f.app_id(), f.index(), KeySlot::kEncPublic);
  uint32_t private_id = KeySlotFileId(f.app_id(), f.index(), KeySlot::kEncPrivate);
  rv = AgreementEntryCreate(f.app().device(), f.token_id(), public_id, private_id, alg, number, id, id_len, out);
  if (rv != SAR_OK) ReleaseAgreement(f.token_id(), number);
  return rv;
}

// The temporary public key into the caller's blob: BitLen and the value
// bytes of each coordinate; the bytes before them are not written.
void PutTempPublicKey(const TempKeyPair &temp, ECCPUBLICKEYBLOB *blob) {
  blob->BitLen = 256;
  std::memcpy(blob->XCoordinate + kField - kCoordinate, temp.public_key, kCoordinate);
  std::memcpy(blob->YCoordinate + kField - kCoordinate, temp.public_key + kCoordinate, kCoordinate);
}

// X || Y of a public-key blob, each the last 32 bytes of its field.
std::array<uint8_t, kPublicKeyLen> PublicKeyBytes(const ECCPUBLICKEYBLOB &blob) {
  std::array<uint8_t, kPublicKeyLen> bytes{};
  std::memcpy(bytes.data(), blob.XCoordinate + kField - kCoordinate, kCoordinate);
  std::memcpy(bytes.data() + kCoordinate, blob.YCoordinate + kField - kCoordinate, kCoordinate);
  return bytes;
}

// The other side of an agreement: its public key, temporary public key and
// identity.
struct OtherSide {
  const ECCPUBLICKEYBLOB &public_key;
  const ECCPUBLICKEYBLOB &temp_public_key;
  const uint8_t *id;
  uint32_t id_len;
};

// Opens the key the token derived. A key the token keeps (one byte, its
// index) is recorded without a device, and only for an algorithm the
// token computes: a host algorithm would compute with key bytes nobody
// derived. A key the host keeps must fill the algorithm's key and fit a
// session key (at most 32 bytes); anything else the token answered is
// SAR_FAIL. The key derivation's output for a shorter key is a prefix of
// a longer one, so the key is the first bytes the algorithm takes: a token
// that derives 32 bytes serves AES-256 and triple DES, and gives SM4 and
// DES the same keys as one that derives 16.
uint32_t OpenDerivedKey(const AgreementEntry &e, const SymAlgorithm &alg, const uint8_t *key, uint32_t key_len,
                        HANDLE *out) {
  const SymCipher &cipher = SymCipherOf(alg.code);
  if (key_len == kTokenKeptKeyLen) {
    if (cipher.on_host) return SAR_FAIL;
    return KeyEntryCreate(nullptr, e.token_id, alg.code, nullptr, 0, key[0], alg.mode, out);
  }
  if (key_len < cipher.key_len || key_len > kMaxSessionKeyLen) return SAR_FAIL;
  return ImportPlainSessionKey(key, cipher.key_len, alg.code, e.device, e.token_id, alg.mode, out);
}

// The key derivation of either role on an agreement.
uint32_t DeriveKey(HANDLE agreement, const OtherSide &other, uint32_t role, HANDLE *out) {
  AgreementEntry e;
  uint32_t rv = AgreementEntryRead(agreement, &e);
  if (rv != SAR_OK) return rv;
  SymAlgorithm alg;
  rv = SymAlgLookup(e.alg, &alg);
  if (rv != SAR_OK) return rv;
  auto public_key = PublicKeyBytes(other.public_key);
  auto temp_public_key = PublicKeyBytes(other.temp_public_key);
  uint8_t key[kDerivedKeyRoom] = {};
  uint32_t key_len = sizeof key;
  rv = Translate(TokenCall<&TokenApi::SM2GenAgreementKey>(
      e.token_id, e.number, e.public_id, e.private_id, kDerivationFlags, public_key.data(), uint32_t{kPublicKeyLen},
      temp_public_key.data(), uint32_t{kPublicKeyLen}, e.id, e.id_len, other.id, other.id_len, key, &key_len, role));
  if (rv == SAR_OK) rv = key_len <= sizeof key ? OpenDerivedKey(e, alg, key, key_len, out) : SAR_FAIL;
  OPENSSL_cleanse(key, sizeof key);
  return rv;
}

// The opening of both container functions: the container's device locked
// (for as long as f lives) and its entries read, then the agreement-data
// step, whose temporary public key goes to the caller's blob. The key
// files are named by their ids; no application selection is made.
uint32_t StartAgreement(HCONTAINER container, uint32_t alg, const uint8_t *id, uint32_t id_len, ContainerFrame *f,
                        ECCPUBLICKEYBLOB *temp_blob, HANDLE *out) {
  uint32_t rv = f->Lock(container);
  if (rv == SAR_OK) rv = f->Resolve();
  if (rv != SAR_OK) return rv;
  TempKeyPair temp;
  rv = BeginAgreement(*f, alg, id, id_len, &temp, out);
  if (rv == SAR_OK) PutTempPublicKey(temp, temp_blob);
  return rv;
}

}  // namespace

Registry<AgreementEntry> &AgreementRegistry() {
  static auto *registry = new Registry<AgreementEntry>;  // records outlive module end, as abandoned
  return *registry;
}

uint32_t AgreementEntryCreate(DEVHANDLE device, uint32_t token_id, uint32_t public_id, uint32_t private_id,
                              uint32_t alg, uint32_t number, const uint8_t *id, uint32_t id_len, HANDLE *out) {
  if (id == nullptr || id_len > kAgreementIdMax) return SAR_INVALIDPARAMERR;
  try {
    auto entry = std::make_shared<AgreementEntry>();
    entry->device = device;
    entry->token_id = token_id;
    entry->public_id = public_id;
    entry->private_id = private_id;
    entry->alg = alg;
    entry->number = number;
    if (id_len) std::memcpy(entry->id, id, id_len);
    entry->id_len = id_len;
    *out = AgreementRegistry().Insert(std::move(entry));
    return SAR_OK;
  } catch (const std::bad_alloc &) {
    return SAR_MEMORYERR;  // nothing registered; the caller releases the token's agreement
  }
}

uint32_t AgreementEntryRead(HANDLE agreement, AgreementEntry *out) {
  bool found = AgreementRegistry().Visit(agreement, [&](const AgreementEntry &e) { *out = e; });
  return found ? SAR_OK : SAR_INVALIDPARAMERR;
}

uint32_t AgreementEntryRemove(HANDLE agreement) {
  return AgreementRegistry().RemoveReportingWith(agreement, SAR_FAIL, SAR_INVALIDPARAMERR,
                                                 [](const AgreementEntry &e) { ReleaseAgreement(e.token_id, e.number); });
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                              HANDLE *phAgreementHandle) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr || phAgreementHandle == nullptr ||
        ulIDLen > kAgreementIdMax) {
      return SAR_INVALIDPARAMERR;
    }
    ContainerFrame f;
    HANDLE agreement = nullptr;
    uint32_t rv = StartAgreement(hContainer, ulAlgId, pbID, ulIDLen, &f, pTempECCPubKeyBlob, &agreement);
    if (rv == SAR_OK) *phAgreementHandle = agreement;
    return rv;
  });
}

ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                                    BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pSponsorECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob == nullptr ||
        pTempECCPubKeyBlob == nullptr || pbID == nullptr || pbSponsorID == nullptr || phKeyHandle == nullptr ||
        ulIDLen > kAgreementIdMax || ulSponsorIDLen > kAgreementIdMax) {
      return SAR_INVALIDPARAMERR;
    }
    ContainerFrame f;
    HANDLE agreement = nullptr;
    uint32_t rv = StartAgreement(hContainer, ulAlgId, pbID, ulIDLen, &f, pTempECCPubKeyBlob, &agreement);
    if (rv != SAR_OK) return rv;
    // The responder's agreement ends with this call, whatever the derivation gives.
    const OtherSide sponsor{*pSponsorECCPubKeyBlob, *pSponsorTempECCPubKeyBlob, pbSponsorID, ulSponsorIDLen};
    HANDLE key = nullptr;
    rv = DeriveKey(agreement, sponsor, kRoleResponder, &key);
    AgreementEntryRemove(agreement);
    if (rv == SAR_OK) *phKeyHandle = key;
    return rv;
  });
}

ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                    HANDLE *phKeyHandle) {
  return ExportCall([&]() -> ULONG {
    if (hAgreementHandle == nullptr || pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr ||
        pbID == nullptr || phKeyHandle == nullptr || ulIDLen > kAgreementIdMax || pECCPubKeyBlob->BitLen != 256 ||
        pTempECCPubKeyBlob->BitLen != 256) {
      return SAR_INVALIDPARAMERR;
    }
    AgreementEntry e;
    uint32_t rv = AgreementEntryRead(hAgreementHandle, &e);
    if (rv != SAR_OK) return rv;
    CrossProcessLock lock = ApiLockDevice(e.device);
    // The agreement stays open: each call derives a new session key.
    const OtherSide responder{*pECCPubKeyBlob, *pTempECCPubKeyBlob, pbID, ulIDLen};
    HANDLE key = nullptr;
    rv = DeriveKey(hAgreementHandle, responder, kRoleSponsor, &key);
    if (rv == SAR_OK) *phKeyHandle = key;
    return rv;
  });
}

}  // extern "C"
