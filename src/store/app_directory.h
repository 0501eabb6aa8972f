// The application directory file: the token file (id = application id) in
// which the module keeps an application's name, PIN references, file-creation
// right and the directories of its files and containers. Also the file
// creation record with which every token file of the store is created.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "token_api.h"

namespace skf {

// Whole file: a 96-byte header followed by 24 slots of 80 bytes.
inline constexpr size_t kDirectoryFileSize = 2016;
inline constexpr size_t kDirectoryHeaderSize = 96;
inline constexpr size_t kDirectorySlotSize = 80;
inline constexpr size_t kDirectorySlots = 24;
static_assert(kDirectoryHeaderSize + kDirectorySlots * kDirectorySlotSize == kDirectoryFileSize);

// Offset of directory slot k (0..23) in the file.
inline constexpr uint16_t DirectorySlotOffset(size_t k) {
  return static_cast<uint16_t>(kDirectoryHeaderSize + kDirectorySlotSize * k);
}

// The slot number k of a directory slot offset (96 + 80 k, k < 24).
inline bool DirectorySlotOf(uint32_t offset, size_t *k) {
  if (offset < kDirectoryHeaderSize || (offset - kDirectoryHeaderSize) % kDirectorySlotSize != 0) return false;
  *k = (offset - kDirectoryHeaderSize) / kDirectorySlotSize;
  return *k < kDirectorySlots;
}

// The first byte of a slot: its record type. A free slot is all zero.
inline constexpr uint8_t kRecordFree = 0;
inline constexpr uint8_t kRecordContainer = 1;
inline constexpr uint8_t kRecordFile = 2;
// At most this many records of one type live in one directory.
inline constexpr size_t kMaxRecordsOfType = 12;

// Header layout.
inline constexpr size_t kHeaderNameLength = 0;       // 1 byte, 1..64
inline constexpr size_t kHeaderName = 1;             // 64 bytes, zero-padded, no NUL
inline constexpr size_t kHeaderNameSize = 64;
inline constexpr size_t kHeaderPinRefHigh = 65;      // administrator PIN reference
inline constexpr size_t kHeaderPinRefLow = 66;       // user PIN reference
inline constexpr size_t kHeaderContainerCount = 67;  // always 12
inline constexpr size_t kHeaderContainerTable = 68;  // 12 little-endian 16-bit offsets, 0 = empty
inline constexpr size_t kContainerTableEntries = 12;
inline constexpr size_t kHeaderFileRight = 92;       // file-creation right

using DirectoryFile = std::array<uint8_t, kDirectoryFileSize>;
using DirectoryHeader = std::array<uint8_t, kDirectoryHeaderSize>;

// Reads the whole directory file from the current file (the application's
// directory must already be selected). A token failure is translated; fewer
// than 2016 bytes read gives SAR_FAIL.
uint32_t ReadDirectoryFile(uint32_t token_id, DirectoryFile *file);

// Reads the 96-byte header from the current file; a token failure is
// translated. Bytes the token did not deliver stay zero.
uint32_t ReadDirectoryHeader(uint32_t token_id, DirectoryHeader *header);

// Selects the application's directory file and reads its header.
uint32_t SelectAndReadDirectoryHeader(uint32_t token_id, uint32_t app_id, DirectoryHeader *header);

// The header of a new, empty directory: name, PIN references, a container
// table of 12 empty entries and the file-creation right. The name is cut at
// 64 bytes.
DirectoryHeader BuildDirectoryHeader(const char *name, uint32_t pin_refs, uint8_t file_right);

// The first free slot of a directory already read, for a record of the
// wanted type (1 or 2): SAR_NO_ROOM when 12 records of that type exist or
// no slot is free.
uint32_t FindFreeSlotIn(const DirectoryFile &file, uint8_t record_type, uint16_t *offset);

// Reads the current directory file and finds a free slot in it (see above).
uint32_t FindFreeDirectorySlot(uint32_t token_id, uint8_t record_type, uint16_t *offset);

// The ten-word record with which a token file is created.
TokenFileCreationRecord FileCreationRecord(uint32_t kind, uint32_t file_id, uint32_t size, uint32_t read_right,
                                           uint32_t write_right, uint32_t third_right);

}  // namespace skf
