// PIN verification, counters, change, unblocking and the security state
// against the scripted fake token, for an application in slot 1 (id
// 0x9200, PIN references 0x04 administrator / 0x03 user, user right 0x02,
// administrator right 0x50).
#include <gtest/gtest.h>
#include <skf.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "store/app_registry.h"
#include "store/pin_proof.h"
#include "support/fake_token.h"

namespace skf {
namespace {

using test::FakeToken;

// Drives the SKF PIN calls against a fake token that really checks proofs. Its GenRandom remembers
// the challenge it hands out, and its VerifyEncryptedPin computes the proof again from the stored
// PIN and that challenge, so a call passes only with the right PIN and the latest challenge. Each
// test starts with one device and one registered application, and replaces single token functions
// to record arguments or return an error. The fake's call list shows the order of token calls, and
// an empty list shows that a refusal came before all of them.
char *S(const char *s) { return const_cast<char *>(s); }

// The fake keeps one PIN per token PIN type and checks proofs against the
// last challenge it handed out, as the token does.
class PinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplicationRegistry().Clear();
    DeviceRegistry().Clear();
    ASSERT_EQ(DeviceAdd(7, "USBKEY  QRVL01", &dev), SAR_OK);
    // 0x0403 packs both PIN references: the high byte 0x04 is the administrator's, the low byte
    // 0x03 the user's. 0x02 is the user right that later tests expect to find in the security
    // state and in the unblock record.
    ASSERT_EQ(AppEntryCreate(dev, 0x9200, 0x0403, 0x02, "APP", &app), SAR_OK);
    fake.GenRandom = [this](uint32_t, uint8_t *buf, uint32_t len) {
      // The counter keeps running through a test, so no two challenges in it are equal: the first
      // is 1 to 16, the second 17 to 32. A proof made for an earlier challenge therefore fails.
      for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(++counter);
      std::memcpy(challenge, buf, 16);
      return TK_OK;
    };
    fake.VerifyEncryptedPin = [this](uint32_t, uint32_t type, uint32_t, const uint8_t *proof, uint32_t len,
                                     uint32_t *retry) {
      // On a match the retry count is left alone, so a caller that reports tries after a success
      // must read them with GetPinTrialsEx. A mismatch reports 2, which differs from the 7 and 3
      // in the trials table and shows where a count came from.
      if (ProofMatches(type, proof, len)) return TK_OK;
      *retry = 2;
      return TK_PIN_INCORRECT;
    };
    fake.GetPinTrialsEx = [this](uint32_t, uint32_t ref, uint32_t *t, uint32_t *f) {
      asked_ref = ref;
      *t = trials[ref];
      *f = flags[ref];
      return TK_OK;
    };
  }
  void TearDown() override {
    ApplicationRegistry().Clear();
    DeviceRegistry().Clear();
  }

  bool ProofMatches(uint32_t type, const uint8_t *proof, uint32_t len) {
    PinProof expected;
    // The stored PINs do not change during a test: a successful change or unblock in the fake
    // leaves the old PIN valid here. Looking up a type that is not in the map would add it with an
    // empty PIN.
    EXPECT_EQ(ComputePinProof(pins[type].c_str(), challenge, &expected), SAR_OK);
    return len == 16 && std::memcmp(proof, expected.proof, 16) == 0;
  }

  FakeToken fake;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  uint8_t challenge[16] = {};
  int counter = 0;
  std::map<uint32_t, std::string> pins = {{TK_PIN_TYPE_ADMIN, "admin-pin"}, {TK_PIN_TYPE_USER, "user-pin"}};
  // Each value holds the maximum in the high four bits and the tries left in the low four: 0xA7 is
  // 7 of 10, 0x53 is 3 of 5.
  std::map<uint32_t, uint32_t> trials = {{0x04, 0xA7}, {0x03, 0x53}};
  std::map<uint32_t, uint32_t> flags = {{0x04, 0x00}, {0x03, 0x80}};
  uint32_t asked_ref = 0;
};

