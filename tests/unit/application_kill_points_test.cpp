// A process killed inside SKF_CreateApplication, at every token call. The
// creation runs in a forked child that stops dead (_exit) just before or
// just after its n-th token call, after handing the token's applications
// and directory files, as they are at that instant, to the parent. The
// parent, as the next process, then finds the name whole and usable, or
// absent, or left part way, and in the last two cases creates it again.
#include <gtest/gtest.h>
#include <skf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "store/app_directory.h"
#include "store/app_registry.h"
#include "support/fake_token.h"

namespace skf {
namespace {

using test::FakeToken;

// One application on the fake token: its list record and directory file.
struct TokenApp {
  uint16_t id = 0;
  std::string name;
  bool has_directory = false;
  std::vector<uint8_t> directory;
};

// The applications through a pipe: count, then per application its id,
// name, and directory (length 0 when it has none).
void Put(std::vector<uint8_t> *out, const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  out->insert(out->end(), b, b + n);
}
std::vector<uint8_t> Serialise(const std::vector<TokenApp> &apps) {
  std::vector<uint8_t> out;
  uint32_t count = static_cast<uint32_t>(apps.size());
  Put(&out, &count, sizeof count);
  for (const TokenApp &a : apps) {
    uint32_t name_len = static_cast<uint32_t>(a.name.size());
    uint32_t dir_len = a.has_directory ? static_cast<uint32_t>(a.directory.size()) : 0;
    Put(&out, &a.id, sizeof a.id);
    Put(&out, &name_len, sizeof name_len);
    Put(&out, a.name.data(), name_len);
    Put(&out, &dir_len, sizeof dir_len);
    Put(&out, a.directory.data(), dir_len);
  }
  return out;
}
bool Take(const std::vector<uint8_t> &in, size_t *at, void *p, size_t n) {
  if (in.size() - *at < n) return false;
  std::memcpy(p, in.data() + *at, n);
  *at += n;
  return true;
}
bool Deserialise(const std::vector<uint8_t> &in, std::vector<TokenApp> *apps) {
  apps->clear();
  size_t at = 0;
  uint32_t count = 0;
  if (!Take(in, &at, &count, sizeof count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    TokenApp a;
    uint32_t name_len = 0, dir_len = 0;
    if (!Take(in, &at, &a.id, sizeof a.id) || !Take(in, &at, &name_len, sizeof name_len)) return false;
    a.name.resize(name_len);
    if (!Take(in, &at, a.name.data(), name_len) || !Take(in, &at, &dir_len, sizeof dir_len)) return false;
    a.has_directory = dir_len != 0;
    a.directory.resize(dir_len);
    if (!Take(in, &at, a.directory.data(), dir_len)) return false;
    apps->push_back(std::move(a));
  }
  return true;
}

class ApplicationKillPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplicationRegistry().Clear();
    DeviceRegistry().Clear();
    ASSERT_EQ(DeviceAdd(7, "USBKEY  QRVL01", &dev), SAR_OK);
    fake.EnumApp = [this](uint32_t, uint8_t *buf, uint32_t *len) {
      std::vector<uint8_t> bytes;
      for (const TokenApp &a : apps) {
        uint8_t rec[67] = {static_cast<uint8_t>(a.id >> 8), static_cast<uint8_t>(a.id),
                           static_cast<uint8_t>(a.name.size())};
        std::memcpy(rec + 3, a.name.data(), a.name.size());
        bytes.insert(bytes.end(), rec, rec + sizeof rec);
      }
      if (*len < bytes.size()) return TK_BUFFER_TOO_SMALL;
      std::memcpy(buf, bytes.data(), bytes.size());
      *len = static_cast<uint32_t>(bytes.size());
      return TK_OK;
    };
    fake.SetAppInfo = [this](uint32_t, uint32_t app_id, uint32_t) {
      selected = app_id;
      return TK_OK;
    };
    fake.CreateApp = [this](uint32_t, const char *name, const char *, uint32_t, const char *, uint32_t, uint32_t,
                            uint32_t, uint32_t) {
      apps.push_back({static_cast<uint16_t>(selected), name, false, {}});
      return TK_OK;
    };
    fake.DelApp = [this](uint32_t, const char *name) {
      auto it = std::find_if(apps.begin(), apps.end(), [&](const TokenApp &a) { return a.name == name; });
      if (it == apps.end()) return TK_FILE_NOT_FOUND;
      apps.erase(it);
      return TK_OK;
    };
    fake.GenRandom = [](uint32_t, uint8_t *buf, uint32_t len) {
      std::memset(buf, 0x3C, len);
      return TK_OK;
    };
    // The directory file: created zero-filled, selected by the application id.
    fake.CreateFile = [this](uint32_t, const TokenFileCreationRecord *) {
      TokenApp *a = Selected();
      if (!a || a->has_directory) return TK_FILE_EXISTS;
      a->has_directory = true;
      a->directory.assign(kDirectoryFileSize, 0);
      current = a->id;
      return TK_OK;
    };
    fake.SelectFile = [this](uint32_t, uint32_t, uint32_t file_id) {
      TokenApp *a = Find(file_id);
      if (!a || !a->has_directory) return TK_FILE_NOT_FOUND;
      current = file_id;
      return TK_OK;
    };
    fake.WriteFile = [this](uint32_t, uint32_t offset, const uint8_t *data, uint32_t len) {
      TokenApp *a = Find(current);
      if (!a || !a->has_directory || offset + len > a->directory.size()) return TK_FILE_NOT_FOUND;
      std::memcpy(a->directory.data() + offset, data, len);
      return TK_OK;
    };
    fake.ReadFile = [this](uint32_t, uint32_t offset, uint8_t *buf, uint32_t len, uint32_t *read) {
      TokenApp *a = Find(current);
      if (!a || !a->has_directory || offset > a->directory.size()) return TK_FILE_NOT_FOUND;
      *read = std::min<uint32_t>(len, static_cast<uint32_t>(a->directory.size()) - offset);
      std::memcpy(buf, a->directory.data() + offset, *read);
      return TK_OK;
    };
  }
  void TearDown() override {
    ApplicationRegistry().Clear();
    DeviceRegistry().Clear();
  }

