// SKF files against the in-memory token store: file records in the
// application directory, their token files and rights, listings, reads
// and writes at the limits.
#include <gtest/gtest.h>
#include <skf.h>

#include <string>
#include <vector>

#include "store/files.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using test::Name;

class FilesTest : public test::StoreTest {
 protected:
  // The default rights let a test create, read and write a file without logging in; tests about
  // rights pass their own.
  ULONG Create(const std::string &name, ULONG size = 50, ULONG read = SECURE_ANYONE_ACCOUNT,
               ULONG write = SECURE_ANYONE_ACCOUNT) {
    return SKF_CreateFile(app, Name(name), size, read, write);
  }
  // Returns exactly the bytes reported by the call, terminators included, so expected values need
  // an explicit length to keep their embedded zeros.
  std::string Enum() {
    char buf[512];
    ULONG size = sizeof buf;
    EXPECT_EQ(SKF_EnumFiles(app, buf, &size), SAR_OK);
    return std::string(buf, size);
  }
};

TEST_F(FilesTest, CreateFileChecksItsArgumentsBeforeTheToken) {
  struct Case {
    const char *label;
    std::string name;
    ULONG size, read, write;
    ULONG rc;
  } cases[] = {
      {"32-character name", std::string(32, 'n'), 50, 0xFF, 0xFF, SAR_OK},
      {"33-character name", std::string(33, 'n'), 50, 0xFF, 0xFF, SAR_INVALIDPARAMERR},
      {"empty name", "", 50, 0xFF, 0xFF, SAR_INVALIDPARAMERR},
      {"size 1", "one", 1, 0xFF, 0xFF, SAR_OK},
      {"size 0xFFFF", "big", 0xFFFF, 0xFF, 0xFF, SAR_OK},
      {"size 0", "zero", 0, 0xFF, 0xFF, SAR_INVALIDPARAMERR},
      {"size 0x10000", "huge", 0x10000, 0xFF, 0xFF, SAR_INVALIDPARAMERR},
      {"read right never", "never", 50, SECURE_NEVER_ACCOUNT, 0xFF, SAR_INVALIDPARAMERR},
      {"write right 0x11", "odd", 50, 0xFF, 0x11, SAR_INVALIDPARAMERR},
  };
  for (const Case &c : cases) {
    // The call log is emptied for each case, so the check below sees only the calls made by this
    // one.
    fake.ClearCalls();
    EXPECT_EQ(Create(c.name, c.size, c.read, c.write), c.rc) << c.label;
    if (c.rc != SAR_OK) {
      // A refused argument must be caught before the token is contacted at all, not merely lead to
      // the right error code.
      EXPECT_TRUE(fake.calls.empty()) << c.label;
    }
  }
  EXPECT_EQ(SKF_CreateFile(nullptr, Name("x"), 1, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateFile(app, nullptr, 1, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
}

TEST_F(FilesTest, FileRecordAndTokenFileFollowTheDirectorySlot) {
  ASSERT_EQ(Create("data", 300, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT), SAR_OK);
  // Slot 0 at offset 96, token file 0x9601.
  std::vector<uint8_t> expected(80);
  expected[0] = 2;
  expected[1] = 4;
  std::memcpy(&expected[2], "data", 4);
  // Two-byte fields are little-endian: id 0x9601 is stored as 01 96, and 300 = 0x012C as 2C 01.
  expected[34] = 0x01, expected[35] = 0x96;  // token file id
  expected[36] = 0x2C, expected[37] = 0x01;  // 300 bytes
  expected[38] = 0x10, expected[39] = 0x01;  // rights as given
  expected[40] = 96, expected[41] = 0;       // the record's own offset
  // The whole 80-byte slot is compared, so bytes after the offset field must be zero as well.
  EXPECT_EQ(Slot(0), expected);
  ASSERT_TRUE(files.count(0x9601));
  const TokenFileCreationRecord &r = files[0x9601].creation;
  EXPECT_EQ(r.one, 1u);
  EXPECT_EQ(r.kind, 0u);
  EXPECT_EQ(r.size, 300u);
  EXPECT_EQ(r.read_right, kUserRight);
  EXPECT_EQ(r.write_right, kAdminRight);
  EXPECT_EQ(r.third_right, kUserRight);  // the application's file-creation right
}

TEST_F(FilesTest, FileAfterAContainerTakesTheNextSlot) {
  PutContainer(0, 0, "c");
  ASSERT_EQ(Create("f"), SAR_OK);
  EXPECT_EQ(Slot(1)[0], 2);
  // The id follows the slot, not the number of files: this is the first file, but it sits in slot
  // 1 and gets 0x9602.
  EXPECT_EQ(U16(DirectorySlotOffset(1) + 34), 0x9602);
  // Slots are 80 bytes long and start at 96, so slot 1 lies at 96 + 80 = 176.
  EXPECT_EQ(U16(DirectorySlotOffset(1) + 40), 176);
  EXPECT_TRUE(files.count(0x9602));
}

TEST_F(FilesTest, TokenFileIdFollowsTheApplicationSlot) {
  HAPPLICATION third = OpenApp(device, 0x9300, "third");
  // A zero-filled directory has all its slots free.
  AddFile(0x9300, std::vector<uint8_t>(kDirectoryFileSize));
  // This occupies slot 0 of the other directory. If that one were searched by mistake, the new
  // file would land in slot 1 and its id would end in 02 instead of 01.
  PutRecord(0, kRecordFile, "x");  // in the first application only
  ASSERT_EQ(SKF_CreateFile(third, Name("f"), 10, 0xFF, SECURE_ADM_ACCOUNT), SAR_OK);
  // Slot 0 gives 0x9601 in the fixture's application but 0x9801 here, so equal slots of two
  // applications do not share a token file.
  ASSERT_TRUE(files.count(0x9801));
  // The caller's SECURE_ADM_ACCOUNT is 0x01 in the directory record, but the token receives 0x90:
  // rights are translated for the creation record.
  EXPECT_EQ(files[0x9801].creation.write_right, 0x90u);
}

TEST_F(FilesTest, ThirteenthFileHasNoRoomWhereverTheFreeSlotsLie) {
  // The first three cases hold twelve files and still have free slots, so the file limit refuses
  // the call. The last holds only eleven files, but with 13 containers all 24 slots are taken.
  struct Case {
    const char *label;
    std::vector<size_t> file_slots;
    std::vector<size_t> container_slots;
  } cases[] = {
      {"twelve files first", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}},
      {"twelve files last", {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}, {}},
      {"twelve files scattered", {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}, {0, 2}},
      {"no free slot at all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
  };
  for (const Case &c : cases) {
    // Starts each case from a fresh store, otherwise records of the previous case would add to the
    // count.
    Reset();
    for (size_t k : c.file_slots) PutRecord(k, kRecordFile, std::string("f").append(std::to_string(k)));
    for (size_t k : c.container_slots) PutRecord(k, kRecordContainer, std::string("c").append(std::to_string(k)));
    std::vector<uint8_t> before = Dir();
    EXPECT_EQ(Create("one-more"), SAR_NO_ROOM) << c.label;
    EXPECT_EQ(Dir(), before) << c.label;
    // The lack of room must be found before a token file is created, or a file without a record
    // would stay on the token.
    EXPECT_EQ(fake.CountOf("CreateFile"), 0u) << c.label;
  }
}

TEST_F(FilesTest, ExistingNameIsRefusedEvenWhenNotLoggedIn) {
  ASSERT_EQ(Create("f"), SAR_OK);
  std::vector<uint8_t> before = Dir();
  fake.ClearCalls();
  // The size differs from the first call, so the name alone decides that the file exists.
  EXPECT_EQ(Create("f", 20), SAR_FILE_ALREADY_EXIST);
  EXPECT_EQ(Dir(), before);
  // The sum is zero only if neither kind of call was made.
  EXPECT_EQ(fake.CountOf("WriteFile") + fake.CountOf("CreateFile"), 0u);
}

TEST_F(FilesTest, RefusedTokenFileFreesTheRecordAgain) {
  // The fake refuses the creation itself, as a token does when the needed right is not held.
  fake.CreateFile = [](uint32_t, const TokenFileCreationRecord *) { return TK_RIGHT_NOT_HELD; };
  EXPECT_EQ(Create("f"), SAR_USER_NOT_LOGGED_IN);
  // The slot must end up all zero; a record left here would list a file that has no token file
  // behind it.
  EXPECT_EQ(Slot(0), std::vector<uint8_t>(80));
}

TEST_F(FilesTest, LeftOverTokenFileOfTheSameIdIsReplaced) {
  // This is the id that slot 0 will be given, already in use by a shorter file with other
  // contents.
  AddFile(0x9601, std::vector<uint8_t>(5, 0xEE));
  ASSERT_EQ(Create("f", 50), SAR_OK);
  // Neither the old length of 5 nor the old 0xEE bytes survive: the new file has 50 zero bytes.
  EXPECT_EQ(files[0x9601].bytes, std::vector<uint8_t>(50));
}

TEST_F(FilesTest, EnumFilesListsNamesInSlotOrder) {
  // An empty list is still one terminating zero byte, not zero bytes.
  EXPECT_EQ(Enum(), std::string(1, '\0'));
  // Slot 3 is filled before slot 1, so a listing in order of creation would differ from one in
  // slot order.
  PutRecord(3, kRecordFile, "bc");
  PutRecord(1, kRecordFile, "a");
  PutRecord(2, kRecordContainer, "c");
  PutRecord(4, kRecordFile, std::string(33, 'z'));  // name too long: not a file record
  // Each name ends in a zero and the list in one more: 2 + 3 + 1 = 6 bytes. The container in slot
  // 2 is left out.
  EXPECT_EQ(Enum(), std::string("a\0bc\0\0", 6));

  ULONG size = 0;
  // With a null buffer the call only reports the size needed.
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 6u);
  char buf[6];
  // One byte too few: the call fails, yet still sets size to the 6 bytes needed.
  size = 5;
  EXPECT_EQ(SKF_EnumFiles(app, buf, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
}

TEST_F(FilesTest, GetFileInfoDescribesTheRecord) {
  std::string name(32, 'q');
  ASSERT_EQ(Create(name, 0xFFFF, SECURE_ADM_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  FILEATTRIBUTE info;
  // The filler makes a field that the call fails to set show up as 0x55 bytes instead of a
  // harmless zero.
  std::memset(&info, 0x55, sizeof info);
  ASSERT_EQ(SKF_GetFileInfo(app, Name(name), &info), SAR_OK);
  // A 32-character name is read by its fixed length here, without relying on a terminator.
  EXPECT_EQ(std::string(info.FileName, 32), name);
  EXPECT_EQ(info.FileSize, 0xFFFFu);
  EXPECT_EQ(info.ReadRights, 0x01u);
  EXPECT_EQ(info.WriteRights, 0x10u);
  EXPECT_EQ(SKF_GetFileInfo(app, Name("missing"), &info), SAR_FILE_NOT_EXIST);
}

TEST_F(FilesTest, ReadsAndWritesStayInsideTheRecordedSize) {
  ASSERT_EQ(Create("f", 50), SAR_OK);
  std::vector<uint8_t> data(41, 0xA5);
  // 10 + 41 = 51 exceeds the 50 bytes of the file, while 10 + 40 ends exactly at its limit.
  EXPECT_EQ(SKF_WriteFile(app, Name("f"), 10, data.data(), 41), SAR_NO_ROOM);
  EXPECT_EQ(SKF_WriteFile(app, Name("f"), 10, data.data(), 40), SAR_OK);
  // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would pass a plain check of the sum against the
  // size.
  EXPECT_EQ(SKF_WriteFile(app, Name("f"), 0xFFFFFFFF, data.data(), 2), SAR_NO_ROOM);  // no wrap-around

  struct Case {
    const char *label;
    ULONG offset, size;
    uint32_t asked;  // 0: the token is not asked
    ULONG out_len;
  } cases[] = {
      {"read past the end is cut at the end", 10, 100, 40, 40},
      {"read inside", 0, 20, 20, 20},
      {"read at the end is empty", 50, 10, 0, 0},
      {"read beyond the end is empty", 60, 10, 0, 0},
  };
  uint32_t asked = 0;
  // The capture copies the old handler before the assignment replaces it, so the wrapper forwards
  // to the store and not to itself. Reads made while current is kAppId are passed on without being
  // recorded.
  fake.ReadFile = [&, store = fake.ReadFile](uint32_t d, uint32_t o, uint8_t *b, uint32_t len, uint32_t *r) {
    if (current != kAppId) asked = len;
    return store(d, o, b, len, r);
  };
  for (const Case &c : cases) {
    asked = 0;
    std::vector<uint8_t> out(c.size, 0);
    // A nonzero start value proves that the call sets the length to 0 for an empty read.
    ULONG out_len = 0xDEAD;
    // Reading at or beyond the end succeeds with no data; it is not an error.
    ASSERT_EQ(SKF_ReadFile(app, Name("f"), c.offset, c.size, out.data(), &out_len), SAR_OK) << c.label;
    EXPECT_EQ(asked, c.asked) << c.label;
    EXPECT_EQ(out_len, c.out_len) << c.label;
  }
  std::vector<uint8_t> out(50);
  ULONG out_len = 0;
  ASSERT_EQ(SKF_ReadFile(app, Name("f"), 10, 50, out.data(), &out_len), SAR_OK);
  // Only 40 bytes lie between offset 10 and the end, and they are the ones written above.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 40), std::vector<uint8_t>(40, 0xA5));
}

TEST_F(FilesTest, TokenThatOverstatesItsReadCountIsNotBelieved) {
  ASSERT_EQ(Create("f", 50), SAR_OK);
  fake.ReadFile = [&, store = fake.ReadFile](uint32_t d, uint32_t o, uint8_t *b, uint32_t len, uint32_t *r) {
    uint32_t status = store(d, o, b, len, r);
    // The data is right but the count claims 1000 bytes more than were asked for.
    if (current != kAppId) *r = len + 1000;
    return status;
  };
  std::vector<uint8_t> out(8);
  ULONG out_len = 0;
  ASSERT_EQ(SKF_ReadFile(app, Name("f"), 0, 8, out.data(), &out_len), SAR_OK);
  // The reported length is held to the 8 bytes requested; passing on 1008 would send the caller
  // past its buffer.
  EXPECT_EQ(out_len, 8u);
}

TEST_F(FilesTest, RightsNotHeldSurfaceFromTheToken) {
  ASSERT_EQ(Create("f", 10, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  uint8_t byte = 1;
  // The write right belongs to the user, so the same call fails before LogIn and succeeds after
  // it.
  EXPECT_EQ(SKF_WriteFile(app, Name("f"), 0, &byte, 1), SAR_USER_NOT_LOGGED_IN);
  LogIn();
  EXPECT_EQ(SKF_WriteFile(app, Name("f"), 0, &byte, 1), SAR_OK);
}

TEST_F(FilesTest, DeleteFileRemovesTokenFileThenRecord) {
  ASSERT_EQ(Create("keep"), SAR_OK);
  ASSERT_EQ(Create("gone"), SAR_OK);
  // Deleting needs the application's file-creation right (the user's here).
  EXPECT_EQ(SKF_DeleteFile(app, Name("gone")), SAR_USER_NOT_LOGGED_IN);
  // The refused deletion leaves both files listed: 5 + 5 + 1 = 11 bytes.
  EXPECT_EQ(Enum(), std::string("keep\0gone\0\0", 11));
  LogIn();
  ASSERT_EQ(SKF_DeleteFile(app, Name("gone")), SAR_OK);
  EXPECT_FALSE(files.count(0x9602));
  // The freed slot is cleared completely, and the record in slot 0 keeps its place.
  EXPECT_EQ(Slot(1), std::vector<uint8_t>(80));
  EXPECT_EQ(Enum(), std::string("keep\0\0", 6));
  EXPECT_EQ(SKF_DeleteFile(app, Name("gone")), SAR_FILE_NOT_EXIST);

}

TEST_F(FilesTest, RecordNamingAnotherOffsetIsNotTrustedWithAWrite) {
  PutRecord(2, kRecordFile, "f");
  // These bytes give the record the token file id 0x9603, the one that belongs to slot 2, so only
  // its offset field is wrong: it holds 0 instead of 96 + 2 * 80 = 256.
  Dir()[DirectorySlotOffset(2) + 34] = 0x03;
  Dir()[DirectorySlotOffset(2) + 35] = 0x96;
  // bytes 40..41 stay 0: the record claims to live over the header
  AddFile(0x9603, std::vector<uint8_t>(4));
  std::vector<uint8_t> before = Dir();
  EXPECT_EQ(SKF_DeleteFile(app, Name("f")), SAR_FAIL);
  EXPECT_EQ(Dir(), before);
  // The mismatch has to be noticed before the token file is removed, otherwise the record would
  // outlive its file.
  EXPECT_TRUE(files.count(0x9603));
}

TEST_F(FilesTest, ShortDirectoryAndClosedApplicationFail) {
  // The 24 slots end at 96 + 24 * 80 = 2016, so 2000 bytes cut off the last one.
  Dir().resize(2000);
  EXPECT_EQ(Create("f"), SAR_FAIL);
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_FAIL);
  ASSERT_EQ(AppEntryClose(app), SAR_OK);
  // The same call that gave SAR_FAIL above now fails on its handle, since the application has been
  // closed.
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace skf