TEST_F(PinsTest, VerifyPinChecksArgumentsBeforeTheToken) {
  ULONG retry = 0;
  // The address of a local serves as a handle that is not null but was never registered.
  HAPPLICATION stale = reinterpret_cast<HAPPLICATION>(&retry);
  struct Case {
    const char *label;
    HAPPLICATION app;
    const char *pin;
    ULONG *retry;
    uint32_t rv;
  } cases[] = {
      {"null handle", nullptr, "user-pin", &retry, SAR_INVALIDPARAMERR},
      {"null PIN", app, nullptr, &retry, SAR_INVALIDPARAMERR},
      {"empty PIN", app, "", &retry, SAR_INVALIDPARAMERR},
      {"null retry count", app, "user-pin", nullptr, SAR_INVALIDPARAMERR},
      {"unregistered handle", stale, "user-pin", &retry, SAR_INVALIDPARAMERR},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SKF_VerifyPIN(c.app, USER_TYPE, S(c.pin), c.retry), c.rv) << c.label;
    EXPECT_TRUE(fake.calls.empty()) << c.label;
  }
  EXPECT_EQ(SKF_VerifyPIN(app, 2, S("user-pin"), &retry), SAR_INVALIDPARAMERR);
  // With a good handle, a bad type is found only after the application was selected. No challenge
  // is drawn and no try is spent.
  EXPECT_EQ(fake.CallNames(), std::vector<std::string>{"SetAppInfo"}) << "the type is checked after selection";
}

TEST_F(PinsTest, VerifyPinReadsTheTriesOfThatPin) {
  struct Case {
    ULONG type;
    const char *pin;
    uint32_t ref;
    ULONG retry;
  } cases[] = {{ADMIN_TYPE, "admin-pin", 0x04, 7}, {USER_TYPE, "user-pin", 0x03, 3}};
  for (const Case &c : cases) {
    fake.ClearCalls();
    ULONG retry = 99;
    EXPECT_EQ(SKF_VerifyPIN(app, c.type, S(c.pin), &retry), SAR_OK) << c.pin;
    EXPECT_EQ(retry, c.retry) << c.pin;
    EXPECT_EQ(asked_ref, c.ref) << c.pin;
    // The order matters: the application is selected first because the token checks against the
    // selected one, the challenge comes before the proof made from it, and the tries are read only
    // after success.
    EXPECT_EQ(fake.CallNames(), (std::vector<std::string>{"SetAppInfo", "GenRandom", "VerifyEncryptedPin",
                                                           "GetPinTrialsEx"}));
    // Selection passes the device id 7, the application id and the packed PIN references, as given
    // in SetUp.
    EXPECT_EQ(fake.calls[0].args, (std::vector<uint64_t>{7, 0x9200, 0x0403}));
  }

  fake.ClearCalls();
  ULONG retry = 99;
  // The administrator PIN is wrong for the user type. The count comes with the token's refusal, so
  // the trials are not read separately.
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, S("admin-pin"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u) << "the tries left reported with the refusal";
  EXPECT_EQ(fake.CountOf("GetPinTrialsEx"), 0u);
}

TEST_F(PinsTest, GetPinInfoDecodesTheTrialsValueAndFlags) {
  struct Case {
    ULONG type;
    uint32_t trials;
    uint32_t flags;
    uint32_t ref;
    ULONG max, remain;
    BOOL is_default;
  } cases[] = {
      {USER_TYPE, 0x53, 0x00, 0x03, 5, 3, 1},
      {USER_TYPE, 0x53, 0x80, 0x03, 5, 3, 0},
      {ADMIN_TYPE, 0xF0, 0x7F, 0x04, 15, 0, 1},
      {7, 0x11, 0x00, 0x03, 1, 1, 1},  // any other type reads the user PIN
  };
  // 0x53 splits into maximum 5 and 3 left, and 0xF0 into 15 and 0. The PIN counts as default
  // unless flag bit 0x80 is set, so 0x7F still gives 1.
  for (const Case &c : cases) {
    trials[c.ref] = c.trials;
    flags[c.ref] = c.flags;
    ULONG max = 0, remain = 0;
    // 9 is neither true nor false, so the comparison below fails if the call leaves the value
    // unwritten.
    BOOL is_default = 9;
    EXPECT_EQ(SKF_GetPINInfo(app, c.type, &max, &remain, &is_default), SAR_OK);
    EXPECT_EQ(asked_ref, c.ref) << c.type;
    EXPECT_EQ(max, c.max) << c.type;
    EXPECT_EQ(remain, c.remain) << c.type;
    EXPECT_EQ(is_default, c.is_default) << c.type;
  }
  ULONG max = 0, remain = 0;
  BOOL is_default = 0;
  fake.ClearCalls();
  EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, nullptr, &remain, &is_default), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, nullptr, &is_default), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &remain, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(nullptr, USER_TYPE, &max, &remain, &is_default), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
  fake.GetPinTrialsEx = [](auto...) { return TK_DEVICE_REMOVED; };
  EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &is_default), SAR_DEVICE_REMOVED);
}

