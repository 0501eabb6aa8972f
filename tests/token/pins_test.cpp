// Applications and their PINs at the token level: creation, the application
// list, PIN proofs with retry counters, change, unblock and the shared
// security state.
#include <sys/wait.h>
#include <unistd.h>

#include "token_fixture.h"

namespace {

// Drives applications and PIN logins on one authenticated token. VexaCryptSetAppInfo chooses an
// application slot, and the creations, verifications and changes that follow act on the slot
// chosen last. A PIN is proved by a value computed from it and a fresh challenge; the answer moves
// that PIN's retry counter and changes the security state, which Rights reads. The tests count
// tries from the fixture's application, with three for the user and five for the administrator, so
// the order of right and wrong proofs matters.
constexpr uint32_t kApp0 = 0x9100, kRefs0 = 0x0201;
// The refs value packs two PIN numbers: 0x0201 has the user PIN 1 in the low byte and the
// administrator PIN 2 in the high byte.
constexpr uint32_t kApp2 = 0x9300, kRefs2 = 0x0605;

class PinsTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // Device authentication must come first, or creating the application is refused.
    dev_ = AuthenticatedToken("E:");
    ASSERT_EQ(VexaCryptSetAppInfo(dev_, kApp0, kRefs0), TK_OK);
    // With these rights a user login gives 0x01 and an administrator login 0x30.
    ASSERT_EQ(VexaCryptCreateApp(dev_, "APP", "admin123", 5, "user123", 3, 0x01, 0x30, 0x01), TK_OK);
  }
  TKSTATUS Verify(uint32_t pin_type, const std::string& pin, uint32_t* retry = nullptr) {
    // No real count is this large, so a call that leaves it alone cannot pass for one that reports
    // tries.
    uint32_t tries = 0xFFFF;
    // Each call draws its own challenge, because a challenge serves one proof only.
    Bytes proof = ComputeProof(pin, Challenge(dev_)).proof;
    TKSTATUS status = VexaCryptVerifyEncryptedPin(dev_, pin_type, 33, proof.data(), 16, &tries);
    if (retry) *retry = tries;
    return status;
  }
  TKSTATUS ChangePin(uint32_t pin_type, const std::string& old_pin, const std::string& new_pin,
                     bool corrupt_padding = false) {
    PinProof p = ComputeProof(old_pin, Challenge(dev_), &new_pin);
    // Damages only the encrypted new PIN; the proof of the old one stays right, so the refusal
    // must come from checking the new PIN.
    if (corrupt_padding) p.new_pin.back() ^= 0x55;
    uint32_t retry = 0;
    return VexaCryptChangeEncryptedPin(dev_, pin_type, 33, p.proof.data(), 16, p.new_pin.data(),
                                       static_cast<uint32_t>(p.new_pin.size()), &retry);
  }
  // The high four bits are the tries allowed and the low four the tries left: 0x32 means 2 of 3.
  uint32_t Trials(uint32_t pin_ref, uint32_t* flags = nullptr) {
    uint32_t trials = 0, f = 0;
    EXPECT_EQ(VexaCryptGetPinTrialsEx(dev_, pin_ref, &trials, &f), TK_OK);
    if (flags) *flags = f;
    return trials;
  }
  uint32_t Rights() {
    uint32_t rights = 0;
    EXPECT_EQ(VexaCryptGetCurRight(dev_, &rights), TK_OK);
    return rights;
  }
  uint32_t dev_ = 0;
};

