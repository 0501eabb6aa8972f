// Several processes on one token: writers killed at random moments, two
// processes changing the same token at once, and the device list of a
// still token home after other processes changed its tokens.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>

#include "token_fixture.h"

namespace {

constexpr uint32_t kFileSize = 512;
constexpr uint32_t kFiles[] = {0x10, 0x11, 0x12};
constexpr uint32_t kScratchFile = 0x20;

// A file's content: a 32-bit counter, then its low byte in every other byte.
Bytes Pattern(uint32_t counter, uint32_t size = kFileSize) {
  Bytes b(size, static_cast<uint8_t>(counter));
  std::memcpy(b.data(), &counter, sizeof(counter));
  return b;
}

// The counter of a content that is one whole pattern; -1 for anything else.
int64_t CounterOf(const Bytes& content) {
  uint32_t counter = 0;
  std::memcpy(&counter, content.data(), sizeof(counter));
  return content == Pattern(counter, static_cast<uint32_t>(content.size())) ? counter : -1;
}

Bytes ReadWhole(uint32_t dev, uint32_t id, uint32_t size) {
  Bytes content(size);
  uint32_t got = 0;
  EXPECT_EQ(VexaCryptSelectFile(dev, 3, id), TK_OK);
  EXPECT_EQ(VexaCryptReadFile(dev, 0, content.data(), size, &got), TK_OK);
  return content;
}

bool WriteWhole(uint32_t dev, uint32_t id, const Bytes& content) {
  return VexaCryptSelectFile(dev, 3, id) == TK_OK &&
         VexaCryptWriteFile(dev, 0, content.data(), static_cast<uint32_t>(content.size())) == TK_OK;
}

// Runs in a child until it is killed: whole-file writes of rising counters,
// and a scratch file created, filled and deleted again.
[[noreturn]] void RunWriter(uint32_t dev) {
  uint32_t counter = 0;  // resumes from the last file, which is never ahead
  std::memcpy(&counter, ReadWhole(dev, kFiles[2], kFileSize).data(), sizeof(counter));
  TokenFileCreationRecord scratch{1, TK_FILE_KIND_DATA, kScratchFile, 64, 0, 0, 0, {0, 0, 0}};
  for (;;) {
    ++counter;
    for (uint32_t id : kFiles)
      if (!WriteWhole(dev, id, Pattern(counter))) _exit(2);
    VexaCryptDeleteFile(dev, kScratchFile);
    if (VexaCryptCreateFile(dev, &scratch) != TK_OK || !WriteWhole(dev, kScratchFile, Pattern(counter, 64))) _exit(3);
  }
}

class MultiProcessTest : public TokenTest {};

TEST_F(MultiProcessTest, KilledWritersLeaveEveryFileOldOrNew) {
  MakeToken("E:");
  uint32_t dev = Connect("E:");
  for (uint32_t id : kFiles) {
    TokenFileCreationRecord r{1, TK_FILE_KIND_DATA, id, kFileSize, 0, 0, 0, {0, 0, 0}};
    ASSERT_EQ(VexaCryptCreateFile(dev, &r), TK_OK);
    ASSERT_TRUE(WriteWhole(dev, id, Pattern(0)));
  }
  std::mt19937 random(20240611);
  const int kRounds = 120;
  uint64_t operations = 0;
  int64_t last = 0;
  for (int round = 0; round < kRounds; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunWriter(dev);
    usleep(1000 + random() % 15000);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, exit " << WEXITSTATUS(status);

    ASSERT_EQ(VexaCryptConnectDev("E:", &dev), TK_OK) << "round " << round;
    int64_t counters[3];
    for (int i = 0; i < 3; ++i) {
      counters[i] = CounterOf(ReadWhole(dev, kFiles[i], kFileSize));
      ASSERT_GE(counters[i], 0) << "round " << round << ": file " << kFiles[i] << " is torn";
    }
    // Writes land in order: earlier files are at most one counter ahead.
    EXPECT_TRUE(counters[0] >= counters[1] && counters[1] >= counters[2] && counters[0] - counters[2] <= 1);
    if (VexaCryptSelectFile(dev, 3, kScratchFile) == TK_OK) {
      Bytes scratch = ReadWhole(dev, kScratchFile, 64);
      EXPECT_TRUE(scratch == Bytes(64, 0) || CounterOf(scratch) >= 0) << "round " << round;
    }
    operations += static_cast<uint64_t>(counters[0] - last) * 6;  // three writes, delete, create, write
    last = counters[0];
  }
  std::cout << "[ figures  ] " << kRounds << " kills survived, about " << operations
            << " token operations run by the killed writers\n";
  RecordProperty("kills", kRounds);
  RecordProperty("operations", static_cast<int>(operations));
  EXPECT_GT(operations, 0u);
}

// Child k: files of its own created, written, read back and some deleted,
// and a shared counter raised in read-modify-write transactions.
[[noreturn]] void RunChanger(uint32_t k) {
  uint32_t dev = 0;
  if (VexaCryptConnectDev("E:", &dev) != TK_OK) _exit(2);
  std::unique_ptr<lt::Store> store = lt::Store::Open("E:");
  for (uint32_t i = 0; i < 60; ++i) {
    uint32_t id = 0x1000 * (k + 1) + i;
    TokenFileCreationRecord r{1, TK_FILE_KIND_DATA, id, 100, 0, 0, 0, {0, 0, 0}};
    if (VexaCryptCreateFile(dev, &r) != TK_OK || !WriteWhole(dev, id, Pattern(id, 100))) _exit(3);
    if (CounterOf(ReadWhole(dev, id, 100)) != id) _exit(4);
    if (i % 3 == 0 && VexaCryptDeleteFile(dev, id) != TK_OK) _exit(5);
    store->Write([&] {
      uint32_t counter = 0;
      store->ReadContent(0x50, 0, reinterpret_cast<uint8_t*>(&counter), 4);
      ++counter;
      store->WriteContent(0x50, 0, reinterpret_cast<uint8_t*>(&counter), 4);
      return 0;
    });
  }
  _exit(0);
}

TEST_F(MultiProcessTest, TwoProcessesChangingOneTokenLoseNothing) {
  MakeToken("E:");
  uint32_t dev = Connect("E:");
  TokenFileCreationRecord counter_file{1, TK_FILE_KIND_DATA, 0x50, 4, 0, 0, 0, {0, 0, 0}};
  ASSERT_EQ(VexaCryptCreateFile(dev, &counter_file), TK_OK);

  pid_t children[2];
  for (uint32_t k = 0; k < 2; ++k) {
    children[k] = fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) RunChanger(k);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  uint32_t counter = 0;
  std::memcpy(&counter, ReadWhole(dev, 0x50, 4).data(), 4);
  EXPECT_EQ(counter, 120u) << "no lost update";
  uint32_t expected_used = 4;
  for (uint32_t k = 0; k < 2; ++k) {
    for (uint32_t i = 0; i < 60; ++i) {
      uint32_t id = 0x1000 * (k + 1) + i;
      SCOPED_TRACE(id);
      if (i % 3 == 0) {
        EXPECT_EQ(VexaCryptSelectFile(dev, 3, id), TK_FILE_NOT_FOUND);
        continue;
      }
      EXPECT_EQ(CounterOf(ReadWhole(dev, id, 100)), id);
      expected_used += 100;
    }
  }
  uint32_t free_size = 0;
  ASSERT_EQ(VexaCryptGetSCFreeSize(dev, &free_size), TK_OK);
  EXPECT_EQ(lt::kDefaultCapacity - free_size, expected_used);
}

// The device list as the token answers it.
std::string Listed() {
  char list[256];
  uint32_t size = sizeof(list), count = 0;
  EXPECT_EQ(VexaCryptListDevs(list, &size, &count), TK_OK);
  return std::string(list, size);
}

// Dates the token home back: a home that has been still for a while is
// listed from what this process saw of it before, its token files are not
// looked at again, and a token's plugged state is read again only when its
// database changed.
void DateBack(const std::string& home, time_t seconds) {
  const struct timespec times[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, home.c_str(), times, 0), 0);
}