TEST_F(PinsTest, ChangePinSendsTheOldPinProofAndTheEncipheredNewPin) {
  std::vector<uint8_t> sent_proof, sent_new_pin;
  uint32_t sent_type = 0, sent_constant = 0;
  fake.ChangeEncryptedPin = [&](uint32_t, uint32_t type, uint32_t constant, const uint8_t *proof, uint32_t len,
                                const uint8_t *new_pin, uint32_t new_len, uint32_t *retry) {
    sent_type = type;
    sent_constant = constant;
    sent_proof.assign(proof, proof + len);
    sent_new_pin.assign(new_pin, new_pin + new_len);
    *retry = 6;
    return TK_OK;
  };
  ULONG retry = 0;
  ASSERT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, S("admin-pin"), S("a-new-admin-pin!"), &retry), SAR_OK);
  // One challenge proves the old PIN in a verification of its own, and a second one serves the
  // change itself. The proof sent for the change therefore differs from the one sent before it.
  EXPECT_EQ(fake.CountOf("GenRandom"), 2u) << "a fresh challenge for the change";
  PinProof expected;
  // The fixture now holds the second challenge, the one the change used, so computing the proof
  // here gives what should have been sent.
  ASSERT_EQ(ComputePinProof("admin-pin", challenge, "a-new-admin-pin!", &expected), SAR_OK);
  EXPECT_EQ(sent_type, TK_PIN_TYPE_ADMIN);
  EXPECT_EQ(sent_constant, 33u);
  EXPECT_EQ(sent_proof, std::vector<uint8_t>(expected.proof, expected.proof + 16));
  // The new PIN has exactly 16 characters, so padding adds a whole block and 32 bytes are sent.
  EXPECT_EQ(sent_new_pin, std::vector<uint8_t>(expected.new_pin, expected.new_pin + 32));
  EXPECT_EQ(retry, 6u);

  // A refusal still reports the tries the token gave with it.
  fake.ChangeEncryptedPin = [](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t,
                               uint32_t *r) {
    *r = 1;
    return TK_PIN_LEN_RANGE;
  };
  // The old PIN passes its verification, so this refusal comes from the change call and the count
  // of 1 is the one it reported.
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, S("user-pin"), S("x"), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(retry, 1u);
}

