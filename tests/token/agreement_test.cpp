// The software token's SM2 key agreement on its own: the temporary-key-pair
// answer and its layout, an agreement set up only with the pair and value
// the token handed out (once), the two roles of one derivation agreeing on
// one token, the refusals of the derivation and the release command.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "token_fixture.h"

namespace {

constexpr uint32_t kRight = 0x01;
constexpr uint32_t kSwOk = 0x9000;

// Plays both sides of an agreement on one token: one static key pair at base 0x9100, the other at
// 0x9110, with the public key in file base + 4 and the private key in base + 5.
class AgreementTokenTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    MakeToken("E:");
    dev_ = Connect("E:");
    SetRights("E:", kRight);
    for (uint32_t base : {0x9100u, 0x9110u}) {
      // The public file asks no right for reading, while the private one asks kRight for
      // everything. That is what makes a derivation fail once the right is dropped.
      TokenFileCreationRecord pub{1, TK_FILE_KIND_SM2_PUBLIC, base + 4, 512, 0, kRight, kRight, {0, 0, 0}};
      TokenFileCreationRecord pri{1, TK_FILE_KIND_SM2_PRIVATE, base + 5, 1000, kRight, kRight, kRight, {0, 0, 0}};
      ASSERT_EQ(VexaCryptCreateFile(dev_, &pub), TK_OK);
      ASSERT_EQ(VexaCryptCreateFile(dev_, &pri), TK_OK);
      ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, base + 4, base + 5), TK_OK);
    }
  }
  Bytes Command(const Bytes& cmd, uint32_t* sw) {
    // len goes in as the room and comes back as the answer's length. The status word arrives apart
    // in sw, so a command can fail there while the call itself returns TK_OK.
    Bytes answer(512);
    uint32_t len = 512;
    EXPECT_EQ(VexaCryptTransmit(dev_, cmd.data(), uint32_t(cmd.size()), answer.data(), &len, sw), TK_OK);
    answer.resize(len);
    return answer;
  }
  Bytes TempKeyPair() {
    uint32_t sw = 0;
    Bytes answer = Command({0x80, 0xB0, 0x00, 0x01, 0x00}, &sw);
    EXPECT_EQ(sw, kSwOk);
    return answer;
  }
  // The answer has 103 bytes: a 4-byte prefix, the public key at 4 to 67, a 3-byte prefix, and the
  // 32-byte value at 71 to 102.
  static Bytes PublicOf(const Bytes& answer) { return Bytes(answer.begin() + 4, answer.begin() + 68); }
  // Hands back the public key and the value of one answer together. The number returned means
  // something only when TK_OK is expected.
  uint32_t Init(const Bytes& answer, TKSTATUS expected = TK_OK) {
    uint32_t number = 0;
    EXPECT_EQ(VexaCryptSM2KeyAgreementInit(dev_, answer.data() + 4, 64, answer.data() + 71, 32, &number), expected);
    return number;
  }
  Bytes StaticPublic(uint32_t file_id) {
    Bytes xy(64);
    uint32_t x_len = 32, y_len = 32;
    // ReadSM2PubKey takes no file id and reads the selected file, so the selection must come
    // first. X and Y fill the two halves of xy.
    EXPECT_EQ(VexaCryptSelectFile(dev_, 3, file_id), TK_OK);
    EXPECT_EQ(VexaCryptReadSM2PubKey(dev_, xy.data(), &x_len, xy.data() + 32, &y_len), TK_OK);
    return xy;
  }
  // The key of one side: own key files base + 4 and base + 5.
  TKSTATUS Derive(uint32_t number, uint32_t base, const Bytes& peer_pub, const Bytes& peer_tmp, const Bytes& own_id,
                  const Bytes& peer_id, uint32_t role, Bytes* key) {
    key->assign(64, 0);
    uint32_t len = 64;
    TKSTATUS status = VexaCryptSM2GenAgreementKey(dev_, number, base + 4, base + 5, 0xFF10, peer_pub.data(),
                                                  uint32_t(peer_pub.size()), peer_tmp.data(), 64, own_id.data(),
                                                  uint32_t(own_id.size()), peer_id.data(), uint32_t(peer_id.size()),
                                                  key->data(), &len, role);
    // Empties the key on a refusal, so that leftover buffer bytes can't pass for a derived key.
    key->resize(status == TK_OK ? len : 0);
    return status;
  }
  uint32_t dev_ = 0;
};

bool OnCurve(const Bytes& xy) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* p = EC_POINT_new(group);
  BIGNUM *x = BN_bin2bn(xy.data(), 32, nullptr), *y = BN_bin2bn(xy.data() + 32, 32, nullptr);
  // Setting the coordinates may itself refuse a point off the curve, so a failure there counts as
  // "not on the curve".
  bool ok = EC_POINT_set_affine_coordinates(group, p, x, y, nullptr) == 1 &&
            EC_POINT_is_on_curve(group, p, nullptr) == 1;
  BN_free(x);
  BN_free(y);
  EC_POINT_free(p);
  EC_GROUP_free(group);
  return ok;
}