TEST_F(PinsTest, CreateAppChecksItsArgumentsAndSlot) {
  struct Case {
    const char* label;
    std::string name, admin, user;
    uint32_t admin_retry, user_retry;
    TKSTATUS status;
  };
  // All cases run on the slot that is already taken, so the later ones also show that arguments
  // are checked before the slot. 16 retries would not fit the four bits that hold the count.
  const Case cases[] = {
      {"slot taken", "OTHER", "a", "u", 5, 5, TK_FILE_EXISTS},
      {"name too long", std::string(65, 'n'), "a", "u", 5, 5, TK_INVALID_PARAM},
      {"empty name", "", "a", "u", 5, 5, TK_INVALID_PARAM},
      {"administrator PIN too long", "X", std::string(33, 'a'), "u", 5, 5, TK_PIN_LEN_RANGE},
      {"empty user PIN", "X", "a", "", 5, 5, TK_PIN_LEN_RANGE},
      {"no retries", "X", "a", "u", 0, 5, TK_INVALID_PARAM},
      {"too many retries", "X", "a", "u", 5, 16, TK_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(VexaCryptCreateApp(dev_, c.name.c_str(), c.admin.c_str(), c.admin_retry, c.user.c_str(),
                                 c.user_retry, 0, 0x30, 0x01),
              c.status);
  }
  // This slot is empty, so the refusal below can only be about the name.
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, kApp2, kRefs2), TK_OK);
  EXPECT_EQ(VexaCryptCreateApp(dev_, "APP", "a", 5, "u", 5, 0, 0x90, 0x04), TK_FILE_EXISTS) << "name in use";
  EXPECT_EQ(VexaCryptSetAppInfo(dev_, 0x9400, 0x0807), TK_INVALID_PARAM);
  // Each slot goes with its own PIN numbers; those of the first are refused for the third argument
  // here.
  EXPECT_EQ(VexaCryptSetAppInfo(dev_, kApp2, kRefs0), TK_INVALID_PARAM);

  uint32_t other = 0;
  // Unplugging ends the device authentication, and plugging in again does not bring it back.
  Plug("E:", false);
  Plug("E:", true);
  ASSERT_EQ(VexaCryptConnectDev("E:", &other), TK_OK);
  // A free slot and an unused name leave the missing authentication as the only reason to refuse.
  ASSERT_EQ(VexaCryptSetAppInfo(other, kApp2, kRefs2), TK_OK);
  EXPECT_EQ(VexaCryptCreateApp(other, "B", "a", 5, "u", 5, 0, 0x90, 0x04), TK_RIGHT_NOT_HELD)
      << "creating an application needs device authentication";
}

TEST_F(PinsTest, EnumAppListsRecordsInIdOrder) {
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, kApp2, kRefs2), TK_OK);
  ASSERT_EQ(VexaCryptCreateApp(dev_, "BC", "a", 5, "u", 5, 0, 0x90, 0x04), TK_OK);
  uint32_t len = 0;
  ASSERT_EQ(VexaCryptEnumApp(dev_, nullptr, &len), TK_OK);
  // Two records of 67 bytes: a two-byte id, a length byte and a name field of 64.
  EXPECT_EQ(len, 134u);
  Bytes buf(512);
  // One byte short of both records.
  len = 133;
  EXPECT_EQ(VexaCryptEnumApp(dev_, buf.data(), &len), TK_BUFFER_TOO_SMALL);
  len = 512;
  ASSERT_EQ(VexaCryptEnumApp(dev_, buf.data(), &len), TK_OK);
  ASSERT_EQ(len, 134u);
  // The id 0x9100 is stored high byte first, then comes the length 3, and the name is filled up
  // with zeros.
  Bytes first(67, 0);
  first[0] = 0x91;
  first[2] = 3;
  std::memcpy(&first[3], "APP", 3);
  Bytes second(67, 0);
  second[0] = 0x93;
  second[2] = 2;
  std::memcpy(&second[3], "BC", 2);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 67), first);
  EXPECT_EQ(Bytes(buf.begin() + 67, buf.begin() + 134), second);
}

