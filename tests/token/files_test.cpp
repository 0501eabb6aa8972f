// Token files: rights against the security state, offset and size limits,
// capacity, creation and deletion, certificates.
#include "token_fixture.h"

namespace {

// Exercises token files through the VexaCrypt calls on a token of 1000 bytes. Reads and writes at
// an offset name no file: they act on the current one, set by creating or selecting a file, so
// each test must do one of these first. Rights belong to the token's security state, which
// SetRights changes between calls, while size, offset and capacity limits are checked by stepping
// just past them. Certificates are read by file id instead and need no selection.
TokenFileCreationRecord Record(uint32_t id, uint32_t size, uint32_t read = 0, uint32_t write = 0, uint32_t third = 0,
                               uint32_t kind = TK_FILE_KIND_DATA) {
  return TokenFileCreationRecord{1, kind, id, size, read, write, third, {0, 0, 0}};
}

class FilesTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // A small capacity puts the limit within reach: files of 600 and 400 bytes fill it exactly.
    MakeToken("E:", [](lt::TokenSettings& s) { s.capacity = 1000; });
    dev_ = Connect("E:");
  }
  void Create(const TokenFileCreationRecord& r) { ASSERT_EQ(VexaCryptCreateFile(dev_, &r), TK_OK); }
  TKSTATUS Write(uint32_t offset, const Bytes& data) {
    return VexaCryptWriteFile(dev_, offset, data.data(), static_cast<uint32_t>(data.size()));
  }
  TKSTATUS Read(uint32_t offset, uint32_t len, Bytes* out = nullptr) {
    // The extra last byte is a guard: it shows an overrun by one and keeps the buffer non-empty
    // when len is 0.
    Bytes buf(len + 1, 0xEE);
    uint32_t got = 0;
    TKSTATUS status = VexaCryptReadFile(dev_, offset, buf.data(), len, &got);
    if (out) *out = Bytes(buf.begin(), buf.begin() + got);
    EXPECT_EQ(buf[len], 0xEE) << "nothing written past the length asked for";
    return status;
  }
  uint32_t dev_ = 0;
};

TEST_F(FilesTest, RightsAgainstTheSecurityState) {
  struct Case {
    uint32_t read, write, third, state;
    TKSTATUS read_status, write_status, delete_status;
  };
  // A right is held when all its bits are in the state. 0x30 against state 0x10 lacks 0x20 and is
  // refused; against 0x31 both bits are there. A right of 0 is held in any state.
  const Case cases[] = {
      {0x00, 0x00, 0x00, 0x00, TK_OK, TK_OK, TK_OK},
      {0x01, 0x01, 0x01, 0x00, TK_RIGHT_NOT_HELD, TK_RIGHT_NOT_HELD, TK_RIGHT_NOT_HELD},
      {0x01, 0x01, 0x01, 0x01, TK_OK, TK_OK, TK_OK},
      {0x00, 0x30, 0x30, 0x10, TK_OK, TK_RIGHT_NOT_HELD, TK_RIGHT_NOT_HELD},  // every bit is needed
      {0x00, 0x30, 0x30, 0x31, TK_OK, TK_OK, TK_OK},
      {0x02, 0x01, 0x00, 0x01, TK_RIGHT_NOT_HELD, TK_OK, TK_OK},
      {0x50, 0x02, 0x04, 0x52, TK_OK, TK_OK, TK_RIGHT_NOT_HELD},
  };
  // Each case takes a new id, since a refused deletion leaves its file behind and creating that id
  // again would fail.
  uint32_t id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rights " << c.read << "/" << c.write << "/" << c.third << " state "
                                    << c.state);
    // Creation itself needs the third right, so all bits are set for it and the state under test
    // comes after.
    SetRights("E:", 0xFF);
    Create(Record(++id, 8, c.read, c.write, c.third));
    SetRights("E:", c.state);
    ASSERT_EQ(VexaCryptSelectFile(dev_, 3, id), TK_OK);
    EXPECT_EQ(Read(0, 8), c.read_status);
    EXPECT_EQ(Write(0, Bytes(8, 1)), c.write_status);
    // Deletion comes last, as the read and the write need the file.
    EXPECT_EQ(VexaCryptDeleteFile(dev_, id), c.delete_status);
  }
  SetRights("E:", 0);
  TokenFileCreationRecord needs_user = Record(0x200, 8, 0, 0, 0x01);
  EXPECT_EQ(VexaCryptCreateFile(dev_, &needs_user), TK_RIGHT_NOT_HELD) << "creating needs the third right";
  EXPECT_EQ(VexaCryptLogout(dev_), TK_OK);
}

