// Device events: the comparison of device lists, SKF_WaitForDevEvent and
// SKF_CancelWaitForDevEvent with notifications injected by the test, and
// the platform's notification source.
#include <gtest/gtest.h>
#include <skf.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/events.h"
#include "platform/device_notifications.h"
#include "support/fake_token.h"

namespace skf {
namespace {

using namespace std::chrono_literals;
using platform::DeviceNotification;
using test::FakeToken;

std::string Composed(std::initializer_list<const char *> numbers) {
  std::string s;
  for (const char *n : numbers) s += std::string(n) + '\0';
  return s + '\0';
}

TEST(DeviceListChangesTest, OneKindOfChangePerComparison) {
  struct Case {
    const char *label;
    std::string last, now;
    std::vector<std::pair<std::string, ULONG>> events;
  } cases[] = {
      {"arrival", Composed({"769"}), Composed({"769", "770"}), {{"770", kDeviceEventArrival}}},
      {"removal", Composed({"769", "261"}), Composed({"769"}), {{"261", kDeviceEventRemoval}}},
      {"first device", Composed({}), Composed({"256"}), {{"256", kDeviceEventArrival}}},
      {"removals in list order", Composed({"260", "769", "770"}), Composed({"769"}),
       {{"260", kDeviceEventRemoval}, {"770", kDeviceEventRemoval}}},
      {"a swap keeps the length: nothing", Composed({"769"}), Composed({"770"}), {}},
      {"more arrivals than removals: only the arrivals", Composed({"769"}), Composed({"770", "771"}),
       {{"770", kDeviceEventArrival}, {"771", kDeviceEventArrival}}},
      {"same list", Composed({"769"}), Composed({"769"}), {}},
  };
  for (const Case &c : cases) {
    std::vector<std::pair<std::string, ULONG>> got;
    for (const DeviceEvent &e : DeviceListChanges(c.last, c.now)) got.emplace_back(e.number, e.code);
    EXPECT_EQ(got, c.events) << c.label;
  }
}

struct WaitResult {
  ULONG rc = 0xFFFFFFFF;
  ULONG len = 0xFFFFFFFF;
  ULONG code = 0xFFFFFFFF;
  std::string name;
};

// A notification thread stand-in: the initial snapshot runs at once, on the
// starting thread, and the test delivers notifications itself.
class FakeNotificationThread : public platform::NotificationThread {
 public:
  explicit FakeNotificationThread(std::atomic<int> *quits) : quits_(quits) {}
  void Quit() override { ++*quits_; }

 private:
  std::atomic<int> *quits_;
};

class DeviceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNotificationThreadStarterForTest([this](platform::NotificationCallbacks callbacks) {
      callbacks.on_start();
      deliver_ = callbacks.on_notification;
      ++starts_;
      return std::make_unique<FakeNotificationThread>(&quits_);
    });
  }
  void TearDown() override {
    SKF_CancelWaitForDevEvent();
    SetNotificationThreadStarterForTest(nullptr);
  }

  std::future<WaitResult> WaitAsync(ULONG room = 33) {
    return std::async(std::launch::async, [room] {
      WaitResult r;
      char name[33];
      std::memset(name, 'x', sizeof name);
      r.len = room;
      r.rc = SKF_WaitForDevEvent(name, &r.len, &r.code);
      r.name = std::string(name, strnlen(name, sizeof name));
      return r;
    });
  }
  // Starts a waiter and returns once its notification thread took the
  // initial snapshot.
  std::future<WaitResult> FirstWaiter() {
    int before = starts_;
    auto waiter = WaitAsync();
    for (int i = 0; i < 1000 && starts_ == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(starts_.load(), before + 1);
    return waiter;
  }
  static WaitResult Get(std::future<WaitResult> &f) {
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the waiter did not wake";
      SKF_CancelWaitForDevEvent();
    }
    return f.get();
  }
  static bool StillWaiting(std::future<WaitResult> &f) { return f.wait_for(100ms) == std::future_status::timeout; }