TEST_F(PinsTest, WrongProofsCountDownLockAndUnblockRestores) {
  uint32_t retry = 0, flags = 0;
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "user123", &retry), TK_OK);
  EXPECT_EQ(retry, 3u);
  EXPECT_EQ(Rights(), 0x01u);
  EXPECT_EQ(Trials(1, &flags), 0x33u);
  EXPECT_EQ(flags, 0u) << "initial value";

  // The wrong PINs are one character shorter and one longer than the right one, so a comparison
  // that stops early would let one through.
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "user12", &retry), TK_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(Trials(1), 0x32u);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "user1234", &retry), TK_PIN_INCORRECT);
  EXPECT_EQ(retry, 1u);
  // The try that brings the counter to 0 already answers locked, not incorrect.
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "x", &retry), TK_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "user123", &retry), TK_PIN_LOCKED) << "locked even for the right PIN";
  EXPECT_EQ(Trials(2), 0x55u) << "the administrator PIN is untouched";

  // 0x33 gives the new PIN three tries of three, in the form that Trials returns.
  TokenPinWriteRecord record{1, 0, 0, 0x01, 0x01, 0x33, "fresh-pin", 0, 0};
  // With nobody logged in the write is refused; it takes the administrator's login below.
  ASSERT_EQ(VexaCryptLogout(dev_), TK_OK);
  EXPECT_EQ(VexaCryptWritePinEx(dev_, 1, &record), TK_RIGHT_NOT_HELD);
  ASSERT_EQ(Verify(TK_PIN_TYPE_ADMIN, "admin123"), TK_OK);
  EXPECT_EQ(Rights(), 0x30u);
  EXPECT_EQ(VexaCryptWritePinEx(dev_, 2, &record), TK_INVALID_PARAM) << "only the user PIN is written";
  ASSERT_EQ(VexaCryptWritePinEx(dev_, 1, &record), TK_OK);
  EXPECT_EQ(Trials(1, &flags), 0x33u);
  // 0x80 marks a PIN that no longer has its initial value.
  EXPECT_EQ(flags, 0x80u);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "fresh-pin"), TK_OK);
  // 0x30 from the administrator and 0x01 from the user: writing the PIN did not end the
  // administrator's login.
  EXPECT_EQ(Rights(), 0x31u);
}

// The security state follows the last verification of each PIN: a wrong or
// locked PIN ends that PIN's login and leaves the others, even where two
// administrator rights share a bit.
TEST_F(PinsTest, WrongOrLockedPinEndsThatPinsLoginOnly) {
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, kApp2, kRefs2), TK_OK);
  ASSERT_EQ(VexaCryptCreateApp(dev_, "SECOND", "admin2", 5, "user2", 5, 0x04, 0x90, 0x04), TK_OK);
  // Chooses the slot before each proof, since Verify uses whichever was chosen last.
  auto verify_in = [&](uint32_t app, uint32_t refs, uint32_t type, const char* pin) {
    EXPECT_EQ(VexaCryptSetAppInfo(dev_, app, refs), TK_OK);
    return Verify(type, pin);
  };
  ASSERT_EQ(verify_in(kApp0, kRefs0, TK_PIN_TYPE_USER, "user123"), TK_OK);
  ASSERT_EQ(verify_in(kApp0, kRefs0, TK_PIN_TYPE_ADMIN, "admin123"), TK_OK);
  ASSERT_EQ(verify_in(kApp2, kRefs2, TK_PIN_TYPE_ADMIN, "admin2"), TK_OK);
  // 0x01, 0x30 and 0x90 together; both administrator rights contain 0x10.
  ASSERT_EQ(Rights(), 0xB1u);

  EXPECT_EQ(verify_in(kApp2, kRefs2, TK_PIN_TYPE_ADMIN, "wrong"), TK_PIN_INCORRECT);
  // Clearing the bits of 0x90 would leave 0x21. The state has to be worked out from the logins
  // that remain: 0x01 and 0x30 give 0x31.
  EXPECT_EQ(Rights(), 0x31u) << "the other application's administrator keeps the shared bit";
  EXPECT_EQ(verify_in(kApp0, kRefs0, TK_PIN_TYPE_ADMIN, "wrong"), TK_PIN_INCORRECT);
  EXPECT_EQ(Rights(), 0x01u) << "the user login stays";

  ASSERT_EQ(verify_in(kApp0, kRefs0, TK_PIN_TYPE_USER, "user123"), TK_OK);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "wrong"), TK_PIN_INCORRECT);
  EXPECT_EQ(Rights(), 0u);
  // A right PIN also restores the counter to three, so three wrong ones are needed to lock it.
  ASSERT_EQ(Verify(TK_PIN_TYPE_USER, "user123"), TK_OK);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "wrong"), TK_PIN_INCORRECT);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "wrong"), TK_PIN_INCORRECT);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "wrong"), TK_PIN_LOCKED);
  EXPECT_EQ(Rights(), 0u) << "a locked PIN is not logged in";
  SetRights("E:", 0x01);  // a login left over from before the PIN locked
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "user123"), TK_PIN_LOCKED);
  EXPECT_EQ(Rights(), 0u) << "trying a locked PIN ends its login too";
}