TEST_F(FilesTest, OffsetsAndLengthsStayInsideTheFile) {
  Create(Record(0x10, 50));
  struct Case {
    uint32_t offset, len;
    TKSTATUS status;
  };
  // The rule is offset + len <= 50, for empty ranges too: 50 + 0 passes, 51 + 0 does not. In the
  // last case the 32-bit sum wraps to 0x10, which would look like a place inside the file.
  const Case cases[] = {{0, 50, TK_OK},         {10, 40, TK_OK},
                        {10, 41, TK_DATA_LEN_INVALID}, {50, 0, TK_OK},
                        {51, 0, TK_DATA_LEN_INVALID},  {0xFFFFFFF0u, 0x20, TK_DATA_LEN_INVALID}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.len);
    EXPECT_EQ(Write(c.offset, Bytes(c.len, 0x5A)), c.status);
    EXPECT_EQ(Read(c.offset, c.len), c.status);
  }
  Bytes content;
  ASSERT_EQ(Read(0, 50, &content), TK_OK);
  EXPECT_EQ(content, Bytes(50, 0x5A)) << "refused writes changed nothing";
}

TEST_F(FilesTest, CreateDeleteAndCapacity) {
  Create(Record(0x10, 600));
  Bytes content;
  ASSERT_EQ(Write(0, Bytes{1, 2, 3}), TK_OK) << "a new file is current";
  ASSERT_EQ(Read(0, 4, &content), TK_OK);
  // The fourth byte was not written: new content reads as zeros.
  EXPECT_EQ(content, (Bytes{1, 2, 3, 0}));

  TokenFileCreationRecord again = Record(0x10, 1);
  EXPECT_EQ(VexaCryptCreateFile(dev_, &again), TK_FILE_EXISTS);
  // 1000 - 600 leaves 400, so 401 is one too many and the next file fits exactly.
  TokenFileCreationRecord too_big = Record(0x11, 401);
  EXPECT_EQ(VexaCryptCreateFile(dev_, &too_big), TK_NO_ROOM);
  Create(Record(0x11, 400));
  // Starts at a value other than 0, so that the 0 expected below must come from the call.
  uint32_t free_size = 99;
  ASSERT_EQ(VexaCryptGetSCFreeSize(dev_, &free_size), TK_OK);
  EXPECT_EQ(free_size, 0u);

  // The token is full here, so the answer also shows that the record is checked before the room
  // for it.
  TokenFileCreationRecord bad = Record(0x12, 1);
  bad.one = 2;
  EXPECT_EQ(VexaCryptCreateFile(dev_, &bad), TK_INVALID_PARAM);
  // File 0x10 exists, so it is the second argument that is refused.
  EXPECT_EQ(VexaCryptSelectFile(dev_, 1, 0x10), TK_INVALID_PARAM);
  EXPECT_EQ(VexaCryptSelectFile(dev_, 3, 0x99), TK_FILE_NOT_FOUND);

  ASSERT_EQ(VexaCryptDeleteFile(dev_, 0x11), TK_OK);
  EXPECT_EQ(VexaCryptDeleteFile(dev_, 0x11), TK_FILE_NOT_FOUND);
  // File 0x10 still exists, but deleting the current file does not make another one current.
  EXPECT_EQ(Read(0, 1), TK_FILE_NOT_FOUND) << "the deleted file was current";
  ASSERT_EQ(VexaCryptGetSCFreeSize(dev_, &free_size), TK_OK);
  EXPECT_EQ(free_size, 400u);
}

TEST_F(FilesTest, PrivateKeyFilesAreNotReadable) {
  // All rights are 0, so the refusal comes from the file's kind alone.
  Create(Record(0x9102, 32, 0, 0, 0, TK_FILE_KIND_SM2_PRIVATE));
  EXPECT_EQ(Read(0, 32), TK_RIGHT_NOT_HELD);
}

TEST_F(FilesTest, ReadCertAnswersSizeQueries) {
  Create(Record(0x9103, 5, 0, 0, 0));
  ASSERT_EQ(Write(0, Bytes{0x30, 0x03, 0x02, 0x01, 0x07}), TK_OK);
  uint32_t len = 0;
  // A null buffer asks only for the length.
  ASSERT_EQ(VexaCryptReadCert(dev_, 0x9103, nullptr, &len), TK_OK);
  EXPECT_EQ(len, 5u);
  uint8_t buf[8] = {0};
  // len is the buffer size going in and the content length coming out, even on refusal, so it is
  // set again before each try.
  len = 4;
  EXPECT_EQ(VexaCryptReadCert(dev_, 0x9103, buf, &len), TK_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(buf[0], 0) << "nothing copied into a short buffer";
  len = sizeof(buf);
  ASSERT_EQ(VexaCryptReadCert(dev_, 0x9103, buf, &len), TK_OK);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x30, 0x03, 0x02, 0x01, 0x07}));
  EXPECT_EQ(VexaCryptReadCert(dev_, 0x9106, buf, &len), TK_FILE_NOT_FOUND);
}

}  // namespace
