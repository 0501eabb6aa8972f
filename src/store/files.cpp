// SKF_CreateFile, SKF_DeleteFile, SKF_EnumFiles, SKF_GetFileInfo,
// SKF_ReadFile and SKF_WriteFile, and the file records behind them.
#include "store/files.h"

#include <skf.h>

#include <algorithm>
#include <cstring>

#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "store/app_registry.h"

namespace skf {

uint32_t SelectTokenFile(uint32_t token_id, uint32_t file_id) {
  return Translate(TokenCall<&TokenApi::SelectFile>(token_id, 3u, file_id));
}

uint32_t ReadTokenFileExactly(uint32_t token_id, uint32_t offset, uint8_t *buf, uint32_t len) {
  uint32_t read = 0;
  uint32_t rv = Translate(TokenCall<&TokenApi::ReadFile>(token_id, offset, buf, len, &read));
  if (rv != SAR_OK) return rv;
  return read == len ? SAR_OK : SAR_FAIL;
}

uint32_t WriteTokenFile(uint32_t token_id, uint32_t offset, const uint8_t *data, uint32_t len) {
  return Translate(TokenCall<&TokenApi::WriteFile>(token_id, offset, data, len));
}

uint32_t ClearDirectorySlot(uint32_t token_id, uint32_t offset) {
  const RecordBytes zeros{};
  return WriteTokenFile(token_id, offset, zeros.data(), kDirectorySlotSize);
}

bool ValidName(const char *name, size_t max_len) {
  if (name == nullptr) return false;
  size_t n = strnlen(name, max_len + 1);
  return n >= 1 && n <= max_len;
}

namespace {

// The token right of an SKF read or write right (already checked to be
// one of the three accepted values).
uint32_t TokenRightOf(uint32_t skf_right, uint32_t user_right, uint32_t admin_right) {
  if (skf_right == SECURE_ADM_ACCOUNT) return admin_right;
  if (skf_right == SECURE_USER_ACCOUNT) return user_right;
  return 0;
}

bool ValidFileRight(uint32_t right) {
  return right == SECURE_ADM_ACCOUNT || right == SECURE_USER_ACCOUNT || right == SECURE_ANYONE_ACCOUNT;
}

DirectoryRecord BuildFileRecord(const std::string &name, uint32_t file_id, uint32_t size, uint32_t read_rights,
                                uint32_t write_rights, uint16_t offset) {
  DirectoryRecord r = DirectoryRecord::Named(kRecordFile, name);
  r.file_id = static_cast<uint16_t>(file_id);
  r.size = static_cast<uint16_t>(size);
  r.read_rights = static_cast<uint8_t>(read_rights);
  r.write_rights = static_cast<uint8_t>(write_rights);
  r.own_offset = offset;
  return r;
}

// The common opening of the file functions: the application frame, then
// the file listing.
uint32_t OpenFiles(HAPPLICATION h, AppFrame *app, FileListing *listing) {
  uint32_t rv = app->Open(h);
  return rv != SAR_OK ? rv : ReadFileDirectory(app->token_id(), app->app_id(), listing);
}

// The opening of SKF_ReadFile and SKF_WriteFile: the files opening, then
// the named file, which must have a token file behind it.
uint32_t OpenExistingFile(HAPPLICATION h, const char *name, AppFrame *app, FileListing *listing,
                          const FileListingEntry **out) {
  uint32_t rv = OpenFiles(h, app, listing);
  if (rv != SAR_OK) return rv;
  const FileListingEntry *entry = FindFileByName(*listing, name);
  if (!entry || entry->record.file_id == 0) return SAR_FILE_NOT_EXIST;
  *out = entry;
  return SAR_OK;
}

// The arguments SKF_ReadFile and SKF_WriteFile both need.
bool FileIoArgs(HAPPLICATION h, const char *name, const void *data, ULONG size) {
  return h != nullptr && data != nullptr && size != 0 && ValidName(name, kFileNameMax);
}

}  // namespace

uint32_t ReadFileDirectory(uint32_t token_id, uint32_t app_id, FileListing *listing) {
  listing->fill(FileListingEntry{});
  uint32_t rv = SelectTokenFile(token_id, app_id);
  if (rv != SAR_OK) return rv;
  DirectoryFile file;
  rv = ReadDirectoryFile(token_id, &file);
  if (rv != SAR_OK) return rv;
  size_t n = 0;
  for (size_t k = 0; k < kDirectorySlots && n < listing->size(); ++k) {
    DirectoryRecord record = DirectoryRecord::OfSlot(file, k);
    if (record.NameIf(kRecordFile).empty()) continue;
    (*listing)[n].position = static_cast<uint8_t>(n);
    (*listing)[n].record = record;
    ++n;
  }
  return SAR_OK;
}

const FileListingEntry *FindFileByName(const FileListing &listing, const std::string &name) {
  for (const FileListingEntry &e : listing) {
    if (!name.empty() && e.name() == name) return &e;
  }
  return nullptr;
}

uint32_t AddFileRecord(const AppFrame &app, const std::string &name, uint32_t size, uint32_t read_rights,
                       uint32_t write_rights) {
  const uint32_t token_id = app.token_id();
  const uint32_t app_id = app.app_id();
  uint8_t app_slot = AppSlotOf(app_id);
  uint32_t user_right, admin_right, pin_refs;
  uint32_t rv = AppSlotInfo(app_slot, &user_right, &admin_right, &pin_refs);
  if (rv == SAR_OK) rv = SelectTokenFile(token_id, app_id);
  uint16_t offset = 0;
  if (rv == SAR_OK) rv = FindFreeDirectorySlot(token_id, kRecordFile, &offset);
  size_t k = 0;
  if (rv == SAR_OK && !DirectorySlotOf(offset, &k)) rv = SAR_FAIL;
  if (rv != SAR_OK) return rv;

  const uint32_t file_right = app.file_right();

  // The token file comes first and its record last, so that no record ever
  // names a token file that is not there. A process killed in between
  // leaves a token file of this slot's id that nothing names: the next
  // creation in this slot removes it first.
  uint32_t file_id = SkfFileId(app_slot, k);
  TokenFileCreationRecord creation =
      FileCreationRecord(TK_FILE_KIND_DATA, file_id, size, TokenRightOf(read_rights, user_right, admin_right),
                         TokenRightOf(write_rights, user_right, admin_right), file_right);
  TokenCall<&TokenApi::DeleteFile>(token_id, file_id);  // a left-over token file of this id goes
  rv = Translate(TokenCall<&TokenApi::CreateFile>(token_id, &creation));
  if (rv != SAR_OK) return rv;  // no record written, nothing to undo
  RecordBytes record = BuildFileRecord(name, file_id, size, read_rights, write_rights, offset).Serialize();
  rv = SelectTokenFile(token_id, app_id);
  if (rv == SAR_OK) rv = WriteTokenFile(token_id, offset, record.data(), kDirectorySlotSize);
  if (rv != SAR_OK) TokenCall<&TokenApi::DeleteFile>(token_id, file_id);
  return rv;
}

uint32_t RemoveFileRecord(uint32_t token_id, const FileListingEntry &entry, uint32_t app_id) {
  // The record names its own slot; one that names anything else (the
  // header, say) is not trusted with a write.
  size_t k = 0;
  const uint16_t offset = entry.record.own_offset;
  if (!DirectorySlotOf(offset, &k)) return SAR_FAIL;
  // The record goes first, so that a process killed before the token file
  // is deleted leaves that file unnamed (the next creation in the slot
  // removes it), never a name without its file.
  uint32_t rv = SelectTokenFile(token_id, app_id);
  if (rv == SAR_OK) rv = ClearDirectorySlot(token_id, offset);
  if (rv != SAR_OK || entry.record.file_id == 0) return rv;
  uint32_t status = TokenCall<&TokenApi::DeleteFile>(token_id, uint32_t{entry.record.file_id});
  if (status == TK_OK || status == TK_FILE_NOT_FOUND) return SAR_OK;  // gone already is gone
  // The token keeps its file (a right not held, say): the file stays listed.
  RecordBytes record = entry.record.Serialize();
  if (SelectTokenFile(token_id, app_id) == SAR_OK) WriteTokenFile(token_id, offset, record.data(), kDirectorySlotSize);
  return Translate(status);
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights) {
  return ExportCall([&]() -> ULONG {
    if (hApplication == nullptr || szFileName == nullptr || ulFileSize == 0 || ulFileSize > kFileSizeMax ||
        !ValidName(szFileName, kFileNameMax) || !ValidFileRight(ulReadRights) || !ValidFileRight(ulWriteRights)) {
      return SAR_INVALIDPARAMERR;
    }
    AppFrame f;
    FileListing listing{};
    if (uint32_t rv = OpenFiles(hApplication, &f, &listing); rv != SAR_OK) return rv;
    if (FindFileByName(listing, szFileName)) return SAR_FILE_ALREADY_EXIST;
    return AddFileRecord(f, szFileName, ulFileSize, ulReadRights, ulWriteRights);
  });
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return ExportCall([&]() -> ULONG {
    if (hApplication == nullptr || !ValidName(szFileName, kFileNameMax)) return SAR_INVALIDPARAMERR;
    AppFrame f;
    FileListing listing{};
    if (uint32_t rv = OpenFiles(hApplication, &f, &listing); rv != SAR_OK) return rv;
    const FileListingEntry *entry = FindFileByName(listing, szFileName);
    if (!entry) return SAR_FILE_NOT_EXIST;
    return RemoveFileRecord(f.token_id(), *entry, f.app_id());
  });
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize) {
  return ExportCall([&]() -> ULONG {
    if (pulSize == nullptr || hApplication == nullptr) return SAR_INVALIDPARAMERR;
    AppFrame f;
    FileListing listing{};
    if (uint32_t rv = OpenFiles(hApplication, &f, &listing); rv != SAR_OK) return rv;
    std::string list;
    for (const FileListingEntry &e : listing) {
      std::string name = e.name();
      if (!name.empty()) list.append(name).push_back('\0');
    }
    list.push_back('\0');
    return AnswerWithSize(list.data(), static_cast<ULONG>(list.size()), szFileList, pulSize);
  });
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo) {
  return ExportCall([&]() -> ULONG {
    if (hApplication == nullptr || pFileInfo == nullptr || !ValidName(szFileName, kFileNameMax)) {
      return SAR_INVALIDPARAMERR;
    }
    AppFrame f;
    FileListing listing{};
    if (uint32_t rv = OpenFiles(hApplication, &f, &listing); rv != SAR_OK) return rv;
    const FileListingEntry *entry = FindFileByName(listing, szFileName);
    if (!entry) return SAR_FILE_NOT_EXIST;
    std::memset(pFileInfo, 0, sizeof *pFileInfo);
    std::memcpy(pFileInfo->FileName, szFileName, strnlen(szFileName, kFileNameMax));
    pFileInfo->FileSize = entry->record.size;
    pFileInfo->ReadRights = entry->record.read_rights;
    pFileInfo->WriteRights = entry->record.write_rights;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                          ULONG *pulOutLen) {
  return ExportCall([&]() -> ULONG {
    if (!FileIoArgs(hApplication, szFileName, pbOutData, ulSize) || pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
    AppFrame f;
    FileListing listing{};
    const FileListingEntry *entry = nullptr;
    uint32_t rv = OpenExistingFile(hApplication, szFileName, &f, &listing, &entry);
    if (rv == SAR_OK) rv = SelectTokenFile(f.token_id(), entry->record.file_id);
    if (rv != SAR_OK) return rv;
    // At or past the end of the file there is nothing to read: an empty
    // read, without asking the token.
    if (ulOffset >= entry->record.size) {
      *pulOutLen = 0;
      return SAR_OK;
    }
    uint32_t length = std::min<uint32_t>(ulSize, entry->record.size - ulOffset);
    uint32_t read = 0;
    rv = Translate(TokenCall<&TokenApi::ReadFile>(f.token_id(), ulOffset, pbOutData, length, &read));
    if (rv != SAR_OK) return rv;
    *pulOutLen = std::min(read, length);
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize) {
  return ExportCall([&]() -> ULONG {
    if (!FileIoArgs(hApplication, szFileName, pbData, ulSize) || ulSize > kFileSizeMax) return SAR_INVALIDPARAMERR;
    AppFrame f;
    FileListing listing{};
    const FileListingEntry *entry = nullptr;
    uint32_t rv = OpenExistingFile(hApplication, szFileName, &f, &listing, &entry);
    if (rv == SAR_OK && uint64_t{ulOffset} + ulSize > entry->record.size) rv = SAR_NO_ROOM;
    if (rv == SAR_OK) rv = SelectTokenFile(f.token_id(), entry->record.file_id);
    if (rv != SAR_OK) return rv;
    return WriteTokenFile(f.token_id(), ulOffset, pbData, ulSize);
  });
}

}  // extern "C"
