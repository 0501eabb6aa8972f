// Device information, labels, raw commands and the device lock against the
// scripted fake token.
#include <gtest/gtest.h>
#include <skf.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device/device_registry.h"
#include "frame/mutex_pair.h"
#include "support/fake_token.h"

namespace skf {
namespace {

using namespace std::chrono_literals;
using test::FakeToken;

constexpr uint32_t kTokenId = 41;

std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

uint32_t U32Le(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A 16-byte capability answer with the two settings at bytes 8..15.
std::vector<uint8_t> CapabilityAnswer(uint32_t first, uint32_t second) {
  std::vector<uint8_t> a(16, 0xEE);
  for (int i = 0; i < 4; ++i) {
    a[8 + i] = static_cast<uint8_t>(first >> (24 - 8 * i));
    a[12 + i] = static_cast<uint8_t>(second >> (24 - 8 * i));
  }
  return a;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceRegistry().Clear();
    Script("USBKEY  QRVL01");
  }
  void TearDown() override { DeviceRegistry().Clear(); }

  // A healthy token of that name, registered as connected.
  void Script(const std::string &name) {
    DeviceRegistry().Clear();
    fake.ListDevices({"E:", name});
    fake.GetLabel = [this](uint32_t, char *label, uint32_t *size) {
      std::memcpy(label, label_.data(), std::min<size_t>(label_.size() + 1, *size));
      return TK_OK;
    };
    fake.GetProductSerial = [this](uint32_t, uint8_t *buf, uint32_t *size) {
      if (product_serial_status_ != TK_OK) return product_serial_status_;
      std::memcpy(buf, product_serial_.data(), std::min<size_t>(product_serial_.size(), *size));
      return TK_OK;
    };
    fake.GetSerial = [this](uint32_t, uint8_t *buf, uint32_t *size) {
      if (serial_status_ != TK_OK) return serial_status_;
      std::memcpy(buf, serial_.data(), std::min<size_t>(serial_.size(), *size));
      *size = static_cast<uint32_t>(serial_.size());
      return TK_OK;
    };
    fake.GetCOSVersion = [this](uint32_t, uint32_t *v) {
      *v = cos_version_;
      return cos_status_;
    };
    fake.Transmit = [this](uint32_t, const uint8_t *, uint32_t, uint8_t *answer, uint32_t *len, uint32_t *sw) {
      if (transmit_status_ != TK_OK) return transmit_status_;
      std::memcpy(answer, capability_.data(), std::min<size_t>(capability_.size(), *len));
      *len = static_cast<uint32_t>(capability_.size());
      *sw = capability_sw_;
      return TK_OK;
    };
    fake.GetSCTotalSize = [](uint32_t, uint32_t *s) {
      *s = 0x10000;
      return TK_OK;
    };
    fake.GetSCFreeSize = [this](uint32_t, uint32_t *s) {
      *s = 0x8000;
      return free_status_;
    };
    ASSERT_EQ(DeviceAdd(kTokenId, name, &device), SAR_OK);
  }

  // Calls SKF_GetDevInfo on a DEVINFO filled with 0xAA; returns its bytes.
  std::string Info(ULONG expected = SAR_OK) {
    DEVINFO info;
    std::memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(SKF_GetDevInfo(device, &info), expected);
    return Bytes(&info, sizeof info);
  }
  static const uint8_t *At(const std::string &info, size_t offset) {
    return reinterpret_cast<const uint8_t *>(info.data()) + offset;
  }

  FakeToken fake;
  DEVHANDLE device = nullptr;
  std::string label_ = "my token";
  std::vector<uint8_t> product_serial_ = std::vector<uint8_t>(32, 0);
  uint32_t product_serial_status_ = TK_OK;
  std::vector<uint8_t> serial_ = {0x12, 0xAB};
  uint32_t serial_status_ = TK_OK;
  uint32_t cos_version_ = 0x0100;
  uint32_t cos_status_ = TK_OK;
  std::vector<uint8_t> capability_ = CapabilityAnswer(0, 0);
  uint32_t capability_sw_ = 0x9000;
  uint32_t transmit_status_ = TK_OK;
  uint32_t free_status_ = TK_OK;
};

TEST_F(DeviceTest, GetDevInfoFillsEveryFieldAtItsOffset) {
  std::string info = Info();
  EXPECT_EQ(Bytes(At(info, 0), 2), std::string("\x01\x00", 2));
  // Only the text and its NUL are written; the rest keeps the caller's bytes.
  EXPECT_EQ(Bytes(At(info, 2), 8), std::string("USBKey\0\xAA", 8));
  EXPECT_EQ(Bytes(At(info, 66), 8), std::string("USBKey\0\xAA", 8));
  EXPECT_EQ(Bytes(At(info, 130), 10), std::string("my token\0\xAA", 10));
  EXPECT_EQ(Bytes(At(info, 162), 32), std::string("12AB") + std::string(28, '\0'));
  EXPECT_EQ(Bytes(At(info, 194), 4), std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(U32Le(At(info, 198)), 0x00000713u);
  EXPECT_EQ(U32Le(At(info, 202)), 0x00030700u);
  EXPECT_EQ(U32Le(At(info, 206)), 0x00000007u);
  EXPECT_EQ(U32Le(At(info, 210)), 0x00000401u);
  EXPECT_EQ(U32Le(At(info, 214)), 0x10000u);
  EXPECT_EQ(U32Le(At(info, 218)), 0x8000u);
  EXPECT_EQ(U32Le(At(info, 222)), 2000u);
  EXPECT_EQ(U32Le(At(info, 226)), 2048u) << "MaxBufferSize: the largest input of one token operation";
  EXPECT_EQ(Bytes(At(info, 230), 64), std::string(64, '\0'));

  const std::vector<uint8_t> query = {0x80, 0xE2, 0x0D, 0x00, 0x00};
  std::vector<uint8_t> sent;
  fake.Transmit = [&](uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *, uint32_t *, uint32_t *) {
    sent.assign(cmd, cmd + len);
    return TK_FAIL;
  };
  Info();
  EXPECT_EQ(sent, query);
}

TEST_F(DeviceTest, ManufacturerFollowsTheDeviceName) {
  struct Case {
    const char *name;
    const char *maker;
  } cases[] = {{"USBKEY  QRVL07", "USBKey"}, {"F:", "LumoKey"}, {"Card Reader X", "LumoKey"}};
  for (const Case &c : cases) {
    Script(c.name);
    std::string info = Info();
    EXPECT_EQ(Bytes(At(info, 2), std::strlen(c.maker) + 1), std::string(c.maker) + '\0') << c.name;
    EXPECT_EQ(Bytes(At(info, 66), std::strlen(c.maker) + 1), std::string(c.maker) + '\0') << c.name;
  }
}

TEST_F(DeviceTest, SerialNumberRules) {
  std::vector<uint8_t> product(32, 0);
  for (int i = 8; i < 32; ++i) product[i] = static_cast<uint8_t>('A' + i - 8);
  std::vector<uint8_t> byte8_zero(32, 0x31);
  byte8_zero[8] = 0;
  std::vector<uint8_t> long_serial(20);
  for (int i = 0; i < 20; ++i) long_serial[i] = static_cast<uint8_t>(i);
  struct Case {
    const char *label;
    std::vector<uint8_t> product;
    uint32_t product_status;
    std::vector<uint8_t> serial;
    std::string expected;  // all 32 bytes of SerialNumber
  } cases[] = {
      {"product serial bytes 8..31", product, TK_OK, {0x12}, "ABCDEFGHIJKLMNOPQRSTUVWX" + std::string(8, '\0')},
      {"byte 8 zero: hexadecimal serial", byte8_zero, TK_OK, {0x12, 0xAB}, "12AB"},
      {"product serial refused: hexadecimal serial", product, TK_NOT_SUPPORTED, {0x0F, 0xF0, 0x9a}, "0FF09A"},
      {"a serial of 20 bytes is cut to 16", std::vector<uint8_t>(32, 0), TK_OK, long_serial,
       "000102030405060708090A0B0C0D0E0F"},
  };
  for (Case &c : cases) {
    product_serial_ = c.product;
    product_serial_status_ = c.product_status;
    serial_ = c.serial;
    c.expected.resize(32, '\0');
    EXPECT_EQ(Bytes(At(Info(), 162), 32), c.expected) << c.label;
  }

  serial_status_ = TK_DEVICE_REMOVED;
  Info(SAR_DEVICE_REMOVED);
}

TEST_F(DeviceTest, HardwareVersionFromCosVersionAndCapabilities) {
  std::vector<uint8_t> answer15 = CapabilityAnswer(1, 1);
  answer15.resize(15);
  struct Case {
    const char *label;
    uint32_t cos;
    uint32_t cos_status;
    std::vector<uint8_t> answer;
    uint32_t sw;
    uint32_t transmit_status;
    uint8_t major, minor;
  } cases[] = {
      {"plain token", 0x0100, TK_OK, CapabilityAnswer(0, 0), 0x9000, TK_OK, 1, 0},
      {"COS bits 0x7100 give major 2", 0x7100, TK_OK, CapabilityAnswer(0, 0), 0x9000, TK_OK, 2, 0},
      {"only the low 16 bits count", 0x71000000, TK_OK, CapabilityAnswer(0, 0), 0x9000, TK_OK, 1, 0},
      {"other bits beside 0x7100 do not matter", 0xF1FF, TK_OK, CapabilityAnswer(0, 0), 0x9000, TK_OK, 2, 0},
      {"0x7000 is not enough", 0x7000, TK_OK, CapabilityAnswer(0, 0), 0x9000, TK_OK, 1, 0},
      {"a failing COS query is ignored", 0x7100, TK_FAIL, CapabilityAnswer(0, 0), 0x9000, TK_OK, 1, 0},
      {"first 1 and second 5 give minor 3", 0x0100, TK_OK, CapabilityAnswer(1, 5), 0x9000, TK_OK, 1, 3},
      {"second alone gives minor 2", 0x0100, TK_OK, CapabilityAnswer(0, 7), 0x9000, TK_OK, 1, 2},
      {"a 15-byte answer counts for nothing", 0x0100, TK_OK, answer15, 0x9000, TK_OK, 1, 0},
      {"status word 6A82 counts for nothing", 0x0100, TK_OK, CapabilityAnswer(1, 1), 0x6A82, TK_OK, 1, 0},
      {"a failing transmission counts for nothing", 0x0100, TK_OK, CapabilityAnswer(1, 1), 0x9000, TK_FAIL, 1, 0},
  };
  for (const Case &c : cases) {
    cos_version_ = c.cos;
    cos_status_ = c.cos_status;
    capability_ = c.answer;
    capability_sw_ = c.sw;
    transmit_status_ = c.transmit_status;
    std::string info = Info();
    EXPECT_EQ(At(info, 194)[0], c.major) << c.label;
    EXPECT_EQ(At(info, 194)[1], c.minor) << c.label;
  }
}

TEST_F(DeviceTest, A32CharacterLabelFillsTheFieldAndTheSerialIsStillClean) {
  label_ = std::string(32, 'L');
  std::string info = Info();
  EXPECT_EQ(Bytes(At(info, 130), 32), label_);
  EXPECT_EQ(Bytes(At(info, 162), 5), std::string("12AB\0", 5));
}

TEST_F(DeviceTest, GetDevInfoOnARemovedDeviceWritesNothing) {
  const std::string untouched(sizeof(DEVINFO), '\xAA');
  struct Case {
    const char *label;
    std::vector<std::string> listed;
    uint32_t list_status;
    ULONG expected;
  } cases[] = {
      {"not listed", {"E:", "USBKEY  QRVL02"}, TK_OK, SAR_DEVICE_REMOVED},
      {"only a longer name listed", {"USBKEY  QRVL011"}, TK_OK, SAR_DEVICE_REMOVED},
      {"empty list", {}, TK_OK, SAR_DEVICE_REMOVED},
      {"list refused", {}, TK_DEVICE_REMOVED, SAR_DEVICE_REMOVED},
      {"list failing otherwise", {}, TK_NO_MEMORY, SAR_MEMORYERR},
  };
  for (const Case &c : cases) {
    fake.ListDevices(c.listed, c.list_status);
    fake.ClearCalls();
    EXPECT_EQ(Info(c.expected), untouched) << c.label;
    EXPECT_EQ(fake.CallNames(), std::vector<std::string>{"ListDevs"}) << c.label;
  }
}

TEST_F(DeviceTest, GetDevInfoFailuresKeepWhatWasWritten) {
  fake.GetLabel = [](uint32_t, char *, uint32_t *) { return TK_DEVICE_REMOVED; };
  std::string info = Info(SAR_DEVICE_REMOVED);
  EXPECT_EQ(Bytes(At(info, 0), 3), std::string("\x01\x00\xAA", 3)) << "Version is written before the label is read";

  Script("USBKEY  QRVL01");
  free_status_ = TK_FAIL;
  info = Info(SAR_FAIL);
  EXPECT_EQ(U32Le(At(info, 214)), 0x10000u);
  EXPECT_EQ(U32Le(At(info, 222)), 0xAAAAAAAAu);
}

TEST_F(DeviceTest, GetDevInfoChecksItsArguments) {
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(nullptr, &info), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevInfo(device, nullptr), SAR_INVALIDPARAMERR);
  int bogus = 0;
  EXPECT_EQ(SKF_GetDevInfo(&bogus, &info), SAR_INVALIDPARAMERR);
}

TEST_F(DeviceTest, SetLabelAcceptsAtMost31Characters) {
  std::string sent;
  fake.SetLabel = [&](uint32_t id, const char *label) {
    EXPECT_EQ(id, kTokenId);
    sent = label;
    return TK_OK;
  };
  std::string l31(31, 'x'), l32(32, 'x');
  EXPECT_EQ(SKF_SetLabel(device, l31.data()), SAR_OK);
  EXPECT_EQ(sent, l31);
  fake.ClearCalls();
  EXPECT_EQ(SKF_SetLabel(device, l32.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetLabel(device, const_cast<char *>("")), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetLabel(device, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetLabel(nullptr, l31.data()), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());

  fake.SetLabel = [](uint32_t, const char *) { return TK_RIGHT_NOT_HELD; };
  EXPECT_EQ(SKF_SetLabel(device, l31.data()), SAR_USER_NOT_LOGGED_IN);
}

// ---- SKF_Transmit ----------------------------------------------------------

class TransmitTest : public DeviceTest {
 protected:
  // Scripts an answer; records the room the token was offered.
  void Answer(std::vector<uint8_t> answer, uint32_t sw, uint32_t status = TK_OK, uint32_t reported_len = 0) {
    fake.Transmit = [=, this](uint32_t, const uint8_t *, uint32_t, uint8_t *out, uint32_t *len, uint32_t *out_sw) {
      offered = *len;
      if (status == TK_OK && !answer.empty()) {
        std::memcpy(out, answer.data(), std::min<size_t>(answer.size(), *len));
      }
      *len = reported_len ? reported_len : static_cast<uint32_t>(answer.size());
      *out_sw = sw;
      return status;
    };
  }
  uint32_t offered = 0;
  uint8_t command[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
};

TEST_F(TransmitTest, AnswerThenStatusWord) {
  struct Case {
    const char *label;
    ULONG room;
    std::vector<uint8_t> answer;
    uint32_t sw;
    uint32_t offered;
    std::string data;
  } cases[] = {
      {"2-byte answer", 258, {0x11, 0x22}, 0x9000, 256, "\x11\x22\x90\x00"},
      {"other status words are data too", 16, {0x33}, 0x6A82, 14, "\x33\x6A\x82"},
      {"room for the status word only", 2, {}, 0x9000, 0, std::string("\x90\x00", 2)},
  };
  for (const Case &c : cases) {
    Answer(c.answer, c.sw);
    std::vector<uint8_t> data(c.room + 8, 0xCC);
    ULONG len = c.room;
    EXPECT_EQ(SKF_Transmit(device, command, sizeof command, data.data(), &len), SAR_OK) << c.label;
    EXPECT_EQ(offered, c.offered) << c.label;
    std::string expected(c.data.data(), c.answer.size() + 2);
    EXPECT_EQ(len, expected.size()) << c.label;
    EXPECT_EQ(Bytes(data.data(), len + 1), expected + '\xCC') << c.label;
  }
}

TEST_F(TransmitTest, ShortBuffersReportTheNeededLength) {
  std::vector<uint8_t> data(64, 0xCC);
  ULONG len = 10;
  // The token refuses the room it was offered and says how much it needs.
  Answer({}, 0, TK_BUFFER_TOO_SMALL, 300);
  EXPECT_EQ(SKF_Transmit(device, command, sizeof command, data.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 302u);

  // The token claims a longer answer than it was given room for.
  Answer({}, 0x9000, TK_OK, 40);
  len = 10;
  EXPECT_EQ(SKF_Transmit(device, command, sizeof command, data.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 42u);
  EXPECT_EQ(data[10], 0xCC) << "no status word written past the buffer";

  Answer({}, 0x9000, TK_OK, 0xFFFFFFFF);
  len = 10;
  EXPECT_EQ(SKF_Transmit(device, command, sizeof command, data.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 0xFFFFFFFFu) << "the needed length does not wrap around";

  // Below the room for a status word nothing is sent.
  fake.ClearCalls();
  for (ULONG tiny : {0u, 1u}) {
    len = tiny;
    EXPECT_EQ(SKF_Transmit(device, command, sizeof command, data.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);
  }
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(TransmitTest, ChecksItsArgumentsBeforeTheToken) {
  uint8_t data[16];
  ULONG len = sizeof data;
  int bogus = 0;
  EXPECT_EQ(SKF_Transmit(nullptr, command, 5, data, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Transmit(device, nullptr, 5, data, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Transmit(device, command, 0, data, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Transmit(device, command, 5, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Transmit(device, command, 5, data, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Transmit(&bogus, command, 5, data, &len), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
  Answer({}, 0, TK_DEVICE_REMOVED);
  EXPECT_EQ(SKF_Transmit(device, command, 5, data, &len), SAR_DEVICE_REMOVED);
}

// ---- SKF_LockDev / SKF_UnlockDev -----------------------------------------

// The device lock is machine-wide by device name: each test process uses a
// name of its own so that parallel test processes do not meet.
class DeviceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceRegistry().Clear();
    name = "Lock Test " + std::to_string(getpid());
    ASSERT_EQ(DeviceAdd(kTokenId, name, &device), SAR_OK);
  }
  void TearDown() override { DeviceRegistry().Clear(); }

  // Runs SKF_LockDev on a thread of its own, which then holds the lock
  // until `release` is set.
  struct Locker {
    std::promise<void> release;
    std::future<ULONG> locked;
    std::thread thread;
  };
  std::unique_ptr<Locker> LockOnThread() {
    auto l = std::make_unique<Locker>();
    std::promise<ULONG> result;
    l->locked = result.get_future();
    std::future<void> release = l->release.get_future();
    l->thread = std::thread([this, result = std::move(result), release = std::move(release)]() mutable {
      result.set_value(SKF_LockDev(device, 0));
      release.wait();
      SKF_UnlockDev(device);
    });
    return l;
  }
  static bool Blocked(std::future<ULONG> &f) { return f.wait_for(150ms) == std::future_status::timeout; }
  static void Finish(Locker &l) {
    l.release.set_value();
    l.thread.join();
  }

  FakeToken fake;
  std::string name;
  DEVHANDLE device = nullptr;
};

TEST_F(DeviceLockTest, HeldLockMakesOtherLockersWaitUntilUnlocked) {
  ASSERT_EQ(SKF_LockDev(device, 1000), SAR_OK);
  auto other = LockOnThread();
  EXPECT_TRUE(Blocked(other->locked));
  // The lock is the device-named mutex pair: taking it by name waits too.
  auto by_name = std::async(std::launch::async, [&] {
    MutexPair *pair = nullptr;
    uint32_t rc = MutexPairAcquire(DeviceLockName(kDeviceLockPrefix, name.c_str()).c_str(), &pair);
    MutexPairRelease(pair);
    return static_cast<ULONG>(rc);
  });
  EXPECT_TRUE(Blocked(by_name));

  EXPECT_EQ(SKF_UnlockDev(device), SAR_OK);
  ASSERT_EQ(other->locked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other->locked.get(), SAR_OK);
  Finish(*other);
  ASSERT_EQ(by_name.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(by_name.get(), 0u);
}

TEST_F(DeviceLockTest, UnlockFromAnotherThreadReleasesNothing) {
  auto holder = LockOnThread();
  ASSERT_EQ(holder->locked.get(), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(device), SAR_OK);
  auto waiter = LockOnThread();
  EXPECT_TRUE(Blocked(waiter->locked));
  Finish(*holder);
  ASSERT_EQ(waiter->locked.wait_for(10s), std::future_status::ready);
  Finish(*waiter);
}

TEST_F(DeviceLockTest, NestedLocksCountAndTheLastUnlockLetsGo) {
  ASSERT_EQ(SKF_LockDev(device, 0), SAR_OK);
  ASSERT_EQ(SKF_LockDev(device, 0), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(device), SAR_OK);
  auto waiter = LockOnThread();
  EXPECT_TRUE(Blocked(waiter->locked)) << "one unlock of two nested locks keeps the device";
  EXPECT_EQ(SKF_UnlockDev(device), SAR_OK);
  ASSERT_EQ(waiter->locked.wait_for(10s), std::future_status::ready);
  Finish(*waiter);
  // A further unlock, and one without any lock, succeed and release nothing.
  EXPECT_EQ(SKF_UnlockDev(device), SAR_OK);
  MutexPair *held = reinterpret_cast<MutexPair *>(1);
  EXPECT_EQ(DeviceGetLock(device, &held), SAR_OK);
  EXPECT_EQ(held, nullptr);
}

TEST_F(DeviceLockTest, ANewThreadNeverPassesForAHolderThatEnded) {
  // The holder ends without unlocking; the next thread (often given the
  // same thread id) must really take the lock over, not count a nesting.
  std::thread([&] { EXPECT_EQ(SKF_LockDev(device, 0), SAR_OK); }).join();
  auto heir = LockOnThread();
  ASSERT_EQ(heir->locked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(heir->locked.get(), SAR_OK);
  auto waiter = LockOnThread();
  EXPECT_TRUE(Blocked(waiter->locked)) << "the heir holds the device";
  Finish(*heir);
  ASSERT_EQ(waiter->locked.wait_for(10s), std::future_status::ready);
  Finish(*waiter);
}

TEST_F(DeviceLockTest, CallsOnTheApiLockAreNotHeldBack) {
  ASSERT_EQ(SKF_LockDev(device, 0), SAR_OK);
  fake.SetLabel = [](uint32_t, const char *) { return TK_OK; };
  auto label = std::async(std::launch::async, [&] { return SKF_SetLabel(device, const_cast<char *>("x")); });
  ASSERT_EQ(label.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(label.get(), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(device), SAR_OK);
}

TEST_F(DeviceLockTest, HandleChecks) {
  int bogus = 0;
  EXPECT_EQ(SKF_LockDev(nullptr, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_UnlockDev(nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_LockDev(&bogus, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_UnlockDev(&bogus), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
}  // namespace skf
