// Files that belong to applications: the file-creation right of SKF files,
// certificate files, and deleting an application with everything it made.
#include "token_fixture.h"

namespace {

// The three rights are masks, and 0 asks for nothing. Kind and the first field are the same for
// all files made here.
TokenFileCreationRecord Record(uint32_t id, uint32_t size, uint32_t read, uint32_t write, uint32_t third) {
  return TokenFileCreationRecord{1, TK_FILE_KIND_DATA, id, size, read, write, third, {0, 0, 0}};
}

class AppFilesTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    dev_ = AuthenticatedToken("E:");
    // Two applications whose files may be created by their users only.
    MakeApp(0x9100, 0x0201, "FIRST", 0x01, 0x30, 0x01);
    // The file-creation right equals the user right in both applications, 0x01 for FIRST and 0x02
    // for SECOND, so a mask of 0x03 stands for both users at once.
    MakeApp(0x9200, 0x0403, "SECOND", 0x02, 0x50, 0x02);
  }
  void MakeApp(uint32_t id, uint32_t refs, const char* name, uint32_t file_right, uint32_t admin, uint32_t user) {
    // CreateApp takes no id, so SetAppInfo has to name the application first. It also selects it,
    // which leaves SECOND selected after SetUp.
    ASSERT_EQ(VexaCryptSetAppInfo(dev_, id, refs), TK_OK);
    ASSERT_EQ(VexaCryptCreateApp(dev_, name, "admin", 5, "user", 5, file_right, admin, user), TK_OK);
    TokenFileCreationRecord directory = Record(id, 2016, 0, 0, 0);
    ASSERT_EQ(VexaCryptCreateFile(dev_, &directory), TK_OK);
  }
  TKSTATUS Create(const TokenFileCreationRecord& r) { return VexaCryptCreateFile(dev_, &r); }
  // Selecting is the test for existence, so this changes the current file, and any failure reads
  // as absent.
  bool Exists(uint32_t id) { return VexaCryptSelectFile(dev_, 3, id) == TK_OK; }
  uint32_t dev_ = 0;
};

TEST_F(AppFilesTest, SkfFilesNeedTheSelectedApplicationsCreationRight) {
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, 0x9100, 0x0201), TK_OK);
  EXPECT_EQ(Create(Record(0x9601, 10, 0, 0, 0)), TK_RIGHT_NOT_HELD) << "whatever the record says";
  // Only ids in the selected application's range ask for its right: with 0x9100 selected, 0x9701
  // passes although no right is held.
  EXPECT_EQ(Create(Record(0x9701, 10, 0, 0, 0)), TK_OK) << "another application's id range";
  SetRights("E:", 0x02);
  EXPECT_EQ(Create(Record(0x9602, 10, 0, 0, 0)), TK_RIGHT_NOT_HELD) << "the other application's user right";
  SetRights("E:", 0x01);
  EXPECT_EQ(Create(Record(0x9601, 10, 0, 0, 0x01)), TK_OK);
}

TEST_F(AppFilesTest, CertificateFilesAreReplacedUnderTheUserRight) {
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, 0x9100, 0x0201), TK_OK);
  const Bytes cert{0x30, 0x82, 0x01, 0x0A, 0x02};
  // No right is held yet, so a missing file is reported ahead of a missing right.
  EXPECT_EQ(VexaCryptDeleteFile(dev_, 0x9103), TK_FILE_NOT_FOUND);
  EXPECT_EQ(Create(Record(0x9103, 5, 0, 0x01, 0x01)), TK_RIGHT_NOT_HELD);
  SetRights("E:", 0x01);
  ASSERT_EQ(Create(Record(0x9103, 5, 0, 0x01, 0x01)), TK_OK);
  // WriteFile names no file: it writes to the one just created, which is now current.
  ASSERT_EQ(VexaCryptWriteFile(dev_, 0, cert.data(), 5), TK_OK);
  SetRights("E:", 0);
  EXPECT_EQ(VexaCryptDeleteFile(dev_, 0x9103), TK_RIGHT_NOT_HELD) << "an existing certificate is guarded";
  uint8_t buf[16];
  uint32_t len = sizeof(buf);
  ASSERT_EQ(VexaCryptReadCert(dev_, 0x9103, buf, &len), TK_OK) << "anyone reads a certificate";
  EXPECT_EQ(Bytes(buf, buf + len), cert);
}

TEST_F(AppFilesTest, DeletingAnApplicationTakesItsFilesAndPins) {
  // Holds both user rights, so files can be made for either application without switching.
  SetRights("E:", 0x03);
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, 0x9100, 0x0201), TK_OK);
  ASSERT_EQ(Create(Record(0x9601, 100, 0, 0, 0x01)), TK_OK);
  ASSERT_EQ(Create(Record(0x9103, 50, 0, 0x01, 0x01)), TK_OK);
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, 0x9200, 0x0403), TK_OK);
  ASSERT_EQ(Create(Record(0x9701, 100, 0, 0, 0x02)), TK_OK);
  uint32_t free_before = 0, free_after = 0;
  // Measured after the last file is created, so that the difference below comes from the deletion
  // alone.
  ASSERT_EQ(VexaCryptGetSCFreeSize(dev_, &free_before), TK_OK);

  EXPECT_EQ(VexaCryptDelApp(dev_, "THIRD"), TK_FILE_NOT_FOUND);
  ASSERT_EQ(VexaCryptDelApp(dev_, "FIRST"), TK_OK);
  for (uint32_t id : {0x9100u, 0x9601u, 0x9103u}) EXPECT_FALSE(Exists(id)) << std::hex << id;
  for (uint32_t id : {0x9200u, 0x9701u}) EXPECT_TRUE(Exists(id)) << std::hex << id;
  ASSERT_EQ(VexaCryptGetSCFreeSize(dev_, &free_after), TK_OK);
  // The directory file of 2016 bytes and the two files of 100 and 50 come back, 2166 in all.
  // SECOND's files don't count.
  EXPECT_EQ(free_after - free_before, 2016u + 100 + 50);
  uint32_t trials = 0, flags = 0;
  EXPECT_EQ(VexaCryptGetPinTrialsEx(dev_, 1, &trials, &flags), TK_FILE_NOT_FOUND);

  uint32_t len = 512;
  uint8_t list[512];
  ASSERT_EQ(VexaCryptEnumApp(dev_, list, &len), TK_OK);
  EXPECT_EQ(len, 67u);
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, 0x9100, 0x0201), TK_OK);
  EXPECT_EQ(VexaCryptCreateApp(dev_, "FIRST", "a", 3, "u", 3, 0, 0x30, 0x01), TK_OK) << "the slot is free again";

  // Replugging ends the device authentication. SECOND still exists, so the refusal below is about
  // the right and not about a missing application.
  Plug("E:", false);
  Plug("E:", true);
  ASSERT_EQ(VexaCryptConnectDev("E:", &dev_), TK_OK);
  EXPECT_EQ(VexaCryptDelApp(dev_, "SECOND"), TK_RIGHT_NOT_HELD) << "deleting needs device authentication";
}

}  // namespace
