// The PIN proof derivation and the challenge-and-verify step.
#include "store/pin_proof.h"

#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_token.h"

namespace skf {
namespace {

using test::FakeToken;

// Checks the PIN proof alone first, against fixed values, at its length limits and with single
// bytes changed, and then the step that sends it to a token. For that second part a fake token
// hands out a known challenge and records what it receives, so a test can compute the expected
// proof itself and compare. The status and tries the fake answers with are fixture fields that a
// test sets before the call.
std::string Hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // The high half of the byte comes first, so 0xA5 gives "a5". The braces build a two-character
  // string; adding the two chars would give a number.
  for (size_t i = 0; i < n; ++i) s += std::string{digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

std::vector<uint8_t> Counting() {
  std::vector<uint8_t> c(16);
  for (int i = 0; i < 16; ++i) c[i] = static_cast<uint8_t>(i);
  return c;
}

// Uses the form without a new PIN, and returns hex so that a mismatch can be read in the test
// output.
std::string Proof(const std::string &pin, const std::vector<uint8_t> &challenge) {
  PinProof p;
  EXPECT_EQ(ComputePinProof(pin.c_str(), challenge.data(), &p), SAR_OK);
  return Hex(p.proof, sizeof p.proof);
}

// Values computed with an independent SHA-1/AES implementation.
TEST(PinProofTest, MatchesIndependentlyComputedValues) {
  struct Case {
    const char *label;
    const char *pin;
    std::vector<uint8_t> challenge;
    const char *new_pin;
    const char *proof;
    const char *enciphered;
  } cases[] = {
      {"short PINs", "123456", Counting(), "654321", "de054b49384f62b5c49d41efc57a6c20",
       "b7844093d270af93555b87dcf11b4fcf"},
      {"new PIN of a whole block", "12345678", std::vector<uint8_t>(16, 0xA5), "0123456789abcdef",
       "46aa88ca9d9ad3e377205af12231999c", "1bb479091277f682f1e93a195f0b03d638dcd8b402de453d482246695928a518"},
  };
  for (const Case &c : cases) {
    PinProof p;
    ASSERT_EQ(ComputePinProof(c.pin, c.challenge.data(), c.new_pin, &p), SAR_OK) << c.label;
    EXPECT_EQ(Hex(p.proof, sizeof p.proof), c.proof) << c.label;
    EXPECT_EQ(Hex(p.new_pin, p.new_pin_len), c.enciphered) << c.label;
    // Adding a new PIN must not alter the proof of the old one, so both forms are compared with
    // the same value.
    EXPECT_EQ(Proof(c.pin, c.challenge), c.proof) << c.label << ": the proof alone is the same";
  }
}

TEST(PinProofTest, NewPinLengthsAndLimits) {
  // The new PIN is padded to the next larger multiple of 16, with a whole extra block when it
  // already fills one: 15 gives 16, 16 gives 32, 63 gives 64. At 64 it is refused. The current PIN
  // may have 0 to 48 bytes, so 48 passes and 49 does not.
  struct Case {
    size_t pin_len;
    size_t new_pin_len;
    uint32_t rv;
    uint32_t enciphered_len;
  } cases[] = {
      {6, 1, SAR_OK, 16},   {6, 6, SAR_OK, 16},   {6, 15, SAR_OK, 16},           {6, 16, SAR_OK, 32},
      {6, 32, SAR_OK, 48},  {6, 63, SAR_OK, 64},  {6, 64, SAR_PIN_LEN_RANGE, 0}, {48, 6, SAR_OK, 16},
      {49, 6, SAR_PIN_LEN_RANGE, 0}, {0, 6, SAR_OK, 16},
  };
  auto challenge = Counting();
  for (const Case &c : cases) {
    std::string pin(c.pin_len, 'p'), new_pin(c.new_pin_len, 'n');
    PinProof p;
    EXPECT_EQ(ComputePinProof(pin.c_str(), challenge.data(), new_pin.c_str(), &p), c.rv)
        << c.pin_len << "/" << c.new_pin_len;
    // This also covers the refused rows, where the enciphered length must be 0.
    EXPECT_EQ(p.new_pin_len, c.enciphered_len) << c.pin_len << "/" << c.new_pin_len;
  }
  std::string long_pin(200, 'p');
  PinProof p;
  EXPECT_EQ(ComputePinProof(long_pin.c_str(), challenge.data(), &p), SAR_PIN_LEN_RANGE);
}

TEST(PinProofTest, DependsOnEveryPinAndChallengeByte) {
  const std::string pin = "12345678";
  const auto challenge = Counting();
  const std::string base = Proof(pin, challenge);
  for (size_t i = 0; i < pin.size(); ++i) {
    std::string other = pin;
    // Flipping the lowest bit turns '1' into '0' and never gives a zero byte, which would end the
    // C string early and test a shorter PIN instead.
    other[i] ^= 1;
    EXPECT_NE(Proof(other, challenge), base) << "PIN byte " << i;
  }
  for (size_t i = 0; i < challenge.size(); ++i) {
    auto other = challenge;
    other[i] ^= 0x80;
    EXPECT_NE(Proof(pin, other), base) << "challenge byte " << i;
  }
  EXPECT_NE(Proof(pin + "9", challenge), base);
}

TEST(PinProofTest, MissingArgumentsAreRefused) {
  auto challenge = Counting();
  PinProof p;
  EXPECT_EQ(ComputePinProof(nullptr, challenge.data(), &p), SAR_INVALIDPARAMERR);
  EXPECT_EQ(ComputePinProof("1234", nullptr, &p), SAR_INVALIDPARAMERR);
  // A null new PIN is an error in this form; it does not mean "proof only", which is what the
  // shorter form is for.
  EXPECT_EQ(ComputePinProof("1234", challenge.data(), nullptr, &p), SAR_INVALIDPARAMERR);
}

class VerifyPinProofTest : public ::testing::Test {
 protected:
  void SetUp() override { AnswerWithTheChallenge(); }
  // The token's answers as a test starts: the challenge, and the verification.
  void AnswerWithTheChallenge() {
    // The lambdas read the fixture's fields when they are called, so a test can change an answer
    // without installing them again.
    fake.GenRandom = [this](uint32_t, uint8_t *buf, uint32_t len) {
      EXPECT_EQ(len, 16u);
      std::memcpy(buf, challenge.data(), 16);
      return TK_OK;
    };
    fake.VerifyEncryptedPin = [this](uint32_t, uint32_t type, uint32_t constant, const uint8_t *proof,
                                     uint32_t len, uint32_t *retry) {
      sent_type = type;
      sent_constant = constant;
      sent_proof = Hex(proof, len);
      *retry = retry_answer;
      return verify_answer;
    };
  }
  FakeToken fake;
  std::vector<uint8_t> challenge = Bytes({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6});
  uint32_t sent_type = 0, sent_constant = 0, retry_answer = 0, verify_answer = TK_OK;
  std::string sent_proof;
};

TEST_F(VerifyPinProofTest, SendsTheProofOfTheTokenChallenge) {
  struct Case {
    uint32_t pin_type;
    uint32_t token_type;
  } cases[] = {{ADMIN_TYPE, TK_PIN_TYPE_ADMIN}, {USER_TYPE, TK_PIN_TYPE_USER}};
  for (const Case &c : cases) {
    // 99 is a value the fake does not answer with, so the later check for 0 shows that the count
    // was written on success too.
    ULONG retry = 99;
    EXPECT_EQ(VerifyPinProof(5, c.pin_type, "111111", &retry), SAR_OK);
    EXPECT_EQ(sent_type, c.token_type);
    EXPECT_EQ(sent_constant, 33u);
    EXPECT_EQ(sent_proof, Proof("111111", challenge));
    EXPECT_EQ(retry, 0u);
  }
}

TEST_F(VerifyPinProofTest, RefusalsCarryTheTriesLeft) {
  struct Case {
    const char *label;
    uint32_t status;
    uint32_t tries;
    uint32_t rv;
  } cases[] = {
      {"wrong PIN", TK_PIN_INCORRECT, 4, SAR_PIN_INCORRECT},
      {"locked", TK_PIN_LOCKED, 0, SAR_PIN_LOCKED},
      {"length", TK_PIN_LEN_RANGE, 7, SAR_PIN_LEN_RANGE},
  };
  // Each token status becomes its own SAR code, and the tries left are passed on with it, for a
  // PIN of the wrong length as well.
  for (const Case &c : cases) {
    verify_answer = c.status;
    retry_answer = c.tries;
    ULONG retry = 99;
    EXPECT_EQ(VerifyPinProof(5, USER_TYPE, "000000", &retry), c.rv) << c.label;
    EXPECT_EQ(retry, c.tries) << c.label;
  }
}

TEST_F(VerifyPinProofTest, NothingIsSentForABadTypeOrAFailedChallenge) {
  ULONG retry = 0;
  // 2 is neither PIN type. The refusal comes before a challenge is requested, as the empty call
  // list shows.
  EXPECT_EQ(VerifyPinProof(5, 2, "111111", &retry), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());

  fake.GenRandom = [](uint32_t, uint8_t *, uint32_t) { return TK_DEVICE_REMOVED; };
  EXPECT_EQ(VerifyPinProof(5, USER_TYPE, "111111", &retry), SAR_DEVICE_REMOVED);
  EXPECT_EQ(fake.CountOf("VerifyEncryptedPin"), 0u);

  fake.ClearCalls();
  // The failing GenRandom above has to be replaced, or the next call would stop at the challenge
  // and never reach the length check.
  AnswerWithTheChallenge();
  // 49 bytes is one more than a proof accepts.
  std::string too_long(49, '1');
  EXPECT_EQ(VerifyPinProof(5, USER_TYPE, too_long.c_str(), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(fake.CountOf("VerifyEncryptedPin"), 0u) << "a PIN the proof cannot hold costs no try";
}

}  // namespace
}  // namespace skf
