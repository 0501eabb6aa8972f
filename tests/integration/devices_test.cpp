// Device information, raw commands, the device lock across processes,
// device events and device authentication end to end, against virtual
// tokens made with lumotoken.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

using namespace std::chrono_literals;

// Reads the structure by byte offset rather than by member, so the tests also pin the layout that
// callers see.
std::string Field(const DEVINFO &info, size_t offset, size_t n) {
  return std::string(reinterpret_cast<const char *>(&info) + offset, n);
}

// Copies the four bytes out because offsets such as 198 are not multiples of four and a direct
// read could be misaligned. The value is taken in the host's byte order.
uint32_t U32At(const DEVINFO &info, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char *>(&info) + offset, 4);
  return v;
}

class DevicesEndToEnd : public SoftTokenTest {};

TEST_F(DevicesEndToEnd, DevInfoOfABusTokenAndADriveLetterToken) {
  InitToken("USBKEY  QRVL01", {"--label", "bus token", "--serial", "12ab", "--cos-version", "0x7100",
                               "--capability-first", "1", "--capability-second", "5", "--capacity", "65536"});
  InitToken("F:", {"--label", "drive token", "--product-serial", "PRODUCTSERIAL-0123456789"});
  // What each token should report. The serial given as "12ab" comes back in capitals, and the
  // drive token, made without a capacity, reports 131072 bytes.
  struct Case {
    const char *number, *maker, *label;
    std::string serial;
    uint8_t hw_major, hw_minor;
    uint32_t total;
  } cases[] = {
      {"769", "USBKey", "bus token", "12AB", 2, 3, 65536},
      {"261", "LumoKey", "drive token", "PRODUCTSERIAL-0123456789", 1, 0, 131072},
  };
  for (const Case &c : cases) {
    DEVHANDLE h = Connect(c.number);
    DEVINFO info;
    // The fill makes every byte that the call leaves alone show up as 0xAA, so the zeros expected
    // below must have been written by it.
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(SKF(SKF_GetDevInfo)(h, &info), SAR_OK) << c.number;
    EXPECT_EQ(Field(info, 0, 2), std::string("\x01\x00", 2)) << c.number;
    // The extra byte takes in the terminating zero, so a longer name that merely starts the same
    // way fails.
    EXPECT_EQ(Field(info, 2, std::strlen(c.maker) + 1), std::string(c.maker) + '\0') << c.number;
    EXPECT_EQ(Field(info, 66, std::strlen(c.maker) + 1), std::string(c.maker) + '\0') << c.number;
    EXPECT_EQ(Field(info, 130, std::strlen(c.label) + 1), std::string(c.label) + '\0') << c.number;
    // The serial is checked over its whole 32 bytes: "12AB" must be followed by 28 zeros, the
    // 24-character product serial by 8.
    EXPECT_EQ(Field(info, 162, 32), c.serial + std::string(32 - c.serial.size(), '\0')) << c.number;
    EXPECT_EQ(static_cast<uint8_t>(Field(info, 194, 1)[0]), c.hw_major) << c.number;
    EXPECT_EQ(static_cast<uint8_t>(Field(info, 195, 1)[0]), c.hw_minor) << c.number;
    EXPECT_EQ(U32At(info, 198), 0x00000713u) << c.number;
    EXPECT_EQ(U32At(info, 210), 0x00000401u) << c.number;
    EXPECT_EQ(U32At(info, 214), c.total) << c.number;
    EXPECT_LE(U32At(info, 218), c.total) << c.number;
    EXPECT_EQ(U32At(info, 222), 2000u) << c.number;
  }
}

TEST_F(DevicesEndToEnd, UnpluggedTokenGivesDeviceRemovedAndNothingWritten) {
  InitToken("USBKEY  QRVL01");
  DEVHANDLE h = Connect("769");
  Unplug("USBKEY  QRVL01");
  DEVINFO info;
  // Filled with a known byte so that the comparison of the whole structure below shows that a
  // failed call wrote nothing.
  std::memset(&info, 0xAA, sizeof info);
  EXPECT_EQ(SKF(SKF_GetDevInfo)(h, &info), SAR_DEVICE_REMOVED);
  EXPECT_EQ(Field(info, 0, sizeof info), std::string(sizeof info, '\xAA'));
}