TEST_F(PinsTest, ChangePinVerifiesTheOldPinFirst) {
  struct Case {
    const char *label;
    HAPPLICATION app;
    ULONG type;
    const char *old_pin;
    const char *new_pin;
    uint32_t rv;
    size_t verifications;
  } cases[] = {
      {"wrong old PIN", app, USER_TYPE, "nope", "new-pin", SAR_PIN_INCORRECT, 1},
      {"empty old PIN costs a try", app, USER_TYPE, "", "new-pin", SAR_PIN_INCORRECT, 1},
      {"empty new PIN after the old one", app, USER_TYPE, "user-pin", "", SAR_INVALIDPARAMERR, 1},
      {"null new PIN after the old one", app, USER_TYPE, "user-pin", nullptr, SAR_INVALIDPARAMERR, 1},
      {"bad type", app, 2, "user-pin", "new-pin", SAR_INVALIDPARAMERR, 0},
      {"null handle", nullptr, USER_TYPE, "user-pin", "new-pin", SAR_INVALIDPARAMERR, 0},
  };
  // Only the bad type and the null handle stop before the verification. An empty old PIN is sent
  // to the token and costs a try, unlike in SKF_VerifyPIN, and a missing new PIN is noticed only
  // after the old one was accepted. None of the rows reaches the change.
  for (const Case &c : cases) {
    fake.ClearCalls();
    ULONG retry = 0;
    EXPECT_EQ(SKF_ChangePIN(c.app, c.type, S(c.old_pin), S(c.new_pin), &retry), c.rv) << c.label;
    EXPECT_EQ(fake.CountOf("VerifyEncryptedPin"), c.verifications) << c.label;
    EXPECT_EQ(fake.CountOf("ChangeEncryptedPin"), 0u) << c.label;
  }
  fake.ClearCalls();
  // A null retry count is refused before the application is even selected.
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, S("user-pin"), S("new-pin"), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(PinsTest, UnblockPinRestoresTheMaximumWithTheNewPin) {
  trials[0x03] = 0x50;  // maximum 5, none left
  TokenPinWriteRecord written{};
  std::string written_pin;
  uint32_t written_ref = 0;
  fake.WritePinEx = [&](uint32_t, uint32_t ref, const TokenPinWriteRecord *r) {
    written_ref = ref;
    written = *r;
    // The new PIN is copied into a string during the call, so the check below does not depend on
    // the record still being there.
    written_pin = r->new_pin;
    return TK_OK;
  };
  ULONG retry = 0;
  ASSERT_EQ(SKF_UnblockPIN(app, S("admin-pin"), S("fresh-pin"), &retry), SAR_OK);
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(written_ref, 0x03u);
  EXPECT_EQ(written.one, 1u);
  // The OR of the four fields is 0 only when each of them is 0.
  EXPECT_EQ(written.zero1 | written.zero2 | written.zero3 | written.zero4, 0u);
  EXPECT_EQ(written.user_right1, 0x02u);
  EXPECT_EQ(written.user_right2, 0x02u);
  // The maximum of 5 is read from the old value 0x50 and written to both halves, giving 0x55: 5 of
  // 5 tries left.
  EXPECT_EQ(written.trials, 0x55u);
  EXPECT_EQ(written_pin, "fresh-pin");

  fake.ClearCalls();
  // The user PIN is not accepted as the administrator's. The refusal reports the token's 2 tries,
  // and nothing is written.
  EXPECT_EQ(SKF_UnblockPIN(app, S("user-pin"), S("fresh-pin"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(fake.CountOf("WritePinEx"), 0u);

  fake.WritePinEx = [](auto...) { return TK_RIGHT_NOT_HELD; };
  EXPECT_EQ(SKF_UnblockPIN(app, S("admin-pin"), S("fresh-pin"), &retry), SAR_USER_NOT_LOGGED_IN);
  // The previous call left 2 here, so the 0 was written by this one: the administrator PIN was
  // accepted and only the write failed.
  EXPECT_EQ(retry, 0u);
}

TEST_F(PinsTest, UnblockPinChecksEverythingBeforeTheToken) {
  ULONG retry = 0;
  EXPECT_EQ(SKF_UnblockPIN(nullptr, S("admin-pin"), S("n"), &retry), SAR_INVALIDPARAMERR);
  // An empty PIN, administrator's or new, is refused before the token is used, so it costs no try.
  // SKF_ChangePIN differs here: it sends an empty old PIN to the token.
  EXPECT_EQ(SKF_UnblockPIN(app, S(""), S("n"), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_UnblockPIN(app, S("admin-pin"), nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_UnblockPIN(app, S("admin-pin"), S(""), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_UnblockPIN(app, S("admin-pin"), S("n"), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
}

// The token checks a proof against the application selected last. While
// the old or administrator PIN is being proven, a call of another thread on
// a second application of the same device must wait for the API lock: run
// in between, it selects its own application and the proof fails.
TEST_F(PinsTest, ChangeAndUnblockHoldTheLockThroughTheirPinCheck) {
  HAPPLICATION other = nullptr;
  ASSERT_EQ(AppEntryCreate(dev, 0x9100, 0x0201, 0x01, "OTHER", &other), SAR_OK);
  // Atomic because the helper thread and the test thread both select applications.
  std::atomic<uint32_t> selected{0};
  fake.SetAppInfo = [&](uint32_t, uint32_t app_id, uint32_t) {
    selected = app_id;
    return TK_OK;
  };
  std::future<ULONG> info;
  bool other_ran_inside = false;
  // The fixture's own check is copied before it is replaced. The new function calls the copy;
  // calling through fake.VerifyEncryptedPin would make it call itself.
  auto check_proof = fake.VerifyEncryptedPin;
  fake.VerifyEncryptedPin = [&](uint32_t dev_id, uint32_t type, uint32_t c, const uint8_t *proof, uint32_t len,
                                uint32_t *retry) {
    // Only the first verification of each case starts the other call. A change may verify again
    // later, and by then the future is already valid.
    if (!info.valid()) {
      info = std::async(std::launch::async, [other] {
        ULONG max = 0, remain = 0;
        BOOL is_default = 0;
        return SKF_GetPINInfo(other, USER_TYPE, &max, &remain, &is_default);
      });
      // With the lock held, the other call cannot finish and the wait runs out after 300 ms. If it
      // is ready, it ran in the middle of the PIN check.
      other_ran_inside = info.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    }
    // Stands for the token's rule: once the other call has selected 0x9100, a proof for 0x9200 is
    // refused even with the right PIN.
    if (selected != 0x9200) return TK_PIN_INCORRECT;
    return check_proof(dev_id, type, c, proof, len, retry);
  };
  struct Case {
    const char *label;
    std::function<ULONG(ULONG *)> call;
  } cases[] = {
      {"change", [&](ULONG *r) { return SKF_ChangePIN(app, USER_TYPE, S("user-pin"), S("new-pin"), r); }},
      {"unblock", [&](ULONG *r) { return SKF_UnblockPIN(app, S("admin-pin"), S("fresh-pin"), r); }},
  };
  for (const Case &c : cases) {
    // An empty future lets the next case start a helper call of its own.
    info = {};
    other_ran_inside = false;
    ULONG retry = 0;
    EXPECT_EQ(c.call(&retry), SAR_OK) << c.label;
    EXPECT_FALSE(other_ran_inside) << c.label << ": another call ran during the PIN check";
    ASSERT_TRUE(info.valid()) << c.label;
    // The helper can go on once the call under test has released the lock. Collecting its result
    // here also makes sure it has ended before the next case starts and before the locals it uses
    // go away.
    EXPECT_EQ(info.get(), SAR_OK) << c.label;
  }
}

TEST_F(PinsTest, ClearSecureStateSelectsAndLogsOut) {
  EXPECT_EQ(SKF_ClearSecureState(app), SAR_OK);
  // The application is selected before the logout, so the logout applies to this one and not to
  // whichever was selected last.
  EXPECT_EQ(fake.CallNames(), (std::vector<std::string>{"SetAppInfo", "Logout"}));
  fake.Logout = [](auto...) { return TK_DEVICE_REMOVED; };
  EXPECT_EQ(SKF_ClearSecureState(app), SAR_DEVICE_REMOVED);
  fake.ClearCalls();
  EXPECT_EQ(SKF_ClearSecureState(nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(PinsTest, GetSecureStateReadsTheRightsOfThisApplication) {
  struct Case {
    const char *label;
    uint32_t rights;
    uint32_t rv;
    ULONG state;
  } cases[] = {
      {"user", 0x02, SAR_OK, 1},
      {"user and administrator", 0x52, SAR_OK, 1},
      {"administrator", 0x50, SAR_OK, 0},
      {"part of the administrator right", 0x10, SAR_USER_NOT_LOGGED_IN, 0xFF},
      {"another application's rights", 0x31, SAR_USER_NOT_LOGGED_IN, 0xFF},
      {"nothing", 0x00, SAR_USER_NOT_LOGGED_IN, 0xFF},
  };
  // The user right is enough for state 1, even beside the administrator's: 0x52 contains 0x02.
  // State 0 needs every bit of 0x50, so 0x10 alone is refused, and so is 0x31, which shares only
  // 0x10 with it and lacks 0x02.
  for (const Case &c : cases) {
    fake.ClearCalls();
    fake.GetCurRight = [&](uint32_t, uint32_t *rights) {
      *rights = c.rights;
      return TK_OK;
    };
    // 77 is no valid answer, so the rows with 0xFF show that the state is written on a refusal as
    // well.
    ULONG state = 77;
    EXPECT_EQ(SKF_GetSecureState(app, &state), c.rv) << c.label;
    EXPECT_EQ(state, c.state) << c.label;
    // The rights are read without selecting the application, so asking for the state does not
    // change which one the token has selected.
    EXPECT_EQ(fake.CallNames(), std::vector<std::string>{"GetCurRight"}) << c.label << ": no selection";
  }
  fake.GetCurRight = [](auto...) { return TK_DEVICE_REMOVED; };
  ULONG state = 77;
  EXPECT_EQ(SKF_GetSecureState(app, &state), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_GetSecureState(app, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetSecureState(nullptr, &state), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace skf
