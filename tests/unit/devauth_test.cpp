// Device authentication, the change of the device authentication key and
// the token's random numbers against the scripted fake token.
#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "support/fake_token.h"

namespace skf {
namespace {

using test::FakeToken;

constexpr uint32_t kTokenId = 23;

// The device registry outlives a single test, so it is cleared on both sides: no handle from an
// earlier test can resolve here, and none is left for the next. The fake and its handlers are new
// for each test because the test framework builds a fresh fixture.
class DevAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceRegistry().Clear();
    ASSERT_EQ(DeviceAdd(kTokenId, "USBKEY  QRVL01", &device), SAR_OK);
  }
  void TearDown() override { DeviceRegistry().Clear(); }

  FakeToken fake;
  DEVHANDLE device = nullptr;
  uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

TEST_F(DevAuthTest, AcceptedDataIsOneTokenRequest) {
  std::vector<uint8_t> seen;
  fake.KeyExternAuth = [&](uint32_t id, uint32_t key_id, const uint8_t *d, uint32_t len) {
    EXPECT_EQ(id, kTokenId);
    EXPECT_EQ(key_id, 1u);
    seen.assign(d, d + len);
    return TK_OK;
  };
  EXPECT_EQ(SKF_DevAuth(device, data, sizeof data), SAR_OK);
  EXPECT_EQ(seen, std::vector<uint8_t>(data, data + sizeof data));
  // The exact call list also proves that acceptance sends no failure command.
  EXPECT_EQ(fake.CallNames(), std::vector<std::string>{"KeyExternAuth"});
}

TEST_F(DevAuthTest, RefusedDataIsFollowedByTheFailureCommand) {
  struct Case {
    uint32_t token_status;
    // The result comes from the token's status for the authentication request, so each case pairs
    // that status with the SKF code it must become.
    ULONG expected;
  } cases[] = {{TK_AUTH_FAILED, SAR_FAIL}, {TK_DATA_LEN_INVALID, SAR_INDATALENERR}, {TK_DEVICE_REMOVED, SAR_DEVICE_REMOVED}};
  for (const Case &c : cases) {
    fake.ClearCalls();
    fake.KeyExternAuth = [&](uint32_t, uint32_t, const uint8_t *, uint32_t) { return c.token_status; };
    std::vector<uint8_t> command;
    uint32_t room = 0;
    // Whatever the failure command answers does not change the result.
    fake.Transmit = [&](uint32_t id, const uint8_t *cmd, uint32_t len, uint8_t *, uint32_t *answer_len, uint32_t *) {
      EXPECT_EQ(id, kTokenId);
      command.assign(cmd, cmd + len);
      // The answer length is read on entry, where it states how much room the caller offers.
      room = *answer_len;
      return TK_FAIL;
    };
    EXPECT_EQ(SKF_DevAuth(device, data, 8), c.expected) << std::hex << c.token_status;
    // The order matters: the failure command may only follow a refused request.
    EXPECT_EQ(fake.CallNames(), (std::vector<std::string>{"KeyExternAuth", "Transmit"}));
    EXPECT_EQ(command, (std::vector<uint8_t>{0x80, 0xE2, 0x09, 0x01, 0x00}));
    EXPECT_EQ(room, 32u);
  }
}

TEST_F(DevAuthTest, ChangeDevAuthKeyPassesAnyKeyUnchanged) {
  std::vector<uint8_t> written;
  fake.WriteDefExternKey = [&](uint32_t id, const uint8_t *key, uint32_t len) {
    EXPECT_EQ(id, kTokenId);
    written.assign(key, key + len);
    return TK_OK;
  };
  std::vector<uint8_t> key(33);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  // One byte, 16 bytes and 33 bytes all arrive with their length intact, so a key is neither
  // padded, cut nor checked against a fixed size.
  for (size_t len : {1u, 16u, 33u}) {
    EXPECT_EQ(SKF_ChangeDevAuthKey(device, key.data(), static_cast<ULONG>(len)), SAR_OK) << len;
    EXPECT_EQ(written, std::vector<uint8_t>(key.begin(), key.begin() + len)) << len;
  }
  // A refusal by the token must reach the caller as an error, here SAR_FAIL.
  fake.WriteDefExternKey = [](uint32_t, const uint8_t *, uint32_t) { return TK_AUTH_FAILED; };
  EXPECT_EQ(SKF_ChangeDevAuthKey(device, key.data(), 16), SAR_FAIL);
}

TEST_F(DevAuthTest, BadArgumentsSendNothing) {
  // Its address is a non-null pointer that was never registered, so the calls below can refuse it
  // only by looking the handle up, not by a null check.
  int bogus = 0;
  EXPECT_EQ(SKF_DevAuth(device, data, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DevAuth(device, nullptr, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DevAuth(nullptr, data, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DevAuth(&bogus, data, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(device, data, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(device, nullptr, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(nullptr, data, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(&bogus, data, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(nullptr, data, 8), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(&bogus, data, 8), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(device, nullptr, 8), SAR_INVALIDPARAMERR);
  // The log was never cleared, so this one check covers all the calls above and the DeviceAdd in
  // SetUp.
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(DevAuthTest, GenRandomFillsTheCallersBuffer) {
  fake.GenRandom = [](uint32_t id, uint8_t *buf, uint32_t len) {
    EXPECT_EQ(id, kTokenId);
    std::memset(buf, 0x5A, len);
    return TK_OK;
  };
  uint8_t out[12] = {};
  EXPECT_EQ(SKF_GenRandom(device, out, 8), SAR_OK);
  // Nine bytes are compared after asking for eight: 0x5A is the letter Z, and the ninth byte must
  // keep its initial zero, which shows that nothing is written past the requested length.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 9), std::string(8, 'Z') + '\0');

  fake.GenRandom = [](uint32_t, uint8_t *, uint32_t) { return TK_DEVICE_REMOVED; };
  EXPECT_EQ(SKF_GenRandom(device, out, 8), SAR_DEVICE_REMOVED);
}

}  // namespace
}  // namespace skf