TEST_F(PinsTest, ProofsNeedAFreshChallengeAndTheRightArguments) {
  Bytes challenge = Challenge(dev_);
  Bytes proof = ComputeProof("user123", challenge).proof;
  uint32_t retry = 0;
  ASSERT_EQ(VexaCryptVerifyEncryptedPin(dev_, TK_PIN_TYPE_USER, 33, proof.data(), 16, &retry), TK_OK);
  // The proof is the same and was right a moment ago; only its challenge is used up.
  EXPECT_EQ(VexaCryptVerifyEncryptedPin(dev_, TK_PIN_TYPE_USER, 33, proof.data(), 16, &retry), TK_AUTH_FAILED)
      << "a challenge serves one proof";
  EXPECT_EQ(Trials(1), 0x33u) << "a missing challenge costs no try";

  // A challenge of length 8 does not serve for a PIN proof.
  Challenge(dev_, 8);
  EXPECT_EQ(VexaCryptVerifyEncryptedPin(dev_, TK_PIN_TYPE_USER, 33, proof.data(), 16, &retry), TK_AUTH_FAILED);
  // No usable challenge is waiting here, so these answers show that arguments are checked before
  // the challenge.
  EXPECT_EQ(VexaCryptVerifyEncryptedPin(dev_, 3, 33, proof.data(), 16, &retry), TK_INVALID_PARAM);
  EXPECT_EQ(VexaCryptVerifyEncryptedPin(dev_, TK_PIN_TYPE_USER, 32, proof.data(), 16, &retry), TK_INVALID_PARAM);
  EXPECT_EQ(VexaCryptVerifyEncryptedPin(dev_, TK_PIN_TYPE_USER, 33, proof.data(), 15, &retry), TK_DATA_LEN_INVALID);

  ASSERT_EQ(VexaCryptSetAppInfo(dev_, kApp2, kRefs2), TK_OK);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "user123"), TK_FILE_NOT_FOUND) << "no application in the selected slot";
}

TEST_F(PinsTest, ChangeReplacesThePinAfterAValidProof) {
  // A wrong old PIN costs a try, just as in a verification.
  EXPECT_EQ(ChangePin(TK_PIN_TYPE_USER, "wrong", "newpin"), TK_PIN_INCORRECT);
  EXPECT_EQ(Trials(1), 0x32u);
  EXPECT_EQ(ChangePin(TK_PIN_TYPE_USER, "user123", "newpin", true), TK_DATA_INVALID);
  EXPECT_EQ(ChangePin(TK_PIN_TYPE_USER, "user123", std::string(33, 'p')), TK_PIN_LEN_RANGE);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "user123"), TK_OK) << "refused changes kept the PIN";

  // 32 characters is the longest PIN accepted; 33 was refused above.
  ASSERT_EQ(ChangePin(TK_PIN_TYPE_USER, "user123", std::string(32, 'p')), TK_OK);
  uint32_t flags = 0;
  EXPECT_EQ(Trials(1, &flags), 0x33u);
  EXPECT_EQ(flags, 0x80u);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, "user123"), TK_PIN_INCORRECT);
  EXPECT_EQ(Verify(TK_PIN_TYPE_USER, std::string(32, 'p')), TK_OK);
  ASSERT_EQ(ChangePin(TK_PIN_TYPE_ADMIN, "admin123", "a"), TK_OK);
  EXPECT_EQ(Verify(TK_PIN_TYPE_ADMIN, "a"), TK_OK);
}

TEST_F(PinsTest, SecurityStateIsSharedByProcesses) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child uses the handle it inherited. _exit leaves out the cleanup that belongs to the
  // parent's test, and the exit code carries the result.
  if (child == 0) _exit(Verify(TK_PIN_TYPE_ADMIN, "admin123") == TK_OK ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The state belongs to the token and not to the process that logged in.
  EXPECT_EQ(Rights(), 0x30u) << "the child's verification holds here too";
  ASSERT_EQ(VexaCryptLogout(dev_), TK_OK);
  EXPECT_EQ(Rights(), 0u);
}

}  // namespace
