// The directory record parser and writer: both layouts byte for byte, the
// round trip, and records that are short or claim names beyond their field.
#include <gtest/gtest.h>

#include <string>

#include "store/directory_record.h"

namespace skf {
namespace {

RecordBytes Bytes(std::initializer_list<std::pair<size_t, uint8_t>> set) {
  RecordBytes b{};
  for (auto [at, v] : set) b[at] = v;
  return b;
}

TEST(DirectoryRecordTest, FileRecordFieldsAndRoundTrip) {
  RecordBytes bytes = Bytes({{0, 2}, {1, 2}, {2, 'f'}, {3, 'x'}, {34, 0x05}, {35, 0x96}, {36, 0x2C}, {37, 0x01},
                             {38, 0x10}, {39, 0xFF}, {40, 0x50}, {41, 0x01}});
  DirectoryRecord r = DirectoryRecord::Parse(bytes);
  EXPECT_EQ(r.NameIf(kRecordFile), "fx");
  EXPECT_EQ(r.NameIf(kRecordContainer), "");
  EXPECT_EQ(r.file_id, 0x9605);
  EXPECT_EQ(r.size, 300);
  EXPECT_EQ(r.read_rights, 0x10);
  EXPECT_EQ(r.write_rights, 0xFF);
  EXPECT_EQ(r.own_offset, 336);
  EXPECT_EQ(r.Serialize(), bytes);
}

TEST(DirectoryRecordTest, ContainerRecordFieldsAndRoundTrip) {
  RecordBytes bytes = Bytes({{0, 1}, {1, 1}, {2, 'c'}, {65, 'z'}, {66, 0x01}, {67, 0x91}, {70, 0x03}, {71, 0x91},
                             {76, 0x06}, {77, 0x91}, {78, kKeyTypeRsa2048}});
  DirectoryRecord r = DirectoryRecord::Parse(bytes);
  EXPECT_EQ(r.NameIf(kRecordContainer), "c");
  EXPECT_EQ(r.KeyId(KeySlot::kSignPublic), 0x9101);
  EXPECT_EQ(r.KeyId(KeySlot::kSignPrivate), 0);
  EXPECT_EQ(r.KeyId(KeySlot::kSignCert), 0x9103);
  EXPECT_EQ(r.KeyId(KeySlot::kEncCert), 0x9106);
  EXPECT_EQ(r.key_type, kKeyTypeRsa2048);
  EXPECT_EQ(r.Serialize(), bytes);

  r.SetKeyId(KeySlot::kEncPublic, 0x9104);
  RecordBytes changed = r.Serialize();
  EXPECT_EQ(changed[72], 0x04);
  EXPECT_EQ(changed[73], 0x91);
}

TEST(DirectoryRecordTest, NamesBeyondTheFieldAndShortRecords) {
  // A file name length of 33 runs past the 32-byte field: no name at all.
  EXPECT_EQ(DirectoryRecord::Parse(Bytes({{0, 2}, {1, 33}, {2, 'a'}})).RawName(), "");
  EXPECT_EQ(DirectoryRecord::Parse(Bytes({{0, 1}, {1, 64}, {2, 'a'}})).RawName().size(), 64u);
  EXPECT_EQ(DirectoryRecord::Parse(Bytes({{0, 1}, {1, 65}, {2, 'a'}})).RawName(), "");
  // A first name byte of 0 is no name of its type, though the raw name has its length.
  DirectoryRecord zero_first = DirectoryRecord::Parse(Bytes({{0, 1}, {1, 2}, {3, 'b'}}));
  EXPECT_EQ(zero_first.NameIf(kRecordContainer), "");
  EXPECT_EQ(zero_first.RawName(), std::string("\0b", 2));
  // Fewer than 80 bytes read as a free record.
  RecordBytes full = Bytes({{0, 1}, {1, 1}, {2, 'c'}});
  EXPECT_EQ(DirectoryRecord::Parse(full.data(), 79).type, kRecordFree);
  // A name longer than the field is cut by Named.
  EXPECT_EQ(DirectoryRecord::Named(kRecordFile, std::string(40, 'n')).NameIf(kRecordFile), std::string(32, 'n'));
}

}  // namespace
}  // namespace skf