  FakeToken fake;
  std::function<void(DeviceNotification)> deliver_;
  std::atomic<int> starts_{0};
  std::atomic<int> quits_{0};
};

TEST_F(DeviceEventsTest, NotificationsThatReportAnEvent) {
  struct Case {
    const char *label;
    std::vector<std::string> before, after;
    DeviceNotification notification;
    const char *number;
    ULONG code;
  } cases[] = {
      {"bus token plugged, seen by the refresh tick", {"USBKEY  QRVL01"}, {"USBKEY  QRVL01", "USBKEY  QRVL02"},
       DeviceNotification::kRefreshTick, "770", kDeviceEventArrival},
      {"bus token plugged, announced", {"USBKEY  QRVL01"}, {"USBKEY  QRVL01", "USBKEY  QRVL02"},
       DeviceNotification::kArrived, "770", kDeviceEventArrival},
      {"drive-letter token pulled out", {"F:", "USBKEY  QRVL01"}, {"USBKEY  QRVL01"},
       DeviceNotification::kRemovalComplete, "261", kDeviceEventRemoval},
  };
  for (const Case &c : cases) {
    fake.ListDevices(c.before);
    auto waiter = FirstWaiter();
    fake.ListDevices(c.after);
    deliver_(c.notification);
    WaitResult r = Get(waiter);
    EXPECT_EQ(r.rc, SAR_OK) << c.label;
    EXPECT_EQ(r.name, c.number) << c.label;
    EXPECT_EQ(r.len, 3u) << c.label;
    EXPECT_EQ(r.code, c.code) << c.label;
    SKF_CancelWaitForDevEvent();
  }
}

TEST_F(DeviceEventsTest, NotificationsThatReportNothing) {
  struct Case {
    const char *label;
    std::vector<std::string> before, after;
    DeviceNotification notification;
    size_t enumerations;
  } cases[] = {
      {"devices changed alone does not refresh", {"E:"}, {"E:", "F:"}, DeviceNotification::kDevicesChanged, 0},
      {"two tokens swapped", {"E:"}, {"F:"}, DeviceNotification::kRefreshTick, 1},
      {"nothing changed", {"E:"}, {"E:"}, DeviceNotification::kRefreshTick, 1},
  };
  for (const Case &c : cases) {
    fake.ListDevices(c.before);
    auto waiter = FirstWaiter();
    fake.ListDevices(c.after);
    fake.ClearCalls();
    deliver_(c.notification);
    EXPECT_EQ(fake.CountOf("ListDevs"), c.enumerations) << c.label;
    EXPECT_TRUE(StillWaiting(waiter)) << c.label;
    SKF_CancelWaitForDevEvent();
    WaitResult r = Get(waiter);
    EXPECT_EQ(r.rc, SAR_OK) << c.label;
    EXPECT_EQ(r.len, 0u) << c.label;
    EXPECT_EQ(r.code, kDeviceEventNone) << c.label;
  }
}

TEST_F(DeviceEventsTest, ASwapKeepsTheOldListForTheNextComparison) {
  fake.ListDevices({"E:"});
  auto waiter = FirstWaiter();
  fake.ListDevices({"F:"});
  deliver_(DeviceNotification::kRefreshTick);  // same length: the last list stays "260"
  fake.ListDevices({});
  deliver_(DeviceNotification::kRefreshTick);
  WaitResult r = Get(waiter);
  EXPECT_EQ(r.name, "260");
  EXPECT_EQ(r.code, kDeviceEventRemoval);
}

TEST_F(DeviceEventsTest, ARefreshWithoutAListChangesNothing) {
  fake.ListDevices({"E:", "USBKEY  QRVL01"});
  auto waiter = FirstWaiter();
  fake.ListDevices({}, TK_DEVICE_REMOVED);
  deliver_(DeviceNotification::kRefreshTick);
  EXPECT_TRUE(StillWaiting(waiter));
  fake.ListDevices({"E:"});
  deliver_(DeviceNotification::kRefreshTick);
  WaitResult r = Get(waiter);
  EXPECT_EQ(r.name, "769");
  EXPECT_EQ(r.code, kDeviceEventRemoval);
}

