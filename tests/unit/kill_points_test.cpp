// A process killed inside a multi-step store operation. Each operation runs
// in a forked child that stops dead (_exit) just before or just after its
// n-th token call, for every n up to the operation's last call; the child
// first hands the token store, as the token holds it at that instant, to
// the parent. The parent then checks, as the next process would see it:
// every file and container name is whole and usable, or absent and can be
// created again; no certificate reads torn; and after that next operation
// no token file is left that nothing names.
#include <gtest/gtest.h>
#include <skf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store/directory_record.h"
#include "store/files.h"
#include "unit/rsa_test_keys.h"
#include "unit/sm2_key_calls.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using test::Name;
using test::StoredFile;

// The token store through a pipe: count, then per file its id, creation
// record, length and bytes.
void WriteAll(int fd, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) _exit(3);
    c += w;
    n -= static_cast<size_t>(w);
  }
}
bool ReadAll(int fd, void *p, size_t n) {
  char *c = static_cast<char *>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
void SendStore(int fd, const std::map<uint32_t, StoredFile> &files) {
  uint32_t count = static_cast<uint32_t>(files.size());
  WriteAll(fd, &count, sizeof count);
  for (const auto &[id, f] : files) {
    uint32_t len = static_cast<uint32_t>(f.bytes.size());
    WriteAll(fd, &id, sizeof id);
    WriteAll(fd, &f.creation, sizeof f.creation);
    WriteAll(fd, &len, sizeof len);
    WriteAll(fd, f.bytes.data(), len);
  }
}
bool ReceiveStore(int fd, std::map<uint32_t, StoredFile> *files) {
  files->clear();
  uint32_t count = 0;
  if (!ReadAll(fd, &count, sizeof count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0, len = 0;
    StoredFile f;
    if (!ReadAll(fd, &id, sizeof id) || !ReadAll(fd, &f.creation, sizeof f.creation) ||
        !ReadAll(fd, &len, sizeof len)) {
      return false;
    }
    f.bytes.resize(len);
    if (!ReadAll(fd, f.bytes.data(), len)) return false;
    (*files)[id] = std::move(f);
  }
  return true;
}

constexpr int kKilled = 0;    // the child stopped at its kill point
constexpr int kFinished = 1;  // the operation ended before the kill point

class KillPointsTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    keys.Install(fake, files, current);
    keys.InstallRsa(fake, files, current);
    LogIn();
  }

  // Runs op in a child killed at point (2 n: before call n + 1; 2 n + 1:
  // after call n + 1) and takes over the store the child left. Returns
  // whether the child was killed (false: the operation finished first).
  bool RunKilledAt(size_t point, const std::function<void()> &op) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      size_t seen = 0;
      fake.around_call = [&](const char *, bool after) {
        if (seen++ == point) {
          (void)after;
          SendStore(fds[1], files);
          _exit(kKilled);
        }
      };
      op();
      SendStore(fds[1], files);
      _exit(kFinished);
    }
    close(fds[1]);
    EXPECT_TRUE(ReceiveStore(fds[0], &files)) << "point " << point;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "point " << point;
    current = 0;  // a new process has no current file
    return WIFEXITED(status) && WEXITSTATUS(status) == kKilled;
  }

  // Every token file id a record of the directory names, and the directory.
  std::set<uint32_t> NamedIds() {
    std::set<uint32_t> named{kAppId};
    for (size_t k = 0; k < kDirectorySlots; ++k) {
      DirectoryRecord r = DirectoryRecord::Parse(Dir().data() + DirectorySlotOffset(k), kDirectorySlotSize);
      if (r.type == kRecordFile) named.insert(r.file_id);
      if (r.type == kRecordContainer) named.insert(r.key_ids.begin(), r.key_ids.end());
    }
    named.erase(0);
    return named;
  }
  std::vector<uint32_t> UnnamedFiles() {
    std::set<uint32_t> named = NamedIds();
    std::vector<uint32_t> unnamed;
    for (const auto &[id, f] : files) {
      if (!named.count(id)) unnamed.push_back(id);
    }
    return unnamed;
  }
  std::vector<std::string> Listed(ULONG (*enumerate)(HAPPLICATION, LPSTR, ULONG *)) {
    char buf[1024] = {};
    ULONG size = sizeof buf;
    EXPECT_EQ(enumerate(app, buf, &size), SAR_OK);
    std::vector<std::string> names;
    for (const char *p = buf; *p; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
  }

  // A listed file answers, reads and writes in full.
  void ExpectFileUsable(const std::string &name, const std::string &where) {
    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF_GetFileInfo(app, Name(name), &info), SAR_OK) << where;
    std::vector<uint8_t> data(info.FileSize, 0x5A), back(info.FileSize);
    EXPECT_EQ(SKF_WriteFile(app, Name(name), 0, data.data(), info.FileSize), SAR_OK) << where;
    ULONG got = 0;
    EXPECT_EQ(SKF_ReadFile(app, Name(name), 0, info.FileSize, back.data(), &got), SAR_OK) << where;
    EXPECT_EQ(back, data) << where;
  }

  // A listed container opens, tells its type and holds either no
  // certificate or a whole one.
  void ExpectContainerUsable(const std::string &name, const std::string &where) {
    HCONTAINER h = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app, Name(name), &h), SAR_OK) << where;
    ULONG type = 0;
    EXPECT_EQ(SKF_GetContainerType(h, &type), SAR_OK) << where;
    std::vector<uint8_t> out(64);
    ULONG len = static_cast<ULONG>(out.size());
    ULONG rv = SKF_ExportCertificate(h, TRUE, out.data(), &len);
    if (rv == SAR_OK) {
      out.resize(len);
      EXPECT_TRUE(out == cert1 || out == cert2) << where << ": a torn certificate";
    } else {
      EXPECT_EQ(rv, SAR_CERTNOTFOUNTERR) << where;
    }
    EXPECT_EQ(SKF_CloseContainer(h), SAR_OK);
  }

  struct Operation {
    const char *label;
    std::function<void()> prepare;  // in the parent, before the fork
    std::function<void()> run;      // in the child
    std::function<void()> check;    // in the parent, on the store the child left
  };

  // Every kill point of each operation; returns the points covered.
  size_t CoverEveryKillPoint(const Operation &op) {
    size_t point = 0;
    for (;; ++point) {
      Reset();
      op.prepare();
      bool killed = RunKilledAt(point, op.run);
      std::string where = std::string(op.label) + ", kill point " + std::to_string(point);
      SCOPED_TRACE(where);
      op.check();
      EXPECT_EQ(UnnamedFiles(), std::vector<uint32_t>{}) << where << ": after the next operation";
      if (!killed) break;
    }
    return point;  // the run at this point finished: points 0 .. point - 1 were kills
  }

  // The file "f": usable when listed, else created again; then usable.
  void FileWholeOrRecreated() {
    std::vector<std::string> names = Listed(SKF_EnumFiles);
    bool listed = std::find(names.begin(), names.end(), "f") != names.end();
    if (!listed) {
      ASSERT_EQ(SKF_CreateFile(app, Name("f"), 16, 0xFF, 0xFF), SAR_OK);
    }
    ExpectFileUsable("f", listed ? "listed" : "created again");
    for (const std::string &n : names) ExpectFileUsable(n, "listed " + n);
  }

  // The container "c": usable when listed, else created again; then a
  // certificate imported into it (the next operation that needs its ids).
  void ContainerWholeOrRecreated() {
    std::vector<std::string> names = Listed(SKF_EnumContainer);
    for (const std::string &n : names) ExpectContainerUsable(n, "listed " + n);
    HCONTAINER h = nullptr;
    bool listed = std::find(names.begin(), names.end(), "c") != names.end();
    if (listed) {
      ASSERT_EQ(SKF_OpenContainer(app, Name("c"), &h), SAR_OK);
    } else {
      ASSERT_EQ(SKF_CreateContainer(app, Name("c"), &h), SAR_OK);
    }
    ASSERT_EQ(SKF_ImportCertificate(h, TRUE, const_cast<BYTE *>(cert2.data()), static_cast<ULONG>(cert2.size())),
              SAR_OK);
    ExpectContainerUsable("c", "after the import");
  }

  HCONTAINER MakeContainerWithCertificate() {
    HCONTAINER h = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app, Name("c"), &h), SAR_OK);
    EXPECT_EQ(SKF_ImportCertificate(h, TRUE, const_cast<BYTE *>(cert1.data()), static_cast<ULONG>(cert1.size())),
              SAR_OK);
    return h;
  }

  // The container "c" names a whole key pair in each triple or none; then
  // the next generation of its signature pair (which deletes any file of
  // that pair left unnamed) succeeds.
  void KeyPairsWholeOrNone() {
    std::vector<std::string> names = Listed(SKF_EnumContainer);
    ASSERT_NE(std::find(names.begin(), names.end(), "c"), names.end());
    HCONTAINER h = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app, Name("c"), &h), SAR_OK);
    for (size_t k = 0; k < kDirectorySlots; ++k) {
      DirectoryRecord r = DirectoryRecord::Parse(Dir().data() + DirectorySlotOffset(k), kDirectorySlotSize);
      if (r.type != kRecordContainer) continue;
      for (bool sign : {true, false}) {
        uint16_t pub = r.KeyId(sign ? KeySlot::kSignPublic : KeySlot::kEncPublic);
        uint16_t pri = r.KeyId(sign ? KeySlot::kSignPrivate : KeySlot::kEncPrivate);
        EXPECT_EQ(pub == 0, pri == 0) << (sign ? "signature" : "encryption") << ": half a pair named";
        if (pub != 0) {
          EXPECT_TRUE(test::FakeSm2Keys::Whole(files, pub)) << "public key file missing or not written";
          EXPECT_TRUE(test::FakeSm2Keys::Whole(files, pri)) << "private key file missing or not written";
        }
      }
    }
    for (BOOL sign : {TRUE, FALSE}) {
      RSAPUBLICKEYBLOB blob{};  // room for either algorithm's blob
      ULONG len = sizeof blob;
      ULONG rv = SKF_ExportPublicKey(h, sign, reinterpret_cast<BYTE *>(&blob), &len);
      EXPECT_TRUE(rv == SAR_OK || rv == SAR_FILE_NOT_EXIST) << rv;
    }
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_GenECCKeyPair(h, 0, &blob), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPairExVexa(h, 0, 0, &blob), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(h), SAR_OK);
  }

  HCONTAINER MakeContainerWithKeyPair() {
    HCONTAINER h = nullptr;
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(SKF_CreateContainer(app, Name("c"), &h), SAR_OK);
    EXPECT_EQ(SKF_GenECCKeyPair(h, 0, &blob), SAR_OK);
    return h;
  }

  // An envelope the fake token takes (it does not decrypt).
  std::vector<uint8_t> Envelope() {
    std::vector<uint8_t> bytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) + 16, 0x33);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(bytes.data());
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    env->ECCCipherBlob.CipherLen = 16;
    return bytes;
  }

  test::FakeSm2Keys keys;
  const std::vector<uint8_t> cert1{0x30, 0x03, 0x01, 0x01, 0xFF};
  const std::vector<uint8_t> cert2{0x30, 0x04, 0x04, 0x02, 0xAB, 0xCD};
};

