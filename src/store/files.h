// SKF files: named binary files of an application, each kept as a file
// record in a directory slot of the application directory file and as a
// numbered token file. Also the token file calls and the application
// opening shared by the file, container and certificate code.
#pragma once

#include <skf.h>

#include <array>
#include <cstdint>
#include <string>

#include "frame/call_frame.h"
#include "store/app_directory.h"

namespace skf {

inline constexpr size_t kFileNameMax = 32;
inline constexpr uint32_t kFileSizeMax = 0xFFFF;
inline constexpr uint32_t kFirstSkfFileId = 0x9601;
inline constexpr uint32_t kMaxFiles = 12;

using DirectoryRecord = std::array<uint8_t, kDirectorySlotSize>;

// ---- Token file calls (each returns the translated status) ----
uint32_t SelectTokenFile(uint32_t token_id, uint32_t file_id);
// Reads exactly len bytes at offset of the current file; fewer is SAR_FAIL.
uint32_t ReadTokenFileExactly(uint32_t token_id, uint32_t offset, uint8_t *buf, uint32_t len);
uint32_t WriteTokenFile(uint32_t token_id, uint32_t offset, const uint8_t *data, uint32_t len);
// Frees a directory slot of the current directory file (80 zero bytes).
uint32_t ClearDirectorySlot(uint32_t token_id, uint32_t offset);

// ---- Directory records ----
// The name of a file or container record: its name-length bytes from byte 2,
// when the record has the wanted type, a length of at most max_len and a
// first name byte other than 0; otherwise empty.
std::string RecordName(const DirectoryRecord &record, uint8_t type, size_t max_len);
// A record of the given type carrying name (1..max_len bytes): the type,
// the name length and the name; everything else zero.
DirectoryRecord NamedRecord(uint8_t type, const std::string &name);
// A name argument of 1..max_len characters.
bool ValidName(const char *name, size_t max_len);

// ---- The opening of application-scoped calls ----
struct AppContext {
  uint32_t token_id = 0;
  uint32_t app_id = 0;
  uint32_t pin_refs = 0;
};
// Takes the API lock of the application's device, reads the application's
// token device and ids and selects the application on the token; rv holds
// the first failure. The lock is held for the scope's life.
struct AppScope {
  explicit AppScope(HAPPLICATION app);
  CrossProcessLock lock;
  AppContext app;
  uint32_t rv = SAR_OK;
};

// ---- File records ----
// File record layout.
inline constexpr size_t kFileRecordFileId = 34;  // 16-bit little-endian
inline constexpr size_t kFileRecordSize = 36;    // 16-bit little-endian
inline constexpr size_t kFileRecordReadRights = 38;
inline constexpr size_t kFileRecordWriteRights = 39;
inline constexpr size_t kFileRecordOffset = 40;  // 16-bit little-endian

struct FileListingEntry {
  uint8_t position = 0;
  DirectoryRecord record{};

  std::string name() const { return RecordName(record, kRecordFile, kFileNameMax); }
  uint16_t file_id() const;
  uint16_t size() const;
  uint16_t record_offset() const;
};
using FileListing = std::array<FileListingEntry, kMaxFiles>;

// The token file id of the SKF file in directory slot k of the application
// in slot s: 0x9601 + 0x100 * s + k.
inline uint32_t SkfFileId(uint8_t app_slot, size_t directory_slot) {
  return kFirstSkfFileId + 0x100u * app_slot + static_cast<uint32_t>(directory_slot);
}

// Lists the file records of the application directory file in slot order;
// count is always 12 (unused entries stay zero).
uint32_t ReadFileDirectory(uint32_t token_id, uint32_t app_id, FileListing *listing, uint32_t *count);
// The first entry of that name, or null.
const FileListingEntry *FindFileByName(const FileListing &listing, const std::string &name);
// Writes a file record into a free directory slot and creates its token
// file; the record is freed again when the token file cannot be created.
uint32_t AddFileRecord(HAPPLICATION app, uint32_t app_id, uint32_t token_id, const std::string &name, uint32_t size,
                       uint32_t read_rights, uint32_t write_rights);
// Deletes the token file and frees the record.
uint32_t RemoveFileRecord(uint32_t token_id, const FileListingEntry &entry, uint32_t app_id);

}  // namespace skf