TEST_F(DeviceEventsTest, CancelWakesEveryWaiterAndTheNextWaitStartsAfresh) {
  fake.ListDevices({"E:"});
  auto first = FirstWaiter();
  auto second = WaitAsync();
  EXPECT_TRUE(StillWaiting(second));
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  for (auto *f : {&first, &second}) {
    WaitResult r = Get(*f);
    EXPECT_EQ(r.rc, SAR_OK);
    EXPECT_EQ(r.len, 0u);
    EXPECT_EQ(r.code, kDeviceEventNone);
    EXPECT_EQ(r.name, "");
  }
  EXPECT_EQ(quits_.load(), 1);

  // A new thread and a new snapshot: "F:" plugged while nobody waited is
  // part of the new snapshot, not an event.
  fake.ListDevices({"E:", "F:"});
  fake.ClearCalls();
  auto next = FirstWaiter();
  EXPECT_EQ(fake.CountOf("ListDevs"), 1u);
  fake.ListDevices({"E:", "F:", "G:"});
  deliver_(DeviceNotification::kRefreshTick);
  EXPECT_EQ(Get(next).name, "262");
}

TEST_F(DeviceEventsTest, CancelWithoutAWaitDoesNothing) {
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(starts_.load(), 0);
  EXPECT_EQ(quits_.load(), 0);
}

TEST_F(DeviceEventsTest, ArgumentsAndTheCallersNameBuffer) {
  ULONG len = 33, code = 0;
  char name[4];
  EXPECT_EQ(SKF_WaitForDevEvent(name, nullptr, &code), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(name, &len, nullptr), SAR_INVALIDPARAMERR);
  // A buffer too small for a device number is refused before waiting.
  len = 3;
  EXPECT_EQ(SKF_WaitForDevEvent(name, &len, &code), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(starts_.load(), 0);

  // Without a buffer only the length is answered; exactly 4 bytes suffice.
  fake.ListDevices({"E:"});
  auto waiter = std::async(std::launch::async, [] {
    WaitResult r;
    r.rc = SKF_WaitForDevEvent(nullptr, &r.len, &r.code);
    return r;
  });
  for (int i = 0; i < 1000 && starts_ == 0; ++i) std::this_thread::sleep_for(5ms);
  fake.ListDevices({"E:", "F:"});
  deliver_(DeviceNotification::kRefreshTick);
  WaitResult r = Get(waiter);
  EXPECT_EQ(r.len, 3u);
  EXPECT_EQ(r.code, kDeviceEventArrival);

  auto exact = WaitAsync(4);
  fake.ListDevices({"E:"});
  deliver_(DeviceNotification::kRefreshTick);
  r = Get(exact);
  EXPECT_EQ(r.name, "261");
}

// ---- the platform's notification source ----------------------------------

TEST(NotificationThreadTest, StartsAfterItsFirstStepTicksAndQuits) {
  std::atomic<bool> started{false};
  std::atomic<int> ticks{0};
  std::thread::id notification_thread;
  platform::NotificationCallbacks callbacks{
      [&] {
        notification_thread = std::this_thread::get_id();
        started = true;
      },
      [&](DeviceNotification n) {
        if (n == DeviceNotification::kRefreshTick) ++ticks;
      }};
  auto thread = platform::StartDeviceNotificationThread(std::move(callbacks), 10ms);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(started) << "the first step has run when the start returns";
  EXPECT_NE(notification_thread, std::this_thread::get_id());
  for (int i = 0; i < 1000 && ticks < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks.load(), 3);
  thread->Quit();
  int after_quit = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), after_quit);
}

}  // namespace
}  // namespace skf
