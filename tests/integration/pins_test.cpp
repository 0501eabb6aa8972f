// PIN flows end to end against the software token, including the security
// state shared by two processes on one token.
#include <gtest/gtest.h>
#include <skf.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "integration/skf_fixture.h"

namespace skf::itest {

// Runs PIN verification, locking, unblocking and changing through the exported calls, and shows
// that the login state belongs to the token and not to a process. The fixture creates an
// application with four administrator tries and three user tries, and ExpectPinInfo reads the
// counters back after a step. For the shared state, InOtherProcess starts the test binary again
// with two environment variables set; main then hands over to PinsChildMain, which works on the
// same token home and answers with one "CHILD" line.
DEVHANDLE ConnectAuthenticated(const char *number);  // applications_test.cpp

namespace {

// The SKF prototypes take non-const strings, so literals need the cast.
char *S(const char *s) { return const_cast<char *>(s); }

constexpr char kAdminPin[] = "admin-123";
constexpr char kUserPin[] = "user-4567";
constexpr char kAppName[] = "PINAPP";

class PinsEndToEnd : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken("USBKEY  QRVL01");
    DEVHANDLE dev = ConnectAuthenticated("769");
    // The two limits differ, 4 and 3, so a mix-up of the administrator's and the user's counter
    // shows in the tests.
    ASSERT_EQ(SKF(SKF_CreateApplication)(dev, S(kAppName), S(kAdminPin), 4, S(kUserPin), 3, SECURE_USER_ACCOUNT,
                                         &app),
              SAR_OK);
  }
  void TearDown() override {
    // The application is closed while the base fixture's set-up still stands.
    SKF(SKF_CloseApplication)(app);
    SoftTokenTest::TearDown();
  }
  void ExpectPinInfo(ULONG type, ULONG max, ULONG left, BOOL is_default, const char *when) {
    ULONG m = 0, l = 0;
    // 9 is neither TRUE nor FALSE, so a flag the call did not write fails the comparison.
    BOOL d = 9;
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(SKF(SKF_GetPINInfo)(app, type, &m, &l, &d), SAR_OK) << when;
    EXPECT_EQ(m, max) << when;
    EXPECT_EQ(l, left) << when;
    EXPECT_EQ(d, is_default) << when;
  }
  uint32_t Verify(ULONG type, const char *pin, ULONG *retry) {
    return SKF(SKF_VerifyPIN)(app, type, S(pin), retry);
  }
  HAPPLICATION app = nullptr;
};

