/*
 * Loads, builds and searches the directory file in memory; nothing here writes to the token. The
 * plain readers work on whichever file is current, so a caller selects first, while
 * SelectAndReadDirectoryHeader does both steps. FindFreeDirectorySlot chains the full read with
 * FindFreeSlotIn, which can also run on a copy already loaded.
 */
#include "store/app_directory.h"

#include <skf.h>

#include <cstring>

#include "frame/call_frame.h"
#include "store/directory_record.h"

namespace skf {
namespace {

// Reads len bytes at offset 0 of the current file into buf.
uint32_t ReadCurrentFile(uint32_t token_id, uint8_t *buf, uint32_t len, uint32_t *read) {
  *read = 0;
  return Translate(TokenCall<&TokenApi::ReadFile>(token_id, 0u, buf, len, read));
}

}  // namespace

uint32_t ReadDirectoryFile(uint32_t token_id, DirectoryFile *file) {
  file->fill(0);
  uint32_t read = 0;
  uint32_t rv = ReadCurrentFile(token_id, file->data(), kDirectoryFileSize, &read);
  if (rv != SAR_OK) return rv;
  // A short read has to fail: its missing tail is still zero from the fill, and FindFreeSlotIn
  // would take those slots for free ones.
  return read < kDirectoryFileSize ? SAR_FAIL : SAR_OK;
}

uint32_t ReadDirectoryHeader(uint32_t token_id, DirectoryHeader *header) {
  header->fill(0);
  uint32_t read = 0;
  // The count is dropped, so a short header still gives SAR_OK; with no bytes delivered its name
  // length reads as 0.
  return ReadCurrentFile(token_id, header->data(), kDirectoryHeaderSize, &read);
}

uint32_t SelectAndReadDirectoryHeader(uint32_t token_id, uint32_t app_id, DirectoryHeader *header) {
  uint32_t rv = Translate(TokenCall<&TokenApi::SelectFile>(token_id, 3u, app_id));
  if (rv != SAR_OK) return rv;
  return ReadDirectoryHeader(token_id, header);
}

DirectoryHeader BuildDirectoryHeader(const char *name, uint32_t pin_refs, uint8_t file_right) {
  DirectoryHeader h{};
  size_t n = strnlen(name, kHeaderNameSize);
  h[kHeaderNameLength] = static_cast<uint8_t>(n);
  std::memcpy(&h[kHeaderName], name, n);
  // The pair is split into bytes: 0x403 stores 4 for the administrator and 3 for the user.
  h[kHeaderPinRefHigh] = static_cast<uint8_t>(pin_refs >> 8);
  h[kHeaderPinRefLow] = static_cast<uint8_t>(pin_refs);
  h[kHeaderContainerCount] = static_cast<uint8_t>(kContainerTableEntries);
  h[kHeaderFileRight] = file_right;
  return h;
}

uint32_t FindFreeSlotIn(const DirectoryFile &file, uint8_t record_type, uint16_t *offset) {
  size_t of_type = 0;
  for (size_t k = 0; k < kDirectorySlots; ++k) of_type += DirectoryRecord::OfSlot(file, k).type == record_type;
  // The type limit comes before the search: with 12 containers and 3 files, another container is
  // refused although 9 slots are free.
  if (of_type >= kMaxRecordsOfType) return SAR_NO_ROOM;
  for (size_t k = 0; k < kDirectorySlots; ++k) {
    if (DirectoryRecord::OfSlot(file, k).type == kRecordFree) {
      *offset = DirectorySlotOffset(k);
      return SAR_OK;
    }
  }
  return SAR_NO_ROOM;
}

uint32_t FindFreeDirectorySlot(uint32_t token_id, uint8_t record_type, uint16_t *offset) {
  DirectoryFile file;
  uint32_t rv = ReadDirectoryFile(token_id, &file);
  if (rv != SAR_OK) return rv;
  return FindFreeSlotIn(file, record_type, offset);
}

TokenFileCreationRecord FileCreationRecord(uint32_t kind, uint32_t file_id, uint32_t size, uint32_t read_right,
                                           uint32_t write_right, uint32_t third_right) {
  TokenFileCreationRecord r{};
  r.one = 1;
  r.kind = kind;
  r.file_id = file_id & 0xFFFFu;
  r.size = size;
  r.read_right = read_right;
  r.write_right = write_right;
  r.third_right = third_right;
  return r;
}

}  // namespace skf
