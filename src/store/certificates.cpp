// SKF_ImportCertificate, SKF_ExportCertificate, SKF_ExportPublicKey and
// SKF_DeleteKeyPairOrCert: the certificate and key files named by a
// container's key slots.
//
// bSignFlag: every non-zero value chooses the signature slot, everywhere
// (the certificate's file id, the key-slot field written, the export).
#include <skf.h>

#include <array>
#include <cstring>

#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "store/app_registry.h"
#include "store/containers.h"
#include "store/files.h"
#include "store/progress.h"

namespace skf {
namespace {

constexpr uint32_t kKeyPartBuffer = 256;  // what the token may fill per value
constexpr uint32_t kEccCoordinateMax = ECC_MAX_XCOORDINATE_BITS_LEN / 8;

KeySlot PublicSlot(bool sign) { return sign ? KeySlot::kSignPublic : KeySlot::kEncPublic; }
KeySlot PrivateSlot(bool sign) { return sign ? KeySlot::kSignPrivate : KeySlot::kEncPrivate; }
KeySlot CertSlot(bool sign) { return sign ? KeySlot::kSignCert : KeySlot::kEncCert; }

// The two values of a public key file, read by ReadRSAPubKey or
// ReadSM2PubKey from the current file.
struct KeyParts {
  std::array<uint8_t, kKeyPartBuffer> a{}, b{};
  uint32_t a_len = kKeyPartBuffer, b_len = kKeyPartBuffer;
};

template <auto Reader>
uint32_t ReadKeyParts(uint32_t token_id, uint32_t a_max, uint32_t b_max, KeyParts *parts) {
  uint32_t rv = Translate(TokenCall<Reader>(token_id, parts->a.data(), &parts->a_len, parts->b.data(), &parts->b_len));
  if (rv != SAR_OK) return rv;
  return parts->a_len <= a_max && parts->b_len <= b_max ? SAR_OK : SAR_FAIL;
}

uint32_t BuildRsaBlob(uint32_t token_id, RSAPUBLICKEYBLOB *blob) {
  KeyParts parts;
  uint32_t rv = ReadKeyParts<&TokenApi::ReadRSAPubKey>(token_id, MAX_RSA_MODULUS_LEN, MAX_RSA_EXPONENT_LEN, &parts);
  if (rv != SAR_OK) return rv;
  std::memset(blob, 0, sizeof *blob);
  blob->AlgID = SGD_RSA;
  blob->BitLen = 8 * parts.a_len;
  PlaceRightAligned(blob->Modulus, sizeof blob->Modulus, parts.a.data(), parts.a_len);
  PlaceRightAligned(blob->PublicExponent, sizeof blob->PublicExponent, parts.b.data(), parts.b_len);
  return SAR_OK;
}

uint32_t BuildEccBlob(uint32_t token_id, ECCPUBLICKEYBLOB *blob) {
  KeyParts parts;
  uint32_t rv = ReadKeyParts<&TokenApi::ReadSM2PubKey>(token_id, kEccCoordinateMax, kEccCoordinateMax, &parts);
  if (rv != SAR_OK) return rv;
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = 8 * parts.a_len;
  PlaceRightAligned(blob->XCoordinate, sizeof blob->XCoordinate, parts.a.data(), parts.a_len);
  PlaceRightAligned(blob->YCoordinate, sizeof blob->YCoordinate, parts.b.data(), parts.b_len);
  return SAR_OK;
}

// Answers a size query before the token is read, then builds the blob.
template <typename Blob, uint32_t (*Build)(uint32_t, Blob *)>
uint32_t ExportBlob(uint32_t token_id, BYTE *out, ULONG *out_len) {
  Blob blob{};
  if (out == nullptr || *out_len < sizeof blob) return AnswerWithSize(&blob, sizeof blob, out, out_len);
  uint32_t rv = Build(token_id, &blob);
  if (rv != SAR_OK) return rv;
  return AnswerWithSize(&blob, sizeof blob, out, out_len);
}

// The token file id in one key slot of the opened container; not_found
// when the container is not listed or the slot is empty.
uint32_t SlotFileId(const ContainerFrame &container, KeySlot slot, uint32_t not_found, ContainerListingEntry *entry,
                    uint16_t *id) {
  uint32_t rv = container.ReadOwnRecord(not_found, entry);
  if (rv != SAR_OK) return rv;
  *id = entry->record.KeyId(slot);
  return *id == 0 ? not_found : SAR_OK;
}

// The opening the two exports share: their arguments, the container frame,
// and the file id in the chosen slot.
uint32_t OpenExportSlot(HCONTAINER container, const ULONG *out_len, KeySlot slot, uint32_t not_found,
                        ContainerFrame *f, ContainerListingEntry *entry, uint16_t *id) {
  if (container == nullptr || out_len == nullptr) return SAR_INVALIDPARAMERR;
  if (uint32_t rv = f->Open(container); rv != SAR_OK) return rv;
  return SlotFileId(*f, slot, not_found, entry, id);
}

// Whether the token has room for a certificate of len bytes once the old
// one of that id is gone. A token that cannot tell its free space is left
// to refuse the creation itself.
uint32_t CheckCertificateRoom(uint32_t token_id, uint32_t cert_id, uint32_t len) {
  uint32_t free_space = 0;
  if (TokenCall<&TokenApi::GetSCFreeSize>(token_id, &free_space) != TK_OK || len <= free_space) return SAR_OK;
  uint32_t old_len = 0;
  if (TokenCall<&TokenApi::ReadCert>(token_id, cert_id, nullptr, &old_len) != TK_OK) old_len = 0;
  return uint64_t{len} <= uint64_t{free_space} + old_len ? SAR_OK : SAR_NO_ROOM;
}

// Writes the new certificate file and records it. The slot is emptied
// before the file is created and names it again only once it is written,
// so that a process killed on the way leaves the slot empty (the file it
// made, unnamed, goes with the next import), never naming a half-written
// certificate.
uint32_t WriteCertificate(const ContainerFrame &f, PlacedContainerRecord *placed, KeySlot slot, uint32_t cert_id,
                          uint32_t user_right, const BYTE *cert, ULONG cert_len) {
  uint32_t rv = SAR_OK;
  if (placed->record.KeyId(slot) != 0) {
    placed->record.SetKeyId(slot, 0);
    rv = WriteContainerRecord(f.token_id(), f.app_id(), *placed);
  }
  TokenFileCreationRecord creation = FileCreationRecord(TK_FILE_KIND_DATA, cert_id, cert_len, 0, user_right, user_right);
  if (rv == SAR_OK) rv = Translate(TokenCall<&TokenApi::CreateFile>(f.token_id(), &creation));
  if (rv == SAR_OK) rv = WriteTokenFile(f.token_id(), 0, cert, cert_len);
  if (rv != SAR_OK) return rv;
  placed->record.SetKeyId(slot, static_cast<uint16_t>(cert_id));
  return WriteContainerRecord(f.token_id(), f.app_id(), *placed);
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pbCert == nullptr || ulCertLen == 0) return SAR_INVALIDPARAMERR;
    ContainerFrame f;
    if (uint32_t rv = f.Open(hContainer); rv != SAR_OK) return rv;
    bool sign = bSignFlag != 0;
    const KeySlot slot = CertSlot(sign);
    uint32_t cert_id = KeySlotFileId(f.app_id(), f.index(), slot);
    uint32_t user_right, admin_right, pin_refs;
    uint32_t rv = AppSlotInfo(AppSlotOf(f.app_id()), &user_right, &admin_right, &pin_refs);
    if (rv == SAR_OK && f.index() >= kContainerTableEntries) rv = SAR_FAIL;
    // Everything that can refuse the import is asked before the old
    // certificate is touched: the container's record and the token's room.
    PlacedContainerRecord placed;
    if (rv == SAR_OK) rv = ReadContainerRecord(f.token_id(), f.app_id(), f.index(), &placed);
    if (rv == SAR_OK) rv = CheckCertificateRoom(f.token_id(), cert_id, ulCertLen);
    if (rv != SAR_OK) return rv;

