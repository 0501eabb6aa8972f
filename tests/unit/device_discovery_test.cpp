// Device enumeration, connection, disconnection and presence against the
// scripted fake token.
#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "frame/call_frame.h"
#include "support/fake_token.h"

namespace skf {
namespace {

using test::FakeToken;

// Enumerate and ConnectedName drive the public calls against the fake. The registry is emptied
// around each test, because handles and the remembered device name would otherwise leak from one
// test into another.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { DeviceRegistry().Clear(); }
  void TearDown() override { DeviceRegistry().Clear(); }

  // Enumerates into a large buffer; returns the list as bytes.
  std::string Enumerate() {
    char buf[1024];
    // The non-zero filler makes any byte that is counted in the size but never written stand out
    // from a real terminator.
    std::memset(buf, 0x55, sizeof buf);
    ULONG size = sizeof buf;
    EXPECT_EQ(SKF_EnumDev(TRUE, buf, &size), SAR_OK);
    return std::string(buf, size);
  }

  // Connects and returns the name the token was asked for.
  std::string ConnectedName(const char *number, DEVHANDLE *device = nullptr) {
    std::string asked;
    fake.ConnectDev = [&](const char *name, uint32_t *id) {
      // The name is copied during the call, and each connection made this way reports the same
      // token id, 7.
      asked = name;
      *id = 7;
      return TK_OK;
    };
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char *>(number), &h), SAR_OK);
    if (device) *device = h;
    return asked;
  }

  FakeToken fake;
};

// Builds the expected list: each name gets its own zero and one more zero ends the list, so "260"
// and "769" take 4 + 4 + 1 = 9 bytes and an empty list is a single zero.
std::string Multi(std::initializer_list<const char *> names) {
  std::string s;
  for (const char *n : names) s += std::string(n) + '\0';
  return s + '\0';
}

TEST_F(DiscoveryTest, EnumDevComposesDeviceNumbers) {
  // A drive name gives 256 plus its letter's position from A = 0, so "E:" is 260 and "Z:" is 281.
  // A bus name gives 768 plus its two digits, so 01 is 769 and 99 is 867. Any other name gives
  // 513, at most once per list, and the result keeps the token's order.
  struct Case {
    const char *label;
    std::vector<std::string> token_names;
    std::string composed;
  } cases[] = {
      {"the three kinds", {"E:", "USBKEY  QRVL01", "Card Reader X"}, Multi({"260", "769", "513"})},
      {"empty list", {}, std::string(1, '\0')},
      {"second other name not listed", {"Reader A", "Reader B", "A:"}, Multi({"513", "256"})},
      {"34-character other name not listed", {std::string(34, 'r'), "Z:"}, Multi({"281"})},
      {"33-character other name cannot be connected", {std::string(33, 'r')}, std::string(1, '\0')},
      {"32-character other name", {std::string(32, 'r')}, Multi({"513"})},
      {"bus name with non-digits is an other name", {"USBKEY  QRVLxy", "USBKEY  QRVL99"}, Multi({"513", "867"})},
  };
  for (const Case &c : cases) {
    fake.ListDevices(c.token_names);
    EXPECT_EQ(Enumerate(), c.composed) << c.label;
  }
}

TEST_F(DiscoveryTest, EnumDevSizeQueriesAndShortBuffers) {
  fake.ListDevices({"E:", "USBKEY  QRVL01", "Card Reader X"});
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  // Three numbers of three digits with a zero each take 12 bytes, and the final zero makes 13.
  EXPECT_EQ(size, 13u);

  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // One byte too few still returns SAR_OK, so a caller learns that nothing was copied only by
  // comparing the returned size with its own.
  size = 12;
  EXPECT_EQ(SKF_EnumDev(TRUE, buf, &size), SAR_OK);
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(buf[0], 'x') << "nothing is copied into a short buffer";

  // Asking for devices that need not be present is answered without a token call and leaves the
  // size alone.
  fake.ClearCalls();
  size = 99;
  EXPECT_EQ(SKF_EnumDev(FALSE, buf, &size), SAR_OK);
  EXPECT_EQ(size, 99u);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(SKF_EnumDev(TRUE, buf, nullptr), SAR_OK);

  fake.ListDevices({}, TK_FAIL);
  size = 99;
  EXPECT_EQ(SKF_EnumDev(TRUE, buf, &size), SAR_OK);
  EXPECT_EQ(size, 99u) << "a failing token list leaves the size unchanged";
}

TEST_F(DiscoveryTest, EnumDevListsAtMost214DevicesAndNeverTrustsTheCount) {
  std::vector<std::string> many;
  for (int i = 0; i < 230; ++i) many.push_back("USBKEY  QRVL" + std::to_string(10 + i % 90));
  // 230 names of 15 bytes do not fit the 859-byte list; send what fits, with a lying count.
  fake.ListDevs = [](char *list, uint32_t *size, uint32_t *count) {
    std::string flat;
    // Each entry takes 3 bytes and the loop stops near the end of the buffer. With 859 bytes that
    // makes 281 names, more than the 214 that may be listed.
    for (int i = 0; flat.size() + 16 < *size; ++i) flat += "A:" + std::string(1, '\0');
    std::memcpy(list, flat.data(), flat.size());
    *count = 100000;
    return TK_OK;
  };
  std::string composed = Enumerate();
  // Each "A:" becomes "256" and a zero, so 214 devices take 856 bytes and the final zero makes
  // 857.
  EXPECT_EQ(composed.size(), 214u * 4 + 1);
  EXPECT_EQ(composed.back(), '\0');
}

