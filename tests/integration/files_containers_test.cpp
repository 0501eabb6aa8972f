// Files, containers and certificates end to end against the software
// token: the round trip through the exports, the application directory
// file as it lies on the token (parsed here byte by byte), the token's own
// rights, and two processes writing one directory at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <skf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "token_api.h"
#include "integration/skf_fixture.h"

namespace skf::itest {

// Drives files, containers and certificates through the exported SKF calls, then checks the
// outcome a second way by reading the token's directory file without the module. The fixture hands
// a test a token with application "APP" and nobody logged in, so a test that needs the user right
// calls LogIn first. ReadTokenFile fetches raw bytes, and U16 and fixed offsets take them apart: a
// 96-byte header with the container table at 68, then 24 records of 80 bytes, 2016 in all. A
// change to that layout has to be carried through the offsets in these tests.
DEVHANDLE ConnectAuthenticated(const char *number);  // applications_test.cpp

namespace {

constexpr char kToken[] = "USBKEY  QRVL01";
constexpr char kUserPin[] = "87654321";

// Splits a run of NUL-terminated names closed by an empty one: "a\0bc\0\0" gives {"a", "bc"}, and
// a buffer that starts with NUL gives an empty vector. The closing empty name is a precondition,
// since the walk has no other end.
std::vector<std::string> MultiString(const char *p) {
  std::vector<std::string> names;
  for (; *p; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

// Little-endian: bytes 0x60 0x00 give 96, and 0x03 0x91 give 0x9103. The caller must keep at + 1
// inside the vector, as operator[] checks no range.
uint16_t U16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Reads a token file straight from the software token, beside the module.
std::vector<uint8_t> ReadTokenFile(uint32_t app_id, uint32_t file_id, uint32_t len) {
  std::string path = std::string(SKF_LIB_DIR) + "/" + SKF_TOKEN_FILE;
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib, nullptr);
  if (!lib) return {};
  // The calls build on each other: connect yields dev, set_app picks the application, select picks
  // a file in it, and read works on that selection.
  auto connect = reinterpret_cast<TokenFn_ConnectDev>(dlsym(lib, "VexaCryptConnectDev"));
  auto set_app = reinterpret_cast<TokenFn_SetAppInfo>(dlsym(lib, "VexaCryptSetAppInfo"));
  auto select = reinterpret_cast<TokenFn_SelectFile>(dlsym(lib, "VexaCryptSelectFile"));
  auto read = reinterpret_cast<TokenFn_ReadFile>(dlsym(lib, "VexaCryptReadFile"));
  std::vector<uint8_t> bytes(len);
  uint32_t dev = 0, got = 0;
  EXPECT_EQ(connect(kToken, &dev), TK_OK);
  EXPECT_EQ(set_app(dev, app_id, 0x0201), TK_OK);
  EXPECT_EQ(select(dev, 3, file_id), TK_OK);
  EXPECT_EQ(read(dev, 0, bytes.data(), len, &got), TK_OK);
  // The vector has len bytes however many were read, so a short read shows here and not in the
  // caller's size check.
  EXPECT_EQ(got, len);
  // Not disconnected: the token library is the module's own (one dlopen
  // handle per process), and may hand this connection the module's id.
  dlclose(lib);
  return bytes;
}

class FilesContainersEndToEnd : public SoftTokenTest {
 protected:
  // The device handle is local; of what is opened here only app is kept for the tests.
  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken(kToken);
    DEVHANDLE dev = ConnectAuthenticated("769");
    ASSERT_EQ(SKF(SKF_CreateApplication)(dev, S("APP"), S("12345678"), 5, S(kUserPin), 5, SECURE_USER_ACCOUNT, &app),
              SAR_OK);
  }
  // Takes the handle as an argument because one test logs in to an application it has created
  // anew, not to app.
  void LogIn(HAPPLICATION h) {
    ULONG retry = 0;
    ASSERT_EQ(SKF(SKF_VerifyPIN)(h, USER_TYPE, S(kUserPin), &retry), SAR_OK);
  }
  std::vector<std::string> Files(HAPPLICATION h) {
    // Zeroed, so that MultiString finds its closing empty name even when the call writes nothing.
    char buf[512] = {};
    ULONG size = sizeof buf;
    EXPECT_EQ(SKF(SKF_EnumFiles)(h, buf, &size), SAR_OK);
    return MultiString(buf);
  }
  std::vector<std::string> Containers(HAPPLICATION h) {
    char buf[1024] = {};
    ULONG size = sizeof buf;
    EXPECT_EQ(SKF(SKF_EnumContainer)(h, buf, &size), SAR_OK);
    return MultiString(buf);
  }

  HAPPLICATION app = nullptr;
};

TEST_F(FilesContainersEndToEnd, RoundTripLeavesTheDirectoryLayoutOnTheToken) {
  LogIn(app);
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF(SKF_CreateContainer)(app, S("keys"), &c), SAR_OK);
  ASSERT_EQ(SKF(SKF_CreateFile)(app, S("notes"), 50, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);

  std::vector<uint8_t> data(40);
  // Multiples of 7 do not repeat modulo 256 within 40 steps, so a shifted or repeated byte would
  // be visible.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(SKF(SKF_WriteFile)(app, S("notes"), 10, data.data(), 40), SAR_OK);
  std::vector<uint8_t> back(100);
  ULONG got = 0;
  // Asks for 100 bytes at offset 10 of a 50-byte file: 50 - 10 = 40 remain, and the short read is
  // a success.
  ASSERT_EQ(SKF(SKF_ReadFile)(app, S("notes"), 10, 100, back.data(), &got), SAR_OK);
  ASSERT_EQ(got, 40u);
  back.resize(got);
  EXPECT_EQ(back, data);
  FILEATTRIBUTE info{};
  ASSERT_EQ(SKF(SKF_GetFileInfo)(app, S("notes"), &info), SAR_OK);
  EXPECT_EQ(info.FileSize, 50u);
  EXPECT_EQ(info.WriteRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));

