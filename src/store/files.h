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
#include "store/app_frame.h"
#include "store/directory_record.h"

namespace skf {

inline constexpr size_t kFileNameMax = kFileNameField;
inline constexpr uint32_t kFileSizeMax = 0xFFFF;
inline constexpr uint32_t kFirstSkfFileId = 0x9601;
inline constexpr uint32_t kMaxFiles = 12;

// ---- Token file calls (each returns the translated status) ----
uint32_t SelectTokenFile(uint32_t token_id, uint32_t file_id);
// Reads exactly len bytes at offset of the current file; fewer is SAR_FAIL.
uint32_t ReadTokenFileExactly(uint32_t token_id, uint32_t offset, uint8_t *buf, uint32_t len);
uint32_t WriteTokenFile(uint32_t token_id, uint32_t offset, const uint8_t *data, uint32_t len);
// Frees a directory slot of the current directory file (80 zero bytes).
uint32_t ClearDirectorySlot(uint32_t token_id, uint32_t offset);

// A name argument of 1..max_len characters.
bool ValidName(const char *name, size_t max_len);

// ---- File records ----
struct FileListingEntry {
  uint8_t position = 0;
  DirectoryRecord record{};

  std::string name() const { return record.NameIf(kRecordFile); }
};
using FileListing = std::array<FileListingEntry, kMaxFiles>;

// The token file id of the SKF file in directory slot k of the application
// in slot s: 0x9601 + 0x100 * s + k.
inline uint32_t SkfFileId(uint8_t app_slot, size_t directory_slot) {
  return kFirstSkfFileId + 0x100u * app_slot + static_cast<uint32_t>(directory_slot);
}

// Lists the file records of the application directory file in slot order;
// the unused entries of the 12 stay zero.
uint32_t ReadFileDirectory(uint32_t token_id, uint32_t app_id, FileListing *listing);
// The first entry of that name, or null.
const FileListingEntry *FindFileByName(const FileListing &listing, const std::string &name);
// Creates the token file of a free directory slot of the opened
// application, then writes its file record there; the token file is deleted
// again when the record cannot be written.
uint32_t AddFileRecord(const AppFrame &app, const std::string &name, uint32_t size, uint32_t read_rights,
                       uint32_t write_rights);
// Frees the record, then deletes its token file (one already gone counts
// as deleted); the record is put back when the token keeps the file.
uint32_t RemoveFileRecord(uint32_t token_id, const FileListingEntry &entry, uint32_t app_id);

}  // namespace skf