TEST_F(DiscoveryTest, ConnectDevRebuildsTheTokenName) {
  fake.ListDevices({"Card Reader X"});
  // The number of an other name carries no text, so the name has to be remembered from an
  // enumeration before it can be connected.
  Enumerate();  // fills the other-name store
  struct Case {
    const char *number;
    const char *name;
  } cases[] = {
      {"260", "E:"}, {"769", "USBKEY  QRVL01"}, {"867", "USBKEY  QRVL99"}, {"257", "B:"},
      {"256", "Card Reader X"}, {"600", "Card Reader X"}, {"513", "Card Reader X"}, {"abc", "Card Reader X"},
  };
  // 257 is 256 + 1 and gives "B:". The last four inputs, including text that is no number, all
  // fall back to the stored other name.
  for (const Case &c : cases) EXPECT_EQ(ConnectedName(c.number), c.name) << c.number;
}

TEST_F(DiscoveryTest, ConnectingTwiceGivesOneHandleUntilDisconnected) {
  DEVHANDLE first = nullptr, second = nullptr;
  ConnectedName("260", &first);
  ConnectedName("260", &second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(SKF_DisConnectDev(first), SAR_OK);
  // Connections are not counted: one disconnect ends the device although it was connected twice.
  EXPECT_EQ(fake.CountOf("DisconnectDev"), 1u);
  // A handle that is no longer registered and a null handle are told apart by their error codes.
  EXPECT_EQ(SKF_DisConnectDev(first), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DisConnectDev(nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(DiscoveryTest, ConnectDevRefreshesTheListAndRetriesOnce) {
  int attempts = 0;
  fake.ConnectDev = [&](const char *, uint32_t *id) {
    *id = 9;
    // Only the first attempt fails, so success depends on the retry.
    return ++attempts == 1 ? TK_DEVICE_REMOVED : TK_OK;
  };
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<char *>("260"), &h), SAR_OK);
  // The device list is fetched between the two attempts, not before the first.
  EXPECT_EQ(fake.CallNames(), (std::vector<std::string>{"ConnectDev", "ListDevs", "ConnectDev"}));

  // With every attempt failing, the token's error is returned and the handle stays null.
  fake.ConnectDev = [](const char *, uint32_t *) { return TK_DEVICE_REMOVED; };
  h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<char *>("261"), &h), SAR_DEVICE_REMOVED);
  EXPECT_EQ(h, nullptr);
}

TEST_F(DiscoveryTest, ConnectDevChecksItsArguments) {
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(nullptr, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ConnectDev(const_cast<char *>(""), &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ConnectDev(const_cast<char *>("260"), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
}

// A number is present only when the name built from it is listed in full:
// a listed name that merely shares its first character does not count.
TEST_F(DiscoveryTest, GetDevStateMatchesTheWholeNameBuiltFromTheNumber) {
  // "Example Reader" and "UKEY other" share their first letters with "E:" and "USBKEY" but are not
  // those devices. A comparison of first letters would wrongly report 260, 770 and 276 as present.
  fake.ListDevices({"Example Reader", "USBKEY  QRVL01", "UKEY other", "D:"});
  Enumerate();
  struct Case {
    const char *number;
    ULONG state;
    bool asks_token;
  } cases[] = {
      {"259", DEV_PRESENT_STATE, true},  // "D:"
      {"260", DEV_ABSENT_STATE, true},   // no "E:"; "Example Reader" is another name
      {"769", DEV_PRESENT_STATE, true},
      {"770", DEV_ABSENT_STATE, true},   // no "USBKEY  QRVL02"; "UKEY other" is another name
      {"513", DEV_PRESENT_STATE, true},  // "Example Reader", the stored other name
      {"276", DEV_ABSENT_STATE, true},   // "U:"
      {"261", DEV_ABSENT_STATE, true},
      {"256", DEV_ABSENT_STATE, false},
      {"600", DEV_ABSENT_STATE, false},
      {"512", DEV_ABSENT_STATE, false},
      {"768", DEV_ABSENT_STATE, false},
  };
  for (const Case &c : cases) {
    fake.ClearCalls();
    ULONG state = 77;
    EXPECT_EQ(SKF_GetDevState(const_cast<char *>(c.number), &state), SAR_OK) << c.number;
    EXPECT_EQ(state, c.state) << c.number;
    // The last four numbers are reported absent without fetching the list, so the number of list
    // calls is checked as well as the state.
    EXPECT_EQ(fake.CountOf("ListDevs") > 0, c.asks_token) << c.number;
  }
}

TEST_F(DiscoveryTest, GetDevStateErrors) {
  ULONG state = 77;
  EXPECT_EQ(SKF_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevState(const_cast<char *>("260"), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevState(const_cast<char *>(""), &state), SAR_INVALIDPARAMERR);
  // The state no longer holds 77: a refused call with a usable output pointer has already set it
  // to absent.
  EXPECT_EQ(state, DEV_ABSENT_STATE);
  fake.ListDevices({}, TK_DEVICE_REMOVED);
  EXPECT_EQ(SKF_GetDevState(const_cast<char *>("260"), &state), SAR_DEVICE_REMOVED);
}

TEST_F(DiscoveryTest, AnUnregisteredHandleTakesNoLock) {
  int bogus = 0;
  // The lock is a temporary that ends with the statement, so nothing stays locked for the lines
  // below.
  EXPECT_FALSE(ApiLockDevice(&bogus).held());
  DEVHANDLE h = nullptr;
  ConnectedName("260", &h);
  EXPECT_TRUE(ApiLockDevice(h).held());
}

}  // namespace
}  // namespace skf
