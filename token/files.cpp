// files.cpp - token files: creation, selection, reading, writing, deletion
// and certificates, with the rights of the security state enforced.
#include "answer.h"
#include "entry_points.h"
#include "rights.h"
#include "session.h"

namespace lumo::token::impl {
namespace {

// The one selection mode that SelectFile accepts.
constexpr uint32_t kSelectById = 3;

bool KnownKind(uint32_t kind) {
  switch (kind) {
    case TK_FILE_KIND_DATA:
    case TK_FILE_KIND_RSA_PUBLIC:
    case TK_FILE_KIND_RSA_PRIVATE:
    case TK_FILE_KIND_SM2_PUBLIC:
    case TK_FILE_KIND_SM2_PRIVATE:
      return true;
    default:
      return false;
  }
}

// Private key files never leave the token through the file calls.
bool Readable(const FileInfo& f) { return f.kind != TK_FILE_KIND_RSA_PRIVATE && f.kind != TK_FILE_KIND_SM2_PRIVATE; }

TKSTATUS Need(Device& d, uint32_t right) { return Holds(d.info.rights, right) ? TK_OK : TK_RIGHT_NOT_HELD; }

// Offsets and lengths stay within the file: never a short read or write.
TKSTATUS CheckRange(const FileInfo& f, uint32_t offset, uint32_t len) {
  // Added in 64 bits, because offset 0xFFFFFFFF with len 2 would wrap to 1 in 32 bits and pass.
  // Ending exactly at the file size is allowed, and so is an empty range there.
  return uint64_t{offset} + len <= f.size ? TK_OK : TK_DATA_LEN_INVALID;
}

TKSTATUS CurrentFile(Device& d, FileInfo* out) {
  if (!d.conn.current_file) return TK_FILE_NOT_FOUND;
  // The selection is only an id, so the file is looked up anew each time: another connection may
  // have deleted it since it was selected.
  std::optional<FileInfo> f = d.store.File(*d.conn.current_file);
  if (!f) return TK_FILE_NOT_FOUND;
  *out = *f;
  return TK_OK;
}

// An SKF file of the selected application also needs that application's
// file-creation right, whatever the creation record says.
uint32_t CreationRight(Device& d, const TokenFileCreationRecord& r) {
  std::optional<uint32_t> slot = SlotOfApp(d.conn.app_id);
  if (!slot || !IsSkfFileOfSlot(r.file_id, *slot)) return r.third_right;
  std::optional<AppInfo> app = d.store.App(d.conn.app_id);
  // The rights are bit masks joined by OR: a record asking for 0x10 under an application asking
  // for 0x20 needs 0x30. While the selected slot holds no application, the record's own right
  // stands alone.
  return r.third_right | (app ? app->file_right : 0);
}

TKSTATUS CheckCreationRecord(const TokenFileCreationRecord* r) {
  // The null test comes first, as the other tests read the record. File ids run from 1 to 0xFFFF,
  // and an empty file cannot be created.
  if (!r || r->one != 1 || !KnownKind(r->kind) || r->file_id == 0 || r->file_id > 0xFFFF || r->size == 0)
    return TK_INVALID_PARAM;
  return TK_OK;
}

}  // namespace

// Selection checks no rights; ReadFile and WriteFile do that on each call. An unknown id leaves
// the earlier selection in place.
TKSTATUS SelectFile(uint32_t dev, uint32_t kind, uint32_t file_id) {
  if (kind != kSelectById) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    if (!d.store.File(file_id)) return TK_FILE_NOT_FOUND;
    d.conn.current_file = file_id;
    return TK_OK;
  });
}

TKSTATUS ReadFile(uint32_t dev, uint32_t offset, uint8_t* buf, uint32_t len, uint32_t* read) {
  if ((!buf && len) || !read) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    FileInfo f;
    TKSTATUS status = CurrentFile(d, &f);
    // The kind is tested before the rights, so no right in the security state opens a private key
    // file here. Each later check runs only while the status is still TK_OK, and read is set on
    // success alone.
    if (status == TK_OK && !Readable(f)) status = TK_RIGHT_NOT_HELD;
    if (status == TK_OK) status = Need(d, f.read_right);
    if (status == TK_OK) status = CheckRange(f, offset, len);
    if (status != TK_OK) return status;
    d.store.ReadContent(f.file_id, offset, buf, len);
    *read = len;
    return TK_OK;
  });
}

TKSTATUS WriteFile(uint32_t dev, uint32_t offset, const uint8_t* data, uint32_t len) {
  if (!data && len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    FileInfo f;
    TKSTATUS status = CurrentFile(d, &f);
    // Unlike ReadFile, this makes no test of the kind: a private key file can be written by a
    // holder of its write right.
    if (status == TK_OK) status = Need(d, f.write_right);
    if (status == TK_OK) status = CheckRange(f, offset, len);
    if (status != TK_OK) return status;
    d.store.WriteContent(f.file_id, offset, data, len);
    return TK_OK;
  });
}

TKSTATUS CreateFile(uint32_t dev, const TokenFileCreationRecord* record) {
  if (TKSTATUS status = CheckCreationRecord(record); status != TK_OK) return status;
  const TokenFileCreationRecord r = *record;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    // Rights come before the existence test, so a caller lacking them gets TK_RIGHT_NOT_HELD even
    // for an id already taken.
    if (TKSTATUS status = Need(d, CreationRight(d, r)); status != TK_OK) return status;
    if (d.store.File(r.file_id)) return TK_FILE_EXISTS;
    // Space is reserved by declared size, and filling the token exactly is allowed: with 65000 of
    // 65536 bytes used, 536 more fit and 537 do not.
    if (uint64_t{d.store.UsedBytes()} + r.size > d.info.capacity) return TK_NO_ROOM;
    // The selected application is recorded as the owner; UsablePrivateKeyFile later takes the user
    // right from it.
    d.store.AddFile(FileInfo{r.file_id, r.kind, r.size, r.read_right, r.write_right, r.third_right, d.conn.app_id});
    // The new file becomes the current one, so writing can follow without SelectFile.
    d.conn.current_file = r.file_id;
    return TK_OK;
  });
}

TKSTATUS DeleteFile(uint32_t dev, uint32_t file_id) {
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    std::optional<FileInfo> f = d.store.File(file_id);
    if (!f) return TK_FILE_NOT_FOUND;
    if (TKSTATUS status = Need(d, f->third_right); status != TK_OK) return status;
    d.store.RemoveFile(file_id);
    d.conn.rsa_keys.erase(file_id);
    d.conn.sm2_keys.erase(file_id);
    if (d.conn.current_file == file_id) d.conn.current_file.reset();
    return TK_OK;
  });
}

// The whole content of a certificate file, with the size-query answer.
TKSTATUS ReadCert(uint32_t dev, uint32_t file_id, uint8_t* buf, uint32_t* len) {
  if (!len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    std::optional<FileInfo> f = d.store.File(file_id);
    if (!f || f->kind != TK_FILE_KIND_DATA) return TK_FILE_NOT_FOUND;
    if (TKSTATUS status = Need(d, f->read_right); status != TK_OK) return status;
    // The callback runs only when the buffer is large enough, so a size query reads no content,
    // though it has already passed the rights check.
    return AnswerSized(f->size, buf, len, [&](uint8_t* out) { d.store.ReadContent(file_id, 0, out, f->size); });
  });
}

}  // namespace lumo::token::impl
