// Device authentication: SM4-ECB of the last challenge under the device
// authentication key, once per challenge, with a failure limit.
#include "token_fixture.h"

namespace {

class DeviceAuthTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    MakeToken("E:");
    dev_ = Connect("E:");
  }
  TKSTATUS Answer(const Bytes& data) {
    return VexaCryptKeyExternAuth(dev_, 1, data.data(), static_cast<uint32_t>(data.size()));
  }
  TKSTATUS ChangeKey(const std::string& key) {
    return VexaCryptWriteDefExternKey(dev_, reinterpret_cast<const uint8_t*>(key.data()),
                                      static_cast<uint32_t>(key.size()));
  }
  uint32_t dev_ = 0;
};

TEST_F(DeviceAuthTest, AcceptsTheKeyOverEightAndSixteenByteChallenges) {
  for (uint32_t len : {8u, 16u}) {
    SCOPED_TRACE(len);
    // The replug at the end of a round ends both the connection and the authentication, so each
    // challenge length has to earn the key change by itself.
    ASSERT_EQ(VexaCryptConnectDev("E:", &dev_), TK_OK);
    EXPECT_EQ(Answer(DevAuthAnswer(lt::kFactoryAuthKey, Challenge(dev_, len))), TK_OK);
    // Writes the same key again, which keeps the next round's answer valid.
    EXPECT_EQ(ChangeKey(lt::kFactoryAuthKey), TK_OK) << "an authenticated connection may change the key";
    Plug("E:", false);
    Plug("E:", true);
  }
}

TEST_F(DeviceAuthTest, RefusesWrongAnswersAndUsedChallenges) {
  Bytes challenge = Challenge(dev_);
  Bytes right = DevAuthAnswer(lt::kFactoryAuthKey, challenge);
  Bytes wrong = right;
  // One wrong bit in the last of the 16 bytes is enough for a refusal.
  wrong[15] ^= 1;
  EXPECT_EQ(Answer(wrong), TK_AUTH_FAILED);
  EXPECT_EQ(Answer(right), TK_AUTH_FAILED) << "the challenge went with the first attempt";

  // Every attempt takes up its challenge. Without a new one, the wrong key would be refused for
  // the missing challenge instead.
  challenge = Challenge(dev_);
  EXPECT_EQ(Answer(DevAuthAnswer("8765432187654321", challenge)), TK_AUTH_FAILED);
  challenge = Challenge(dev_);
  right = DevAuthAnswer(lt::kFactoryAuthKey, challenge);
  EXPECT_EQ(Answer(Bytes(right.begin(), right.end() - 1)), TK_DATA_LEN_INVALID);
  EXPECT_EQ(VexaCryptKeyExternAuth(dev_, 2, right.data(), 16), TK_INVALID_PARAM);
  // None of the attempts above left the connection authenticated.
  EXPECT_EQ(ChangeKey(lt::kFactoryAuthKey), TK_RIGHT_NOT_HELD);
}

TEST_F(DeviceAuthTest, ChangedKeyTakesOverAndAuthenticationEndsWithUnplug) {
  EXPECT_EQ(ChangeKey("0123456789abcdef"), TK_RIGHT_NOT_HELD);
  ASSERT_EQ(Authenticate(dev_), TK_OK);
  // One character short: the key has to have 16.
  EXPECT_EQ(ChangeKey("0123456789abcde"), TK_DATA_LEN_INVALID);
  ASSERT_EQ(ChangeKey("0123456789abcdef"), TK_OK);

  Plug("E:", false);
  Plug("E:", true);
  ASSERT_EQ(VexaCryptConnectDev("E:", &dev_), TK_OK);
  EXPECT_EQ(ChangeKey(lt::kFactoryAuthKey), TK_RIGHT_NOT_HELD) << "authentication ended with the unplug";
  // The changed key outlasts the unplug, although the authentication does not: the factory key now
  // fails and the new one works.
  EXPECT_EQ(Authenticate(dev_), TK_AUTH_FAILED);
  EXPECT_EQ(Authenticate(dev_, "0123456789abcdef"), TK_OK);
}

TEST_F(DeviceAuthTest, BlocksAfterTheFailureLimitUntilReset) {
  // Each round stops one failure short of the limit. Two rounds together would reach it if the
  // success between them did not clear the count.
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i + 1 < lt::kAuthFailureLimit; ++i) ASSERT_EQ(Authenticate(dev_, "wrong key 123456"), TK_AUTH_FAILED);
    ASSERT_EQ(Authenticate(dev_), TK_OK) << "a success starts the count again";
  }
  for (uint32_t i = 0; i < lt::kAuthFailureLimit; ++i) ASSERT_EQ(Authenticate(dev_, "wrong key 123456"), TK_AUTH_FAILED);
  // Even the right key is refused now, with a status other than that of a wrong answer.
  EXPECT_EQ(Authenticate(dev_), 0x0F000024u);
  // Clears the count in the token's store directly, since no authentication can succeed to do it.
  Change("E:", [](lt::Store& s) { s.SetAuthFailures(0); });
  EXPECT_EQ(Authenticate(dev_), TK_OK);
}

}  // namespace