TEST_F(PinsEndToEnd, WrongPinsCountDownAndLockUntilUnblocked) {
  ExpectPinInfo(USER_TYPE, 3, 3, TRUE, "fresh");
  ExpectPinInfo(ADMIN_TYPE, 4, 4, TRUE, "fresh");
  ULONG retry = 99;
  EXPECT_EQ(Verify(USER_TYPE, "wrong-1", &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(Verify(USER_TYPE, "wrong-2", &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 1u);
  uint32_t last = Verify(USER_TYPE, "wrong-3", &retry);
  // Either code is accepted for the try that uses up the counter; the count of 0 and the lock
  // afterwards are fixed.
  EXPECT_TRUE(last == SAR_PIN_INCORRECT || last == SAR_PIN_LOCKED) << std::hex << last;
  EXPECT_EQ(retry, 0u);
  EXPECT_EQ(Verify(USER_TYPE, kUserPin, &retry), SAR_PIN_LOCKED) << "the right PIN no longer opens it";
  ExpectPinInfo(USER_TYPE, 3, 0, TRUE, "locked");

  // A wrong administrator PIN costs the administrator a try, 4 to 3, and leaves the user PIN
  // locked.
  EXPECT_EQ(SKF(SKF_UnblockPIN)(app, S("not-admin"), S("fresh-pin"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 3u) << "the administrator's tries left";
  ASSERT_EQ(SKF(SKF_UnblockPIN)(app, S(kAdminPin), S("fresh-pin"), &retry), SAR_OK);
  // After a success retry holds the user's restored count, not the administrator's 4.
  EXPECT_EQ(retry, 3u);
  ExpectPinInfo(USER_TYPE, 3, 3, FALSE, "unblocked");
  ExpectPinInfo(ADMIN_TYPE, 4, 4, TRUE, "a good administrator PIN restores its tries");
  EXPECT_EQ(Verify(USER_TYPE, "fresh-pin", &retry), SAR_OK);
  EXPECT_EQ(retry, 3u);
}

TEST_F(PinsEndToEnd, SecureStateFollowsVerificationAndLogout) {
  // Starts at 7 so that the 0xFF below is seen to come from the call, which fills in the state
  // even when it reports that nobody is logged in.
  ULONG state = 7, retry = 0;
  EXPECT_EQ(SKF(SKF_GetSecureState)(app, &state), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(state, 0xFFu);
  ASSERT_EQ(Verify(ADMIN_TYPE, kAdminPin, &retry), SAR_OK);
  EXPECT_EQ(retry, 4u);
  EXPECT_EQ(SKF(SKF_GetSecureState)(app, &state), SAR_OK);
  EXPECT_EQ(state, 0u);
  ASSERT_EQ(Verify(USER_TYPE, kUserPin, &retry), SAR_OK);
  EXPECT_EQ(SKF(SKF_GetSecureState)(app, &state), SAR_OK);
  EXPECT_EQ(state, 1u) << "the user right wins";
  // Both rights are held here. The next query finds nobody logged in, so clearing drops the
  // administrator's right along with the user's.
  EXPECT_EQ(SKF(SKF_ClearSecureState)(app), SAR_OK);
  EXPECT_EQ(SKF(SKF_GetSecureState)(app, &state), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(PinsEndToEnd, ChangePin) {
  ULONG retry = 0;
  // A wrong old PIN counts as a failed try, 3 to 2, just as in a verification; the successful
  // change below restores the count to 3.
  EXPECT_EQ(SKF(SKF_ChangePIN)(app, USER_TYPE, S("not-it"), S("new-user-pin"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  ExpectPinInfo(USER_TYPE, 3, 2, TRUE, "nothing changed by a wrong old PIN");

  ASSERT_EQ(SKF(SKF_ChangePIN)(app, USER_TYPE, S(kUserPin), S("new-user-pin"), &retry), SAR_OK);
  ExpectPinInfo(USER_TYPE, 3, 3, FALSE, "changed");
  EXPECT_EQ(Verify(USER_TYPE, kUserPin, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(Verify(USER_TYPE, "new-user-pin", &retry), SAR_OK);

  // A new PIN of one whole block and one of the longest length.
  ASSERT_EQ(SKF(SKF_ChangePIN)(app, ADMIN_TYPE, S(kAdminPin), S("0123456789abcdef"), &retry), SAR_OK);
  std::string longest(32, 'z');
  // The 16-character PIN set just before is the old PIN here, so this success also proves that it
  // was stored correctly.
  ASSERT_EQ(SKF(SKF_ChangePIN)(app, ADMIN_TYPE, S("0123456789abcdef"), S(longest.c_str()), &retry), SAR_OK);
  EXPECT_EQ(Verify(ADMIN_TYPE, longest.c_str(), &retry), SAR_OK);
  ExpectPinInfo(ADMIN_TYPE, 4, 4, FALSE, "administrator PIN changed");
}

// Runs SKF_GetSecureState or SKF_ClearSecureState in a second process on
// the same token; returns "rv state" as that process printed it.
std::string InOtherProcess(const char *action) {
  setenv("SKF_PINS_CHILD_ACTION", action, 1);
  setenv("SKF_PINS_CHILD_HOME", TokenHome().c_str(), 1);
  ToolResult r = RunTool("integration_tests", {});
  // Removing the action is enough to end the redirection, because main needs both variables.
  unsetenv("SKF_PINS_CHILD_ACTION");
  size_t at = r.out.find("CHILD ");
  if (at == std::string::npos) return "no answer: " + r.out;
  // Takes the text between the tag and the line end: for "CHILD 0 1" at position 0 the newline is
  // at 9, and 9 - 0 - 6 = 3 characters give "0 1".
  return r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
}

TEST_F(PinsEndToEnd, LoginIsSharedByEveryProcessOnTheToken) {
  ULONG retry = 0, state = 0;
  ASSERT_EQ(Verify(USER_TYPE, kUserPin, &retry), SAR_OK);
  // "0 1" is SAR_OK and the user state, although the second process verified no PIN.
  EXPECT_EQ(InOtherProcess("state"), "0 1");
  EXPECT_EQ(InOtherProcess("logout"), "0 -");
  // The logout in the other process has ended this one's login too.
  EXPECT_EQ(SKF(SKF_GetSecureState)(app, &state), SAR_USER_NOT_LOGGED_IN);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%u 255", SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(InOtherProcess("state"), expected);
}

}  // namespace

// The second process of LoginIsSharedByEveryProcessOnTheToken: started by
// the test binary's main when SKF_PINS_CHILD_ACTION is set, it prints
// "CHILD rv state" for the first process to read.
int PinsChildMain(const char *action, const char *home) {
  if (Module() == nullptr) return 1;
  // Use the first process's token home instead of a fresh one of our own;
  // the token library reads it on every call.
  rmdir(TokenHome().c_str());
  setenv("LUMO_TOKEN_HOME", home, 1);
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  // Ends without a "CHILD" line, which the first process turns into "no answer:" and the output it
  // got.
  if (SKF(SKF_ConnectDev)(S("769"), &dev) != SAR_OK) return 1;
  ULONG rv = SKF(SKF_OpenApplication)(dev, S(kAppName), &app);
  if (rv != SAR_OK) {
    // The word "open" makes the answer differ from the expected ones and carries the error code
    // into the test's message.
    std::printf("CHILD open %u\n", static_cast<unsigned>(rv));
  } else if (std::string(action) == "logout") {
    std::printf("CHILD %u -\n", static_cast<unsigned>(SKF(SKF_ClearSecureState)(app)));
  } else {
    ULONG state = 0xFF;
    rv = SKF(SKF_GetSecureState)(app, &state);
    std::printf("CHILD %u %u\n", static_cast<unsigned>(rv), static_cast<unsigned>(state));
  }
  if (app != nullptr) SKF(SKF_CloseApplication)(app);
  SKF(SKF_DisConnectDev)(dev);
  return 0;
}

}  // namespace skf::itest