  // Opens like a DER SEQUENCE with a two-byte length, but those length bytes are 0x3030, not the
  // real size. The test therefore also relies on the import taking the bytes as they are.
  std::vector<uint8_t> cert(300, 0x30);
  cert[1] = 0x82;
  ASSERT_EQ(SKF(SKF_ImportCertificate)(c, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
  ULONG len = 0;
  // A null buffer asks for the length only; the second call then fills a buffer of that size.
  ASSERT_EQ(SKF(SKF_ExportCertificate)(c, TRUE, nullptr, &len), SAR_OK);
  ASSERT_EQ(len, cert.size());
  std::vector<uint8_t> exported(len);
  ASSERT_EQ(SKF(SKF_ExportCertificate)(c, TRUE, exported.data(), &len), SAR_OK);
  EXPECT_EQ(exported, cert);
  EXPECT_EQ(SKF(SKF_ExportCertificate)(c, FALSE, nullptr, &len), SAR_CERTNOTFOUNTERR);
  // 9 is a marker, so the 0 expected below must have been written by the call.
  ULONG type = 9;
  EXPECT_EQ(SKF(SKF_GetContainerType)(c, &type), SAR_OK);
  EXPECT_EQ(type, 0u);

  // The directory file, field by field.
  std::vector<uint8_t> dir = ReadTokenFile(0x9100, 0x9100, 2016);
  ASSERT_EQ(dir.size(), 2016u);
  // Names are stored with their length in front: 3, then "APP".
  EXPECT_EQ(dir[0], 3);
  EXPECT_EQ(std::string(dir.begin() + 1, dir.begin() + 4), "APP");
  EXPECT_EQ(dir[65], 0x02);
  EXPECT_EQ(dir[66], 0x01);
  EXPECT_EQ(dir[67], 12);
  // The table has twelve two-byte entries, bytes 68 to 91. An entry holds the offset of a
  // container record, or 0 when unused.
  EXPECT_EQ(U16(dir, 68), 96) << "container 0 in the first slot";
  for (size_t i = 1; i < 12; ++i) EXPECT_EQ(U16(dir, 68 + 2 * i), 0) << i;
  EXPECT_EQ(dir[92], 0x01) << "file-creation right: the user right of slot 0";

  // Record k starts at 96 + 80 * k, so the container made first is at 96 and the file made next at
  // 176. The first byte of a record tells its kind: 1 container, 2 file, 0 free.
  const size_t c0 = 96, f0 = 176;
  EXPECT_EQ(dir[c0], 1);
  EXPECT_EQ(dir[c0 + 1], 4);
  EXPECT_EQ(std::string(dir.begin() + c0 + 2, dir.begin() + c0 + 6), "keys");
  EXPECT_EQ(U16(dir, c0 + 70), 0x9103) << "signature certificate";
  for (size_t field : {66, 68, 72, 74, 76}) EXPECT_EQ(U16(dir, c0 + field), 0) << field;
  EXPECT_EQ(dir[c0 + 78], 0);

  EXPECT_EQ(dir[f0], 2);
  EXPECT_EQ(dir[f0 + 1], 5);
  EXPECT_EQ(std::string(dir.begin() + f0 + 2, dir.begin() + f0 + 7), "notes");
  EXPECT_EQ(U16(dir, f0 + 34), 0x9602);
  EXPECT_EQ(U16(dir, f0 + 36), 50);
  // The read right and then the write right as given to SKF_CreateFile: anyone, then the user.
  EXPECT_EQ(dir[f0 + 38], 0xFF);
  EXPECT_EQ(dir[f0 + 39], 0x10);
  // A file record carries its own offset, here 96 + 80 * 1.
  EXPECT_EQ(U16(dir, f0 + 40), 176);
  for (size_t k = 2; k < 24; ++k) EXPECT_EQ(dir[96 + 80 * k], 0) << "slot " << k << " free";
  EXPECT_EQ(ReadTokenFile(0x9100, 0x9103, 300), cert);

  // Deleting the container takes its certificate with it; the file goes too.
  ASSERT_EQ(SKF(SKF_DeleteContainer)(app, S("keys")), SAR_OK);
  EXPECT_EQ(SKF(SKF_CloseContainer)(c), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Containers(app).empty());
  ASSERT_EQ(SKF(SKF_DeleteFile)(app, S("notes")), SAR_OK);
  EXPECT_TRUE(Files(app).empty());
  dir = ReadTokenFile(0x9100, 0x9100, 2016);
  // The comparison leaves the header out and wants all 1920 record bytes zero: deleting must wipe
  // a record, not just mark its kind byte as free.
  EXPECT_EQ(std::vector<uint8_t>(dir.begin() + 96, dir.end()), std::vector<uint8_t>(2016 - 96, 0));
}

// The first calls run without a login. LogIn then allows the objects to be made, and
// SKF_ClearSecureState takes the right away again for the remaining checks.
TEST_F(FilesContainersEndToEnd, TheTokenEnforcesTheRights) {
  HCONTAINER c = nullptr;
  EXPECT_EQ(SKF(SKF_CreateContainer)(app, S("keys"), &c), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF(SKF_CreateFile)(app, S("f"), 10, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
            SAR_USER_NOT_LOGGED_IN)
      << "creating needs the application's file-creation right";
  EXPECT_TRUE(Files(app).empty()) << "the refused file's record was freed again";

  LogIn(app);
  ASSERT_EQ(SKF(SKF_CreateFile)(app, S("f"), 10, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF(SKF_CreateContainer)(app, S("keys"), &c), SAR_OK);
  BYTE cert[] = {0x30, 0x01, 0x00};
  ASSERT_EQ(SKF(SKF_ImportCertificate)(c, FALSE, cert, sizeof cert), SAR_OK);
  ASSERT_EQ(SKF(SKF_ClearSecureState)(app), SAR_OK);

  BYTE byte = 1;
  EXPECT_EQ(SKF(SKF_WriteFile)(app, S("f"), 0, &byte, 1), SAR_USER_NOT_LOGGED_IN);
  ULONG got = 0;
  EXPECT_EQ(SKF(SKF_ReadFile)(app, S("f"), 0, 1, &byte, &got), SAR_OK) << "anyone may read";
  EXPECT_EQ(SKF(SKF_CreateContainer)(app, S("keys"), &c), SAR_FILE_ALREADY_EXIST) << "the name test comes first";
  EXPECT_EQ(SKF(SKF_ImportCertificate)(c, FALSE, cert, sizeof cert), SAR_USER_NOT_LOGGED_IN)
      << "the old certificate may not be deleted";
}

TEST_F(FilesContainersEndToEnd, DeletingTheApplicationTakesItsStoreWithIt) {
  LogIn(app);
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF(SKF_CreateFile)(app, S("f"), 10, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF(SKF_CreateContainer)(app, S("keys"), &c), SAR_OK);
  BYTE cert[] = {0x30, 0x01, 0x00};
  ASSERT_EQ(SKF(SKF_ImportCertificate)(c, TRUE, cert, sizeof cert), SAR_OK);

  // Deleting an application needs a device handle, and the fixture keeps none.
  DEVHANDLE dev = ConnectAuthenticated("769");
  ASSERT_EQ(SKF(SKF_DeleteApplication)(dev, S("APP")), SAR_OK);
  ULONG type = 0;
  EXPECT_EQ(SKF(SKF_GetContainerType)(c, &type), SAR_INVALIDPARAMERR) << "its application handle is gone";
  HAPPLICATION again = nullptr;
  ASSERT_EQ(SKF(SKF_CreateApplication)(dev, S("APP"), S("12345678"), 5, S(kUserPin), 5, SECURE_USER_ACCOUNT, &again),
            SAR_OK);
  EXPECT_TRUE(Files(again).empty());
  EXPECT_TRUE(Containers(again).empty());
  LogIn(again);
  // Uses the old name again, so a certificate left behind by the deleted application would be
  // found here.
  ASSERT_EQ(SKF(SKF_CreateContainer)(again, S("keys"), &c), SAR_OK);
  ULONG len = 0;
  EXPECT_EQ(SKF(SKF_ExportCertificate)(c, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);
}

TEST_F(FilesContainersEndToEnd, TwoProcessesWritingOneDirectoryLoseNothing) {
  LogIn(app);  // the security state belongs to the token: both processes hold it
  // Two processes with six files and six containers apiece make 24 records and 12 containers. That
  // fills the record slots and the container table exactly, so a leaked slot also makes a later
  // call fail.
  constexpr int kEach = 6;
  std::vector<pid_t> children;
  for (char who : {'a', 'b'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      DEVHANDLE dev = nullptr;
      HAPPLICATION h = nullptr;
      // The child opens handles of its own instead of using the app it inherited through fork.
      failures += SKF(SKF_ConnectDev)(S("769"), &dev) != SAR_OK;
      failures += SKF(SKF_OpenApplication)(dev, S("APP"), &h) != SAR_OK;
      for (int i = 0; i < kEach; ++i) {
        // The letter keeps the two processes apart: "fa0" and "ca0" against "fb0" and "cb0".
        std::string name = std::string(1, who) + std::to_string(i);
        HCONTAINER c = nullptr;
        failures += SKF(SKF_CreateFile)(h, S("f" + name), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK;
        failures += SKF(SKF_CreateContainer)(h, S("c" + name), &c) != SAR_OK;
      }
      // Leaves without running the test framework's teardown in the child. The count is at most 2
      // + 2 * 6 = 14, which fits the eight bits of an exit status.
      _exit(failures);
    }
    children.push_back(pid);
  }
  // Both children must have ended before the directory is read.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed calls: " << WEXITSTATUS(status);
  }
  std::vector<std::string> files = Files(app), containers = Containers(app);
  EXPECT_EQ(files.size(), 2u * kEach);
  EXPECT_EQ(containers.size(), 2u * kEach);
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());

  // Every container table entry points at its own container record, and
  // every file record names its own slot.
  std::vector<uint8_t> dir = ReadTokenFile(0x9100, 0x9100, 2016);
  std::set<uint16_t> offsets;
  for (size_t i = 0; i < 12; ++i) {
    uint16_t off = U16(dir, 68 + 2 * i);
    // Record offsets are 96, 176 and so on up to 1936. The assertion also guards the index into
    // dir below.
    ASSERT_TRUE(off >= 96 && (off - 96) % 80 == 0 && off < 2016) << i;
    EXPECT_EQ(dir[off], 1) << i;
    offsets.insert(off);
  }
  // Twelve different offsets mean that no two table entries share a record, as they would if one
  // process had overwritten the other's entry.
  EXPECT_EQ(offsets.size(), 12u);
  for (size_t k = 0; k < 24; ++k) {
    size_t off = 96 + 80 * k;
    if (dir[off] == 2) {
      EXPECT_EQ(U16(dir, off + 40), off) << k;
    }
  }
}

}  // namespace
}  // namespace skf::itest