// Runs fn in a child process; the child's failures fail the test.
void InChild(const std::function<void()>& fn) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fn();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

void Checkpoint(const std::string& name) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(lt::TokenFilePath(name).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(MultiProcessTest, AStillHomeIsListedWithEveryChangeOfAnotherProcess) {
  MakeToken("E:");
  MakeToken("F:");
  DateBack(home_, 60);
  const std::string both("E:\0F:\0\0", 7);
  ASSERT_EQ(Listed(), both);
  ASSERT_EQ(Listed(), both) << "listed again from what was seen";

  struct Case {
    const char* change;
    std::function<void(const std::string& home)> make;
    std::string expected;
  } cases[] = {
      {"unplugged", [](const std::string&) { Plug("E:", false); }, std::string("F:\0\0", 4)},
      {"plugged in again", [](const std::string&) { Plug("E:", true); }, both},
      {"unplugged, the log then checkpointed and emptied",
       [](const std::string&) {
         Plug("F:", false);
         Checkpoint("F:");
       },
       std::string("E:\0\0", 4)},
      {"plugged in again into the emptied log", [](const std::string&) { Plug("F:", true); }, both},
      {"removed and made again unplugged, in a home dated back again",
       [](const std::string& home) {
         ASSERT_TRUE(lt::Store::Remove("E:"));
         MakeToken("E:");
         Plug("E:", false);
         DateBack(home, 30);
       },
       std::string("F:\0\0", 4)},
      {"removed", [](const std::string&) { ASSERT_TRUE(lt::Store::Remove("F:")); }, std::string("\0", 1)},
  };
  std::string before = both;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // The child, forked from a process that has listed the home, lists it
    // as its parent did, then sees its own change.
    InChild([&] {
      EXPECT_EQ(Listed(), before);
      c.make(home_);
      EXPECT_EQ(Listed(), c.expected) << "in the process that made the change";
    });
    EXPECT_EQ(Listed(), c.expected);
    EXPECT_EQ(Listed(), c.expected);
    before = c.expected;
  }
}

}  // namespace