  TokenApp *Find(uint32_t id) {
    for (TokenApp &a : apps) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }
  TokenApp *Selected() { return Find(selected); }

  uint32_t Create() {
    HAPPLICATION h = nullptr;
    return SKF_CreateApplication(dev, const_cast<char *>("PAY"), const_cast<char *>("admin-pin"), 10,
                                 const_cast<char *>("user-pin"), 10, SECURE_USER_ACCOUNT, &h);
  }

  // Runs the creation in a child stopped at `point` and takes over the
  // applications it left. True when the child was stopped.
  bool RunKilledAt(size_t point) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      size_t seen = 0;
      auto hand_over = [&](int code) {
        std::vector<uint8_t> bytes = Serialise(apps);
        if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(3);
        _exit(code);
      };
      fake.around_call = [&](const char *, bool) {
        if (seen++ == point) hand_over(0);
      };
      Create();
      hand_over(1);
    }
    close(fds[1]);
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(Deserialise(bytes, &apps)) << "point " << point;
    EXPECT_TRUE(WIFEXITED(status)) << "point " << point;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  FakeToken fake;
  DEVHANDLE dev = nullptr;
  std::vector<TokenApp> apps;
  uint32_t selected = 0, current = 0;
};

TEST_F(ApplicationKillPointsTest, TheNameIsWholeOrCanBeCreatedAgain) {
  size_t point = 0;
  for (;; ++point) {
    apps.clear();
    ApplicationRegistry().Clear();
    bool killed = RunKilledAt(point);
    SCOPED_TRACE("kill point " + std::to_string(point));
    HAPPLICATION h = nullptr;
    bool listed = !apps.empty();
    if (!listed || SKF_OpenApplication(dev, const_cast<char *>("PAY"), &h) != SAR_OK) {
      EXPECT_EQ(Create(), SAR_OK) << (listed ? "left part way" : "absent");
      EXPECT_EQ(SKF_OpenApplication(dev, const_cast<char *>("PAY"), &h), SAR_OK) << "after creating it again";
    }
    EXPECT_EQ(apps.size(), 1u) << "one application of that name";
    if (!killed) break;
  }
  EXPECT_GT(point, 4u);
  std::printf("[ kill points ] SKF_CreateApplication: %zu\n", point);
}

// An application whose directory is whole is never taken for one left part way.
TEST_F(ApplicationKillPointsTest, AWholeApplicationIsNotCreatedAgain) {
  ASSERT_EQ(Create(), SAR_OK);
  EXPECT_EQ(Create(), SAR_APPLICATION_EXISTS);
  EXPECT_EQ(fake.CountOf("DelApp"), 0u);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_NE(apps[0].directory[kHeaderNameLength], 0u);
}

}  // namespace
}  // namespace skf