TEST_F(DevicesEndToEnd, LabelRoundTrip) {
  InitToken("USBKEY  QRVL01", {"--label", "old"});
  DEVHANDLE h = Connect("769");
  // The longest label that fits: 31 characters and the terminating zero fill the 32-byte field at
  // offset 130.
  std::string label(31, 'n');
  ASSERT_EQ(SKF(SKF_SetLabel)(h, label.data()), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(SKF(SKF_GetDevInfo)(h, &info), SAR_OK);
  EXPECT_EQ(Field(info, 130, 32), label + '\0');
}

TEST_F(DevicesEndToEnd, TransmitReturnsTheAnswerAndItsStatusWord) {
  InitToken("USBKEY  QRVL01", {"--capability-first", "7", "--capability-second", "9"});
  DEVHANDLE h = Connect("769");
  uint8_t query[] = {0x80, 0xE2, 0x0D, 0x00, 0x00};
  // Room for 256 bytes of answer and the two status bytes.
  uint8_t data[258];
  ULONG len = sizeof data;
  ASSERT_EQ(SKF(SKF_Transmit)(h, query, sizeof query, data, &len), SAR_OK);
  ASSERT_EQ(len, 18u);
  // Bytes 8 to 15 carry the two capability values, each as four bytes with the highest first, so 7
  // arrives as 00 00 00 07. The status word 90 00 ends the 18 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 8, 10), std::string("\0\0\0\x07\0\0\0\x09\x90\x00", 10));

  // The token's refusal of a command comes back as data.
  uint8_t unknown[] = {0x80, 0x01, 0x02, 0x03, 0x00};
  // The first call has cut len down to 18, so the full buffer size has to be set again.
  len = sizeof data;
  ASSERT_EQ(SKF(SKF_Transmit)(h, unknown, sizeof unknown, data, &len), SAR_OK);
  ASSERT_GE(len, 2u);
  // The status word is the last two bytes, high byte first: 0x90 * 256 + 0x00 is 0x9000, which
  // means success.
  EXPECT_NE(data[len - 2] * 256 + data[len - 1], 0x9000);
}

// ---- the device lock across processes -------------------------------------

// The device lock is machine-wide by device name; this token's name is used
// by no other test.
constexpr char kLockTokenName[] = "USBKEY  QRVL77";
// The number follows from the name: 768 + 77 = 845, just as QRVL01 gives 769 and QRVL02 gives 770.
constexpr char kLockTokenNumber[] = "845";

// A child process that connects, locks the device, reports, waits for a
// byte from the parent, unlocks and exits.
pid_t LockInChild(int *to_child, int *from_child) {
  // The down pipe carries the parent's go-ahead to the child, the up pipe the child's result to
  // the parent.
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the ends it does not use. With its own copy of the write end closed, the
    // child's read returns if the parent goes away, instead of waiting for ever.
    close(down[1]);
    close(up[0]);
    DEVHANDLE h = nullptr;
    // Stays 'F' unless both connecting and locking succeed. One byte is sent either way, so the
    // parent's read does not wait on a child that failed.
    char result = 'F';
    if (SKF(SKF_ConnectDev)(const_cast<char *>(kLockTokenNumber), &h) == SAR_OK && SKF(SKF_LockDev)(h, 0) == SAR_OK) {
      result = 'L';
    }
    (void)!write(up[1], &result, 1);
    char go;
    (void)!read(down[0], &go, 1);
    SKF(SKF_UnlockDev)(h);
    // Leaves without running the exit handlers and test framework state that the child inherited
    // through fork.
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  *to_child = down[1];
  *from_child = up[0];
  return pid;
}

TEST_F(DevicesEndToEnd, LockDevInOneProcessHoldsOffLockDevInAnother) {
  InitToken(kLockTokenName);
  DEVHANDLE h = Connect(kLockTokenNumber);
  int to_child = -1, from_child = -1;
  pid_t child = LockInChild(&to_child, &from_child);
  ASSERT_GT(child, 0);
  char locked = 0;
  ASSERT_EQ(read(from_child, &locked, 1), 1);
  // The rest makes sense only once the child holds the lock, so its report is read before this
  // process tries to lock.
  ASSERT_EQ(locked, 'L');

  // This process locks on a thread of its own, which unlocks when told.
  std::promise<ULONG> locked_here;
  std::future<ULONG> lock = locked_here.get_future();
  std::promise<void> release;
  // The same thread locks and unlocks. It hands the result out through one promise and then holds
  // the lock until the other is fulfilled.
  std::thread locker([&, done = release.get_future()]() mutable {
    // A timeout argument of 0 does not mean giving up at once: this call is expected to be still
    // waiting 300 ms later.
    locked_here.set_value(SKF(SKF_LockDev)(h, 0));
    done.wait();
    SKF(SKF_UnlockDev)(h);
  });
  EXPECT_EQ(lock.wait_for(300ms), std::future_status::timeout) << "the device is locked by the other process";
  // Calls that take only the API lock go on.
  DEVINFO info;
  // Runs on another thread so that the wait for it can be bounded while the locker is still
  // blocked.
  auto info_call = std::async(std::launch::async, [&] { return SKF(SKF_GetDevInfo)(h, &info); });
  ASSERT_EQ(info_call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(info_call.get(), SAR_OK);

  (void)!write(to_child, "u", 1);
  // The byte just written makes the child unlock, which lets the locker's call finish.
  EXPECT_EQ(lock.wait_for(10s), std::future_status::ready);
  // Must come before the join, because the locker waits for this promise before it unlocks and
  // ends.
  release.set_value();
  locker.join();
  EXPECT_EQ(lock.get(), SAR_OK);
  int status = 0;
  // Collects the child's exit so that it does not linger as a zombie.
  waitpid(child, &status, 0);
  close(to_child);
  close(from_child);
}

// ---- device events ----------------------------------------------------------

struct Event {
  // The starting values differ from any result the tests expect, so an output that the call did
  // not set is not taken for a 0.
  ULONG rc = 0xFFFFFFFF, len = 0xFFFFFFFF, code = 0xFFFFFFFF;
  std::string name;
};

class DeviceEventsEndToEnd : public SoftTokenTest {
 protected:
  // Cancels first, so that a waiter left behind by a test returns before the base class tears down
  // what it was waiting on.
  void TearDown() override {
    SKF(SKF_CancelWaitForDevEvent)();
    SoftTokenTest::TearDown();
  }

  // Runs the blocking call on its own thread and brings all its outputs back in one Event. The
  // name buffer starts as zeros, so a call that writes no name yields an empty string.
  static std::future<Event> Wait() {
    return std::async(std::launch::async, [] {
      Event e;
      char name[64] = {};
      e.len = sizeof name;
      e.rc = SKF(SKF_WaitForDevEvent)(name, &e.len, &e.code);
      e.name = name;
      return e;
    });
  }
  // Waits for a waiter with a bound, so that a failing test fails rather
  // than hangs.
  static Event Get(std::future<Event> &f) {
    // On a timeout the failure is recorded and the wait cancelled, because get() below blocks
    // until the waiter returns.
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no event within 10 s";
      SKF(SKF_CancelWaitForDevEvent)();
    }
    return f.get();
  }
  // The first wait of a notification thread: it returns after the thread's
  // initial snapshot, which the call takes before it waits.
  static std::future<Event> FirstWait() {
    auto f = Wait();
    // Wait() returns before its thread has necessarily made the call. A plug that came ahead of
    // the snapshot would be part of it and would raise no event.
    std::this_thread::sleep_for(1s);
    return f;
  }
};

TEST_F(DeviceEventsEndToEnd, PlugUnplugAndCancel) {
  InitToken("USBKEY  QRVL01");
  InitToken("F:");
  InitToken("USBKEY  QRVL02");
  // The token has to exist but be absent from the first snapshot, so that plugging it in below
  // counts as a change.
  Unplug("USBKEY  QRVL02");

  auto waiter = FirstWait();
  Plug("USBKEY  QRVL02");
  Event e = Get(waiter);
  EXPECT_EQ(e.rc, SAR_OK);
  // Code 1 reports a plug, code 2 an unplug.
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(e.name, "770");
  // The length counts the three characters of "770" without a terminating zero.
  EXPECT_EQ(e.len, 3u);

  // No pause is needed here, as the notification thread started by the first wait already has its
  // snapshot.
  waiter = Wait();
  Unplug("F:");
  e = Get(waiter);
  EXPECT_EQ(e.code, 2u);
  EXPECT_EQ(e.name, "261");

  waiter = Wait();
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(SKF(SKF_CancelWaitForDevEvent)(), SAR_OK);
  e = Get(waiter);
  // A cancelled wait also returns SAR_OK. The zero length and zero code are what tell it from a
  // real event.
  EXPECT_EQ(e.rc, SAR_OK);
  EXPECT_EQ(e.len, 0u);
  EXPECT_EQ(e.code, 0u);

  // Changes while nobody waits are not reported: the next wait starts a new
  // thread with a new snapshot.
  Unplug("USBKEY  QRVL02");
  waiter = FirstWait();
  Plug("F:");
  e = Get(waiter);
  EXPECT_EQ(e.code, 1u);
  // Had the unplug of QRVL02 been kept for later, this wait would have returned code 2 and "770"
  // instead.
  EXPECT_EQ(e.name, "261");
}

// Not a check: prints how long an event takes from the start of
// `lumotoken plug` to the waiter waking, median of ten plugs spread over
// the refresh period.
TEST_F(DeviceEventsEndToEnd, PlugToWakeLatency) {
  InitToken("USBKEY  QRVL03");
  // Every round has to start with the token absent, or the plug would change nothing and no event
  // would come.
  Unplug("USBKEY  QRVL03");
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    auto arrival = i == 0 ? FirstWait() : Wait();
    // Each plug falls at another point between two refresh ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * i));
    // The clock starts after the staggering pause, which therefore does not count, but before
    // lumotoken runs, whose own time does.
    auto start = Clock::now();
    Plug("USBKEY  QRVL03");
    Event e = Get(arrival);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    EXPECT_EQ(e.code, 1u);
    // The unplug event is waited for and used up here; otherwise the next round's waiter could
    // receive it in place of its plug.
    auto removal = Wait();
    Unplug("USBKEY  QRVL03");
    EXPECT_EQ(Get(removal).code, 2u);
  }
  std::sort(ms.begin(), ms.end());
  // With ten sorted values the median is the mean of the fifth and sixth, ms[4] and ms[5].
  double median = (ms[4] + ms[5]) / 2;
  RecordProperty("plug_to_wake_median_ms", std::to_string(median));
  std::printf("plug to wake: median %.1f ms, min %.1f ms, max %.1f ms\n", median, ms.front(), ms.back());
}

