// The 80-byte records in the slots of the application directory file,
// parsed once into their fields and written back from them. A file record
// (type 2) and a container record (type 1) share the type and the name
// length; their name fields differ in size and their remaining fields
// differ in meaning. Every other type is read with the container layout,
// so that a slot of unknown type still shows its name bytes.
//
//   file record                      container record
//   0      type 2                    0      type 1
//   1      name length (1..32)       1      name length (1..64)
//   2..33  name, zero-padded         2..65  name, zero-padded
//   34     token file id (LE 16)     66..77 six key-slot file ids (LE 16):
//   36     size in bytes (LE 16)            signature public, private,
//   38     read rights                      certificate; encryption public,
//   39     write rights                     private, certificate; 0 = empty
//   40     own offset (LE 16)        78     key type
//   42..79 zero                      79     zero
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/app_directory.h"

namespace skf {

inline constexpr size_t kFileNameField = 32;
inline constexpr size_t kContainerNameField = 64;

// The key-slot fields of a container record, in record order. The token
// file id of slot n of container i in application A is A + 16 * i + n.
enum class KeySlot : uint32_t {
  kSignPublic = 1,
  kSignPrivate = 2,
  kSignCert = 3,
  kEncPublic = 4,
  kEncPrivate = 5,
  kEncCert = 6,
};
inline constexpr size_t kKeySlots = 6;

// Key types of a container record.
inline constexpr uint8_t kKeyTypeNone = 0;
inline constexpr uint8_t kKeyTypeSm2 = 1;
inline constexpr uint8_t kKeyTypeRsa1024 = 2;
inline constexpr uint8_t kKeyTypeRsa2048 = 4;

using RecordBytes = std::array<uint8_t, kDirectorySlotSize>;

struct DirectoryRecord {
  uint8_t type = kRecordFree;
  uint8_t name_length = 0;  // as stored: may exceed the name field
  std::array<uint8_t, kContainerNameField> name_field{};  // a file record has only the first 32

  // File record fields.
  uint16_t file_id = 0;
  uint16_t size = 0;
  uint8_t read_rights = 0;
  uint8_t write_rights = 0;
  uint16_t own_offset = 0;

  // Container record fields.
  std::array<uint16_t, kKeySlots> key_ids{};
  uint8_t key_type = kKeyTypeNone;

  // Reads a record from the first 80 of len bytes (fewer read as a free record).
  static DirectoryRecord Parse(const uint8_t *bytes, size_t len);
  static DirectoryRecord Parse(const RecordBytes &bytes) { return Parse(bytes.data(), bytes.size()); }
  // Directory slot k of a whole directory file.
  static DirectoryRecord OfSlot(const DirectoryFile &file, size_t k);
  // The 80 bytes of the record; fields of the other layout are not written.
  RecordBytes Serialize() const;

  // A record of the given type carrying name (cut at its name field).
  static DirectoryRecord Named(uint8_t type, const std::string &name);

  bool IsFile() const { return type == kRecordFile; }
  size_t NameFieldSize() const { return IsFile() ? kFileNameField : kContainerNameField; }
  // The name-length bytes of the name field, or empty when the length
  // exceeds the field; whatever the type.
  std::string RawName() const;
  // The name of a record of the wanted type: its raw name, when the first
  // name byte is not 0; otherwise empty.
  std::string NameIf(uint8_t wanted_type) const;

  uint16_t KeyId(KeySlot slot) const { return key_ids[static_cast<size_t>(slot) - 1]; }
  void SetKeyId(KeySlot slot, uint16_t id) { key_ids[static_cast<size_t>(slot) - 1] = id; }
};

}  // namespace skf