    // The old certificate goes first. Only a right not held stops the
    // import; a missing file or any other refusal does not.
    uint32_t status = TokenCall<&TokenApi::DeleteFile>(f.token_id(), cert_id);
    if (status == TK_RIGHT_NOT_HELD) return Translate(status);

    PostProgress(kProgressCertStart);
    rv = WriteCertificate(f, &placed, slot, cert_id, user_right, pbCert, ulCertLen);
    if (rv != SAR_OK) {
      TokenCall<&TokenApi::DeleteFile>(f.token_id(), cert_id);
      return rv;
    }
    PostProgress(kProgressCertDone);
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen) {
  return ExportCall([&]() -> ULONG {
    ContainerFrame f;
    ContainerListingEntry entry;
    uint16_t cert_id = 0;
    uint32_t rv =
        OpenExportSlot(hContainer, pulCertLen, CertSlot(bSignFlag != 0), SAR_CERTNOTFOUNTERR, &f, &entry, &cert_id);
    if (rv != SAR_OK) return rv;
    const uint32_t room = *pulCertLen;
    uint32_t length = room;
    uint32_t status = TokenCall<&TokenApi::ReadCert>(f.token_id(), uint32_t{cert_id}, pbCert, &length);
    *pulCertLen = length;  // the token's length, whatever its status
    // A slot naming a file that is gone (its import or deletion was cut
    // short) holds no certificate.
    if (status == TK_FILE_NOT_FOUND) return SAR_CERTNOTFOUNTERR;
    // A success that claims more bytes than the buffer holds would send the
    // caller reading past it: it is answered as the too-small buffer it is.
    if (status == 0 && pbCert != nullptr && length > room) return SAR_BUFFER_TOO_SMALL;
    return Translate(status);
  });
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen) {
  return ExportCall([&]() -> ULONG {
    ContainerFrame f;
    ContainerListingEntry entry;
    uint16_t public_id = 0;
    uint32_t rv =
        OpenExportSlot(hContainer, pulBlobLen, PublicSlot(bSignFlag != 0), SAR_FILE_NOT_EXIST, &f, &entry, &public_id);
    uint32_t token_id = f.token_id();
    if (rv == SAR_OK) rv = SelectTokenFile(token_id, public_id);
    if (rv != SAR_OK) return rv;
    switch (entry.record.key_type) {
      case kKeyTypeRsa1024:
      case kKeyTypeRsa2048: return ExportBlob<RSAPUBLICKEYBLOB, BuildRsaBlob>(token_id, pbBlob, pulBlobLen);
      case kKeyTypeSm2: return ExportBlob<ECCPUBLICKEYBLOB, BuildEccBlob>(token_id, pbBlob, pulBlobLen);
      default: return SAR_FAIL;  // a key file without a recorded key type
    }
  });
}

ULONG DEVAPI SKF_DeleteKeyPairOrCert(HCONTAINER hContainer, BOOL bSignFlag, BOOL bDeleteKeyPair) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr) return SAR_INVALIDPARAMERR;
    ContainerFrame f;
    if (uint32_t rv = f.Open(hContainer); rv != SAR_OK) return rv;
    ContainerListingEntry entry;
    uint32_t rv = f.ReadOwnRecord(SAR_FILE_NOT_EXIST, &entry);
    if (rv != SAR_OK) return rv;
    const uint32_t token_id = f.token_id();
    bool sign = bSignFlag != 0;
    uint16_t ids[3] = {entry.record.KeyId(PublicSlot(sign)), entry.record.KeyId(PrivateSlot(sign)), entry.record.KeyId(CertSlot(sign))};

    // Deletes the named files in order and empties their slots.
    auto remove = [&](std::initializer_list<size_t> which) -> uint32_t {
      for (size_t k : which) {
        if (ids[k] == 0) continue;
        uint32_t status = TokenCall<&TokenApi::DeleteFile>(token_id, uint32_t{ids[k]});
        if (status != TK_OK && status != TK_FILE_NOT_FOUND) return Translate(status);  // gone already is gone
        ids[k] = 0;
      }
      return SAR_OK;
    };
    if (bDeleteKeyPair != 0) {
      if (ids[0] == 0 && ids[1] == 0) return SAR_KEYNOTFOUNTERR;
      rv = remove({0, 1});
    } else {
      if (ids[2] == 0) return SAR_CERTNOTFOUNTERR;
      rv = remove({2});
    }
    if (rv != SAR_OK) return rv;
    if (entry.position >= kContainerTableEntries) return SAR_FAIL;
    return WriteContainerKeySlots(token_id, f.app_id(), entry.position, sign, ids[0], ids[1], ids[2]);
  });
}

}  // extern "C"
