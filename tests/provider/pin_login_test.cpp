// Logging in as a bridge must: tries read first, a locked PIN never sent,
// and a PIN the token refused never sent again by the process, over a fake
// application that counts what reaches it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/pin_login.h"

namespace {

// Stands in for a token application, so the tests can count how often PinLogin really sends a PIN.
// The two functions share static state, because an SKF function table holds plain C pointers with
// no room for an object. Library resets that state and builds the table, so each test calls it
// first, then logs in and reads verify_calls and tries.
struct FakeApp {
  static inline std::string right_pin;
  static inline ULONG tries = 0;
  static inline int verify_calls = 0;
  static ULONG DEVAPI GetPINInfo(HAPPLICATION, ULONG, ULONG *max, ULONG *left, BOOL *default_pin) {
    *max = 5;
    *left = tries;
    *default_pin = FALSE;
    return SAR_OK;
  }
  static ULONG DEVAPI VerifyPIN(HAPPLICATION, ULONG, LPSTR pin, ULONG *retry) {
    ++verify_calls;
    if (tries == 0) return SAR_PIN_LOCKED;
    if (right_pin == pin) {
      tries = 5;
      return SAR_OK;
    }
    *retry = --tries;
    return tries == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
  }
  // Only the two PIN functions are filled in, so code under test that called another entry would
  // find nothing of this fake behind it.
  static std::shared_ptr<const skfclient::SkfLibrary> Library(ULONG start_tries) {
    right_pin = "right";
    tries = start_tries;
    verify_calls = 0;
    skfclient::SkfApi api;
    api.SKF_GetPINInfo = &GetPINInfo;
    api.SKF_VerifyPIN = &VerifyPIN;
    return skfclient::SkfLibrary::FromTable(api, "fake");
  }
};

skfclient::Secret Pin(const char *text) { return skfclient::Secret(std::string(text)); }

using Kind = skfclient::LoginResult::Kind;

TEST(PinLogin, RefusedPinIsSentOnceOtherPinsStillTried) {
  auto lib = FakeApp::Library(5);
  skfclient::PinLogin login;
  auto first = login.LogIn(*lib, nullptr, "dev/app", Pin("wrong"));
  EXPECT_EQ(first.kind, Kind::kIncorrect);
  // The fake counts down before it reports: 5 tries become 4, and the second attempt with the same
  // PIN must leave that number alone.
  EXPECT_EQ(first.tries_left, 4u);
  EXPECT_NE(first.Describe().find("4 tries left"), std::string::npos);

  auto again = login.LogIn(*lib, nullptr, "dev/app", Pin("wrong"));
  EXPECT_EQ(again.kind, Kind::kRefusedBefore);
  EXPECT_EQ(FakeApp::verify_calls, 1);
  EXPECT_EQ(FakeApp::tries, 4u);

  // The same PIN for another application is that application's business.
  EXPECT_EQ(login.LogIn(*lib, nullptr, "dev/other", Pin("wrong")).kind, Kind::kIncorrect);
  EXPECT_TRUE(login.LogIn(*lib, nullptr, "dev/app", Pin("right")).ok());
  // Four logins but three calls: wrong for dev/app, wrong for dev/other and right for dev/app. The
  // repeated wrong PIN never arrived.
  EXPECT_EQ(FakeApp::verify_calls, 3);
}

TEST(PinLogin, LockedPinIsNeverSent) {
  auto lib = FakeApp::Library(0);
  skfclient::PinLogin login;
  auto result = login.LogIn(*lib, nullptr, "dev/app", Pin("right"));
  EXPECT_EQ(result.kind, Kind::kLocked);
  // Even the right PIN is held back, because the tries are read first and are zero.
  EXPECT_EQ(FakeApp::verify_calls, 0);
}

TEST(PinLogin, LastTryLocks) {
  auto lib = FakeApp::Library(1);
  skfclient::PinLogin login;
  // The refusal takes tries from 1 to 0, so the fake answers locked instead of incorrect. The next
  // login reads zero and stops, which keeps the count at one.
  EXPECT_EQ(login.LogIn(*lib, nullptr, "dev/app", Pin("wrong")).kind, Kind::kLocked);
  EXPECT_EQ(login.LogIn(*lib, nullptr, "dev/app", Pin("right")).kind, Kind::kLocked);
  EXPECT_EQ(FakeApp::verify_calls, 1);
}

}  // namespace
