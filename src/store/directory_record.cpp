/*
 * Converts directory slots between their 80 stored bytes and typed fields. Parse and Serialize
 * walk the fields in the same order and let the type byte choose the layout, so a change to one
 * needs the matching change in the other.
 */
#include "store/directory_record.h"

#include "frame/bytes.h"

namespace skf {

DirectoryRecord DirectoryRecord::Parse(const uint8_t *bytes, size_t len) {
  DirectoryRecord r;
  if (bytes == nullptr || len < kDirectorySlotSize) return r;  // a short record reads as free
  ByteReader in(bytes, kDirectorySlotSize);
  in.U8(&r.type);
  in.U8(&r.name_length);
  // The type must already be read, since it sets how far this copy moves the reader: 32 bytes for
  // a file record, so file_id comes from offset 34, or 64 otherwise, so the key ids start at 66.
  in.Copy(r.name_field.data(), r.NameFieldSize());
  if (r.IsFile()) {
    in.U16Le(&r.file_id);
    in.U16Le(&r.size);
    in.U8(&r.read_rights);
    in.U8(&r.write_rights);
    in.U16Le(&r.own_offset);
  } else {
    for (uint16_t &id : r.key_ids) in.U16Le(&id);
    in.U8(&r.key_type);
  }
  return r;
}

DirectoryRecord DirectoryRecord::OfSlot(const DirectoryFile &file, size_t k) {
  if (k >= kDirectorySlots) return DirectoryRecord{};
  return Parse(file.data() + DirectorySlotOffset(k), kDirectorySlotSize);
}

RecordBytes DirectoryRecord::Serialize() const {
  RecordBytes bytes{};
  ByteWriter out(bytes.data(), bytes.size());
  out.U8(type);
  out.U8(name_length);
  out.Bytes(name_field.data(), NameFieldSize());
  if (IsFile()) {
    out.U16Le(file_id);
    out.U16Le(size);
    out.U8(read_rights);
    out.U8(write_rights);
    out.U16Le(own_offset);
  } else {
    for (uint16_t id : key_ids) out.U16Le(id);
    out.U8(key_type);
  }
  return bytes;  // the rest stays zero
}

DirectoryRecord DirectoryRecord::Named(uint8_t type, const std::string &name) {
  DirectoryRecord r;
  r.type = type;
  size_t n = name.size() < r.NameFieldSize() ? name.size() : r.NameFieldSize();
  r.name_length = static_cast<uint8_t>(n);
  name.copy(reinterpret_cast<char *>(r.name_field.data()), n);
  return r;
}

std::string DirectoryRecord::RawName() const {
  // Parse keeps the stored length unchecked, so the bound is applied here: a file record claiming
  // 40 name bytes gives an empty name, not bytes beyond its 32-byte field.
  if (name_length > NameFieldSize()) return std::string();
  return std::string(reinterpret_cast<const char *>(name_field.data()), name_length);
}

std::string DirectoryRecord::NameIf(uint8_t wanted_type) const {
  if (type != wanted_type || name_field[0] == 0) return std::string();
  return RawName();
}

}  // namespace skf