// ---- device authentication ---------------------------------------------------

const uint8_t kFactoryKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// The challenge, padded with zeros to 16 bytes, enciphered with SM4 in ECB
// mode under the device authentication key.
std::vector<uint8_t> AuthData(const uint8_t *challenge, size_t len, const uint8_t key[16]) {
  // An 8-byte challenge fills the first half of the block and leaves 8 zeros after it; len must
  // not exceed 16.
  uint8_t block[16] = {};
  std::memcpy(block, challenge, len);
  std::vector<uint8_t> out(16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, block, sizeof block);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class DevAuthEndToEnd : public SoftTokenTest {
 protected:
  // Returns the code of SKF_DevAuth instead of checking it, so that callers can expect a refusal
  // as well. Each call draws a new challenge first.
  ULONG Authenticate(DEVHANDLE h, const uint8_t key[16], ULONG challenge_len = 8) {
    uint8_t challenge[16] = {};
    EXPECT_EQ(SKF(SKF_GenRandom)(h, challenge, challenge_len), SAR_OK);
    std::vector<uint8_t> data = AuthData(challenge, challenge_len, key);
    return SKF(SKF_DevAuth)(h, data.data(), static_cast<ULONG>(data.size()));
  }
};

TEST_F(DevAuthEndToEnd, FactoryKeyAuthenticatesAndAllowsAKeyChange) {
  InitToken("USBKEY  QRVL01");
  DEVHANDLE h = Connect("769");
  uint8_t new_key[16];
  std::memset(new_key, 0x42, sizeof new_key);
  EXPECT_NE(SKF(SKF_ChangeDevAuthKey)(h, new_key, sizeof new_key), SAR_OK) << "not yet authenticated";

  for (ULONG challenge_len : {8u, 16u}) EXPECT_EQ(Authenticate(h, kFactoryKey, challenge_len), SAR_OK);
  // The handle is authenticated by now, so it is the length of 15 that gets this refused.
  EXPECT_NE(SKF(SKF_ChangeDevAuthKey)(h, new_key, 15), SAR_OK) << "keys are 16 bytes";
  ASSERT_EQ(SKF(SKF_ChangeDevAuthKey)(h, new_key, sizeof new_key), SAR_OK);

  // The change takes effect at once: the old key is refused and the new one accepted on the same
  // handle.
  EXPECT_NE(Authenticate(h, kFactoryKey), SAR_OK);
  EXPECT_EQ(Authenticate(h, new_key), SAR_OK);
}

TEST_F(DevAuthEndToEnd, RefusalsAreCountedAndAChallengeServesOnce) {
  InitToken("USBKEY  QRVL01");
  DEVHANDLE h = Connect("769");
  uint8_t wrong[16];
  std::memset(wrong, 0x13, sizeof wrong);
  ULONG rc = Authenticate(h, wrong);
  EXPECT_NE(rc, SAR_OK);
  EXPECT_NE(rc, SAR_UNKNOWNERR) << "a refusal translates to SAR_FAIL or a more precise code";
  // The count is read from the tool's text output, so the match depends on its exact wording and
  // spacing.
  EXPECT_NE(Lumotoken({"show", "USBKEY  QRVL01"}).out.find("device authentication failures  1"), std::string::npos);

  uint8_t challenge[8];
  ASSERT_EQ(SKF(SKF_GenRandom)(h, challenge, sizeof challenge), SAR_OK);
  std::vector<uint8_t> data = AuthData(challenge, sizeof challenge, kFactoryKey);
  EXPECT_EQ(SKF(SKF_DevAuth)(h, data.data(), 16), SAR_OK);
  // The same bytes were accepted one line earlier, so only the used-up challenge can be the reason
  // for the refusal.
  EXPECT_NE(SKF(SKF_DevAuth)(h, data.data(), 16), SAR_OK) << "the same challenge does not serve twice";
}

}  // namespace
}  // namespace skf::itest