TEST_F(AgreementTokenTest, TheTemporaryKeyPairAnswerAndItsSingleUse) {
  Bytes first = TempKeyPair(), second = TempKeyPair();
  ASSERT_EQ(first.size(), 103u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0, 0, 0, 0x40}));
  EXPECT_EQ(Bytes(first.begin() + 68, first.begin() + 71), (Bytes{0, 0, 0x20}));
  EXPECT_TRUE(OnCurve(PublicOf(first)));
  EXPECT_NE(PublicOf(first), PublicOf(second));
  Bytes forged = first;
  // Byte 80 lies within the value, and the public key stays genuine: the refusal shows that the
  // two are checked as a pair.
  forged[80] ^= 1;  // the value
  Init(forged, TK_DATA_INVALID);
  // The forged attempt did not use up the genuine pair.
  uint32_t number = Init(first);
  // The number must fit one byte, because the release command carries it in one.
  EXPECT_GE(number, 1u);
  EXPECT_LE(number, 0xFFu);
  Init(first, TK_DATA_INVALID);  // taken up already
  // The first agreement is still open, so the second needs a number of its own.
  EXPECT_NE(Init(second), number);
}

TEST_F(AgreementTokenTest, BothRolesOnOneTokenDeriveOneKey) {
  Bytes sponsor_temp = TempKeyPair(), responder_temp = TempKeyPair();
  uint32_t sponsor = Init(sponsor_temp), responder = Init(responder_temp);
  Bytes sponsor_pub = StaticPublic(0x9104), responder_pub = StaticPublic(0x9114);
  Bytes a_id{'a'}, b_id{'b', 'b'};
  Bytes k_sponsor, k_responder;
  ASSERT_EQ(Derive(sponsor, 0x9100, responder_pub, PublicOf(responder_temp), a_id, b_id, 0, &k_sponsor), TK_OK);
  ASSERT_EQ(Derive(responder, 0x9110, sponsor_pub, PublicOf(sponsor_temp), b_id, a_id, 1, &k_responder), TK_OK);
  EXPECT_EQ(k_sponsor.size(), 32u) << "klen 256: enough for every session-key cipher";
  EXPECT_EQ(k_sponsor, k_responder);
  // The roles are not interchangeable: the sponsor's identity comes first.
  Bytes swapped;
  ASSERT_EQ(Derive(responder, 0x9110, sponsor_pub, PublicOf(sponsor_temp), b_id, a_id, 0, &swapped), TK_OK);
  EXPECT_NE(swapped, k_sponsor);
}

TEST_F(AgreementTokenTest, RefusedDerivationsAndTheRelease) {
  Bytes temp = TempKeyPair();
  uint32_t number = Init(temp);
  Bytes peer = StaticPublic(0x9114), peer_tmp = PublicOf(TempKeyPair()), id{'x'}, key;
  Bytes off_curve = peer;
  // Changes the last bit of Y. The length stays right, so it is the point itself that gets
  // refused.
  off_curve[63] ^= 1;
  EXPECT_EQ(Derive(number, 0x9100, peer, peer_tmp, id, id, 2, &key), TK_INVALID_PARAM) << "no such role";
  // The peer's temporary pair was never passed to Init, so number is the only agreement set up
  // here.
  EXPECT_EQ(Derive(number + 1, 0x9100, peer, peer_tmp, id, id, 0, &key), TK_INVALID_PARAM) << "no such agreement";
  EXPECT_EQ(Derive(number, 0x9100, Bytes(63, 1), peer_tmp, id, id, 0, &key), TK_INVALID_PARAM);
  EXPECT_EQ(Derive(number, 0x9100, off_curve, peer_tmp, id, id, 0, &key), TK_DATA_INVALID);
  uint32_t len = 64;
  // The refused Derive calls left key empty, and the direct call below needs 64 bytes to write to.
  key.assign(64, 0);
  // Called directly because Derive takes both files from one base. Here the public file belongs to
  // base 0x9110 and the private file to 0x9100.
  EXPECT_EQ(VexaCryptSM2GenAgreementKey(dev_, number, 0x9114, 0x9105, 0xFF10, peer.data(), 64, peer_tmp.data(), 64,
                                        id.data(), 1, id.data(), 1, key.data(), &len, 0),
            TK_DATA_INVALID)
      << "a public-key file of another pair";
  SetRights("E:", 0);
  EXPECT_EQ(Derive(number, 0x9100, peer, peer_tmp, id, id, 0, &key), TK_RIGHT_NOT_HELD);
  SetRights("E:", kRight);
  // The same arguments succeed once the right is back, so none of the refusals above ended the
  // agreement.
  ASSERT_EQ(Derive(number, 0x9100, peer, peer_tmp, id, id, 0, &key), TK_OK);
  uint32_t sw = 0;
  EXPECT_TRUE(Command({0x80, 0x64, 0x04, static_cast<uint8_t>(number), 0x00}, &sw).empty());
  EXPECT_EQ(sw, kSwOk);
  EXPECT_EQ(Derive(number, 0x9100, peer, peer_tmp, id, id, 0, &key), TK_INVALID_PARAM) << "released";
  // A second release of the same number is refused in the status word, not in the call's own
  // status.
  Command({0x80, 0x64, 0x04, static_cast<uint8_t>(number), 0x00}, &sw);
  EXPECT_EQ(sw, 0x6A88u);
}

}  // namespace