TEST_F(KillPointsTest, EveryNameIsWholeOrAbsentAfterAKill) {
  HCONTAINER container = nullptr;
  const Operation operations[] = {
      {"SKF_CreateFile", [] {}, [&] { SKF_CreateFile(app, Name("f"), 16, 0xFF, 0xFF); },
       [&] { FileWholeOrRecreated(); }},
      {"SKF_DeleteFile", [&] { ASSERT_EQ(SKF_CreateFile(app, Name("f"), 16, 0xFF, 0xFF), SAR_OK); },
       [&] { SKF_DeleteFile(app, Name("f")); }, [&] { FileWholeOrRecreated(); }},
      {"SKF_CreateContainer", [] {},
       [&] {
         HCONTAINER h = nullptr;
         SKF_CreateContainer(app, Name("c"), &h);
       },
       [&] { ContainerWholeOrRecreated(); }},
      {"SKF_DeleteContainer", [&] { MakeContainerWithCertificate(); }, [&] { SKF_DeleteContainer(app, Name("c")); },
       [&] { ContainerWholeOrRecreated(); }},
      {"SKF_ImportCertificate over an old one", [&] { container = MakeContainerWithCertificate(); },
       [&] {
         SKF_ImportCertificate(container, TRUE, const_cast<BYTE *>(cert2.data()), static_cast<ULONG>(cert2.size()));
       },
       [&] { ContainerWholeOrRecreated(); }},
      {"SKF_GenECCKeyPair over an old pair", [&] { container = MakeContainerWithKeyPair(); },
       [&] {
         ECCPUBLICKEYBLOB blob{};
         SKF_GenECCKeyPair(container, 0, &blob);
       },
       [&] { KeyPairsWholeOrNone(); }},
      {"SKF_ImportECCKeyPair over an old pair",
       [&] {
         container = MakeContainerWithKeyPair();
         ECCPUBLICKEYBLOB blob{};
         ASSERT_EQ(SKF_GenECCKeyPairExVexa(container, 0, 0, &blob), SAR_OK);
       },
       [&] {
         std::vector<uint8_t> env = Envelope();
         SKF_ImportECCKeyPair(container, reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data()));
       },
       [&] { KeyPairsWholeOrNone(); }},
      {"SKF_ImportRSAKeyPair over an old pair",
       [&] {
         container = MakeContainerWithKeyPair();
         ECCPUBLICKEYBLOB blob{};
         ASSERT_EQ(SKF_GenECCKeyPairExVexa(container, 0, 0, &blob), SAR_OK);
       },
       [&] {
         std::vector<BYTE> wrapped(128, 0x77), data(32, 0x66);
         SKF_ImportRSAKeyPair(container, SGD_SM4_ECB, wrapped.data(), 128, data.data(), 32);
       },
       [&] { KeyPairsWholeOrNone(); }},
      {"SKF_ImportExtECCKeyPair over an old pair", [&] { container = MakeContainerWithKeyPair(); },
       [&] {
         ECCPUBLICKEYBLOB pub;
         ECCPRIVATEKEYBLOB pri;
         test::FakeSm2Keys::PutGeneratorPair(&pub, &pri);
         SKF_ImportExtECCKeyPair(container, TRUE, &pub, &pri);
       },
       [&] { KeyPairsWholeOrNone(); }},
      {"SKF_GenRSAKeyPair over an old pair", [&] { container = MakeContainerWithKeyPair(); },
       [&] {
         RSAPUBLICKEYBLOB blob{};
         SKF_GenRSAKeyPair(container, 1024, &blob);
       },
       [&] { KeyPairsWholeOrNone(); }},
      {"SKF_ImportExtRSAKeyPair over an old pair",
       [&] {
         container = MakeContainerWithKeyPair();
         rsa_test::Key(1024);  // made before the fork, not in every child
       },
       [&] {
         RSAPRIVATEKEYBLOB pri = rsa_test::Key(1024).pri;
         SKF_ImportExtRSAKeyPair(container, TRUE, &pri);
       },
       [&] { KeyPairsWholeOrNone(); }},
  };
  size_t total = 0;
  for (const Operation &op : operations) {
    size_t points = CoverEveryKillPoint(op);
    EXPECT_GT(points, 2u) << op.label;
    std::printf("[ kill points ] %s: %zu\n", op.label, points);
    total += points;
  }
  std::printf("[ kill points ] all: %zu\n", total);
}

}  // namespace
}  // namespace skf
