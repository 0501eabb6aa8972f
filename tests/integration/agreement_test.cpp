// SM2 key agreement end to end on the software token: two tokens derive
// the same session key, and the tests' own party of the key exchange
// (integration/sm2_exchange.h, first checked against the GB/T 32918.3
// example) derives the key the token derives, as responder against a
// token sponsor and as sponsor against a token responder. A changed
// identity or public key gives another key, not an error.
#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <string>
#include <vector>

#include "integration/skf_fixture.h"
#include "integration/sm2_exchange.h"
#include "integration/sm2_openssl.h"
#include "unit/engines_vectors.h"

namespace skf::itest {

// Each Agreement test runs one side of the SM2 key exchange through SKF calls and derives the
// other side on a second token or in software with ExchangeKey. A token sponsor works in two
// steps, first getting an agreement handle and a temporary public key, then passing in the peer's
// values; a token responder does it all in one call. Session keys stay behind handles, so two keys
// are compared by what they encrypt, mostly through EncryptBlock. The Sm2Exchange test checks
// ExchangeKey against known values, and the software comparisons rest on it.
DEVHANDLE ConnectAuthenticated(const char *number);  // applications_test.cpp

namespace {

constexpr char kUserPin[] = "87654321";

// The blob's coordinates are 64-byte fields holding 32-byte values right-aligned, so bytes 32 to
// 63 of each are taken. The result is X then Y, 64 bytes with no prefix byte, which is the form
// ExchangePublic is given throughout.
ExBytes PointOf(const ECCPUBLICKEYBLOB &blob) {
  ExBytes xy(64);
  std::memcpy(xy.data(), blob.XCoordinate + 32, 32);
  std::memcpy(xy.data() + 32, blob.YCoordinate + 32, 32);
  return xy;
}

// The terminating zero is left out, so "bob" gives 3 bytes.
ExBytes IdOf(const char *id) { return ExBytes(id, id + std::strlen(id)); }

// The tests' party: static and temporary key pairs made by OpenSSL.
struct SoftParty {
  // Each SoftParty makes fresh pairs when constructed, so two instances never stand for the same
  // peer. The id starts empty and has to be set before visible() is used for a derivation.
  OpenSslKeyPair key = NewKeyPair();
  OpenSslKeyPair temp = NewKeyPair();
  ExBytes id;
  ExchangeSecret secret() const {
    // Private keys are right-aligned in 64-byte fields like the coordinates, so the scalar is the
    // last 32 bytes.
    return {ExBytes(key.pri.PrivateKey + 32, key.pri.PrivateKey + 64),
            ExBytes(temp.pri.PrivateKey + 32, temp.pri.PrivateKey + 64)};
  }
  // The order is static point, temporary point, identity, the same as Agreement::Visible gives for
  // a token party.
  ExchangePublic visible() const { return {PointOf(key.pub), PointOf(temp.pub), id}; }
};

// One block under a session key in SM4-ECB.
ExBytes EncryptBlock(HANDLE key, const ExBytes &block) {
  BLOCKCIPHERPARAM param{};
  // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros need a function
  // returning void. After a failure the caller still gets a block, which then fails its own
  // comparison.
  EXPECT_EQ(SKF(SKF_EncryptInit)(key, param), SAR_OK);
  // The output buffer is exactly as long as the input, so the block must be a whole number of
  // cipher blocks with no padding added.
  ExBytes out(block.size());
  ULONG len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF(SKF_Encrypt)(key, const_cast<BYTE *>(block.data()), static_cast<ULONG>(block.size()), out.data(),
                             &len),
            SAR_OK);
  out.resize(len);
  return out;
}

TEST(Sm2Exchange, TheTestsOwnPartyGivesTheKeyOfTheStandardsExample) {
  // Counts the matching cases, so that the test cannot pass by finding none in the vector file.
  int seen = 0;
  for (VectorCase &c : LoadVectors("sm2.txt")) {
    if (!c.Has("part") || c.Get("part") != ExBytes{0x03}) continue;
    SCOPED_TRACE(c.label());
    ++seen;
    // Joins the separately stored coordinates into the X then Y layout that PointOf produces.
    auto join = [&](const char *x, const char *y) {
      ExBytes v = c.Get(x), w = c.Get(y);
      v.insert(v.end(), w.begin(), w.end());
      return v;
    };
    ExchangePublic a{join("pax", "pay"), join("rax", "ray"), c.Get("ida")};
    ExchangePublic b{join("pbx", "pby"), join("rbx", "rby"), c.Get("idb")};
    ExchangeSecret a_secret{c.Get("da"), c.Get("ra")};
    ExchangeSecret b_secret{c.Get("db"), c.Get("rb")};
    ExBytes klen = c.Get("klen");
    // klen is a big-endian bit count in two bytes: 00 80 would be 128 bits, hence 16 bytes.
    size_t len = (size_t(klen[0]) << 8 | klen[1]) / 8;
    ExBytes k = c.Get("k");
    // ExchangeKey takes the caller's own secret and public values first and the peer's after them;
    // the flag says whether the caller is the initiator. Both roles must arrive at the same k.
    EXPECT_EQ(ExchangeKey(a_secret, a, b, true, len), k) << "initiator";
    EXPECT_EQ(ExchangeKey(b_secret, b, a, false, len), k) << "responder";
    EXPECT_EQ(IdentityValue(a.id, a.point), c.Get("za"));
    EXPECT_EQ(IdentityValue(b.id, b.point), c.Get("zb"));
    // These values are not compared here, so they are skipped before ExpectAllRead.
    for (const char *unused : {"xu", "yu", "s1", "s2"}) c.Skip(unused);
    c.ExpectAllRead();
  }
  EXPECT_EQ(seen, 1);
}

class Agreement : public SoftTokenTest {
 protected:
  // A token with an application and a container holding an encryption
  // key pair; its public key in enc.
  struct TokenParty {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER container = nullptr;
    ECCPUBLICKEYBLOB enc{};
  };
  // Returns through out because the ASSERT macros need a void function. A failed assertion ends
  // MakeParty alone, and the calling test goes on. The number has to select the token just
  // initialised: the tests pair QRVL01 with 769 and QRVL02 with 770.
  void MakeParty(const std::string &token, const char *number, const char *container, TokenParty *out) {
    InitToken(token);
    out->dev = ConnectAuthenticated(number);
    ASSERT_EQ(SKF(SKF_CreateApplication)(out->dev, S("APP"), S("12345678"), 5, S(kUserPin), 5, SECURE_USER_ACCOUNT,
                                         &out->app),
              SAR_OK);
    ULONG retry = 0;
    // The login comes before the container and its key pair, since key generation needs the user
    // right.
    ASSERT_EQ(SKF(SKF_VerifyPIN)(out->app, USER_TYPE, S(kUserPin), &retry), SAR_OK);
    ASSERT_EQ(SKF(SKF_CreateContainer)(out->app, S(container), &out->container), SAR_OK);
    // FALSE selects the encryption pair, whose public key serves as the token's static key in the
    // exchange.
    ASSERT_EQ(SKF(SKF_GenECCKeyPairExVexa)(out->container, FALSE, SGD_SM2_1, &out->enc), SAR_OK);
  }
  // The sponsor's first step on a token party.
  HANDLE StartSponsor(const TokenParty &p, const ExBytes &id, ECCPUBLICKEYBLOB *temp, ULONG alg = SGD_SM4_ECB) {
    // Starts as null so that the tests can tell from the handle that the call gave nothing.
    HANDLE h = nullptr;
    EXPECT_EQ(SKF(SKF_GenerateAgreementDataWithECC)(p.container, alg, temp, const_cast<BYTE *>(id.data()),
                                                    static_cast<ULONG>(id.size()), &h),
              SAR_OK);
    return h;
  }
  // The temporary key is a separate argument because it belongs to one agreement, while p.enc
  // stays the same for the token.
  static ExchangePublic Visible(const TokenParty &p, const ECCPUBLICKEYBLOB &temp, const ExBytes &id) {
    return {PointOf(p.enc), PointOf(temp), id};
  }

  // Exactly 16 bytes: one block for SM4 and AES, two for DES and 3DES, so every cipher tested here
  // can take it unpadded.
  const ExBytes block = IdOf("sixteen byte blk");
};

TEST_F(Agreement, TwoTokensDeriveTheSameKey) {
  TokenParty alice, bob;
  MakeParty("USBKEY  QRVL01", "769", "alice", &alice);
  MakeParty("USBKEY  QRVL02", "770", "bob", &bob);
  ExBytes alice_id = IdOf("alice@example"), bob_id = IdOf("1234567812345678");
  ECCPUBLICKEYBLOB alice_temp{}, bob_temp{};
  // The sponsor has to go first, because the responder's call below needs alice_temp as input.
  HANDLE agreement = StartSponsor(alice, alice_id, &alice_temp);
  ASSERT_NE(agreement, nullptr);
  HANDLE bob_key = nullptr, alice_key = nullptr;
  // The responder passes the sponsor's static and temporary public keys, receives its own
  // temporary key in bob_temp, and gives its own identity before the sponsor's. The session key is
  // ready on return.
  ASSERT_EQ(SKF(SKF_GenerateAgreementDataAndKeyWithECC)(
                bob.container, SGD_SM4_ECB, &alice.enc, &alice_temp, &bob_temp, bob_id.data(), ULONG(bob_id.size()),
                alice_id.data(), ULONG(alice_id.size()), &bob_key),
            SAR_OK);
  // Here only the peer's values are passed; the sponsor's own identity and temporary key were
  // fixed when the agreement was started.
  ASSERT_EQ(SKF(SKF_GenerateKeyWithECC)(agreement, &bob.enc, &bob_temp, bob_id.data(), ULONG(bob_id.size()),
                                        &alice_key),
            SAR_OK);
  ExBytes sealed = EncryptBlock(alice_key, block);
  BLOCKCIPHERPARAM param{};
  ASSERT_EQ(SKF(SKF_DecryptInit)(bob_key, param), SAR_OK);
  ExBytes opened(sealed.size());
  ULONG len = ULONG(opened.size());
  ASSERT_EQ(SKF(SKF_Decrypt)(bob_key, sealed.data(), ULONG(sealed.size()), opened.data(), &len), SAR_OK);
  EXPECT_EQ(opened, block);
  // Rules out a cipher that merely copies its input, which would pass the round trip above.
  EXPECT_NE(sealed, block);

  // The agreement stays open for another key until it is closed.
  HANDLE again = nullptr;
  ASSERT_EQ(SKF(SKF_GenerateKeyWithECC)(agreement, &bob.enc, &bob_temp, bob_id.data(), ULONG(bob_id.size()), &again),
            SAR_OK);
  // ECB is deterministic, so equal ciphertexts show that the same inputs gave the same key again.
  EXPECT_EQ(EncryptBlock(again, block), sealed);
  EXPECT_EQ(SKF(SKF_CloseHandle)(agreement), SAR_OK);
  // The refused call gets the live handle in again as its output, and the loop below still closes
  // that handle successfully, so a failure must leave it untouched.
  EXPECT_EQ(SKF(SKF_GenerateKeyWithECC)(agreement, &bob.enc, &bob_temp, bob_id.data(), ULONG(bob_id.size()), &again),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SKF_CloseHandle)(agreement), SAR_INVALIDPARAMERR);
  for (HANDLE h : {alice_key, bob_key, again}) EXPECT_EQ(SKF(SKF_CloseHandle)(h), SAR_OK);
}

TEST_F(Agreement, TheTestsResponderDerivesTheTokenSponsorsKey) {
  TokenParty alice;
  MakeParty("USBKEY  QRVL01", "769", "alice", &alice);
  ExBytes alice_id = IdOf("1234567812345678");
  SoftParty responder;
  responder.id = IdOf("bob");
  ECCPUBLICKEYBLOB alice_temp{};
  HANDLE agreement = StartSponsor(alice, alice_id, &alice_temp);
  ASSERT_NE(agreement, nullptr);
  // The flag false makes the software party the responder, and 16 bytes is the SM4 key length.
  ExBytes expected = ExchangeKey(responder.secret(), responder.visible(), Visible(alice, alice_temp, alice_id), false, 16);
  ASSERT_EQ(expected.size(), 16u);
  ExBytes reference = Sm4EcbEncrypt(expected, block.data(), block.size());

  // Supplies valid points that belong to another party, so the last two cases change the key
  // without being malformed input.
  SoftParty stranger;
  struct Case {
    const char *label;
    ECCPUBLICKEYBLOB pub, temp;
    ExBytes id;
    bool same;
  } cases[] = {
      {"the responder's keys and identity", responder.key.pub, responder.temp.pub, responder.id, true},
      {"another identity", responder.key.pub, responder.temp.pub, IdOf("bobby"), false},
      {"an empty identity", responder.key.pub, responder.temp.pub, ExBytes{}, false},
      {"another static public key", stranger.key.pub, responder.temp.pub, responder.id, false},
      {"another temporary public key", responder.key.pub, stranger.temp.pub, responder.id, false},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.label);
    HANDLE key = nullptr;
    // An empty vector may return a null data(), so the empty identity is passed as a real address
    // with length 0.
    BYTE none = 0;
    ASSERT_EQ(SKF(SKF_GenerateKeyWithECC)(agreement, &c.pub, &c.temp, c.id.empty() ? &none : c.id.data(),
                                          ULONG(c.id.size()), &key),
              SAR_OK);
    // One agreement serves all the cases in turn, so a derivation with wrong values must not
    // disturb it.
    EXPECT_EQ(EncryptBlock(key, block) == reference, c.same);
    EXPECT_EQ(SKF(SKF_CloseHandle)(key), SAR_OK);
  }
  EXPECT_EQ(SKF(SKF_CloseHandle)(agreement), SAR_OK);
}

TEST_F(Agreement, TheTestsSponsorDerivesTheTokenRespondersKey) {
  TokenParty bob;
  MakeParty("USBKEY  QRVL01", "769", "bob", &bob);
  ExBytes bob_id = IdOf("bob");
  SoftParty sponsor;
  sponsor.id = IdOf("1234567812345678");
  ECCPUBLICKEYBLOB bob_temp{};
  HANDLE key = nullptr;
  ASSERT_EQ(SKF(SKF_GenerateAgreementDataAndKeyWithECC)(bob.container, SGD_SM4_CBC, &sponsor.key.pub,
                                                        &sponsor.temp.pub, &bob_temp, bob_id.data(),
                                                        ULONG(bob_id.size()), sponsor.id.data(),
                                                        ULONG(sponsor.id.size()), &key),
            SAR_OK);
  EXPECT_EQ(bob_temp.BitLen, 256u);
  ExBytes expected = ExchangeKey(sponsor.secret(), sponsor.visible(), Visible(bob, bob_temp, bob_id), true, 16);
  ASSERT_EQ(expected.size(), 16u);
  BLOCKCIPHERPARAM param{};
  // CBC needs the IV length even though the IV bytes stay zero. A second block would be chained to
  // the first and no longer match ECB.
  param.IVLen = 16;
  ASSERT_EQ(SKF(SKF_EncryptInit)(key, param), SAR_OK);
  ExBytes out(16);
  ULONG len = 16;
  ASSERT_EQ(SKF(SKF_Encrypt)(key, const_cast<BYTE *>(block.data()), 16, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, Sm4EcbEncrypt(expected, block.data(), 16)) << "CBC with a zero IV on one block is ECB";
  EXPECT_EQ(SKF(SKF_CloseHandle)(key), SAR_OK);
}

// Every session-key cipher takes the first bytes of the key derivation that
// its key needs, on either side of the agreement: the token derives 32
// bytes, of which SM4 takes the 16 a 16-byte derivation gives and DES its 8.
TEST_F(Agreement, EveryCipherTakesTheFirstBytesOfTheDerivationThatItsKeyNeeds) {
  TokenParty token;
  MakeParty("USBKEY  QRVL01", "769", "alice", &token);
  SoftParty soft;
  soft.id = IdOf("bob");
  ExBytes token_id = IdOf("alice");
  struct Case {
    ULONG alg;
    size_t key_len;
  } cases[] = {{SGD_SM4_ECB, 16}, {SGD_DES_ECB, 8}, {SGD_3DES_ECB, 24}, {SGD_AES256_ECB, 32}};
  for (const Case &c : cases) {
    for (bool token_sponsors : {true, false}) {
      SCOPED_TRACE(std::to_string(c.alg) + (token_sponsors ? ", token sponsor" : ", token responder"));
      // Receives the token's temporary public key in either branch, so the software derivation
      // below does not depend on which side the token took.
      ECCPUBLICKEYBLOB temp{};
      HANDLE key = nullptr;
      if (token_sponsors) {
        // A sponsor fixes the cipher at this first step; SKF_GenerateKeyWithECC has no algorithm
        // argument.
        HANDLE agreement = StartSponsor(token, token_id, &temp, c.alg);
        ASSERT_EQ(SKF(SKF_GenerateKeyWithECC)(agreement, &soft.key.pub, &soft.temp.pub, soft.id.data(),
                                              ULONG(soft.id.size()), &key),
                  SAR_OK);
        EXPECT_EQ(SKF(SKF_CloseHandle)(agreement), SAR_OK);
      } else {
        ASSERT_EQ(SKF(SKF_GenerateAgreementDataAndKeyWithECC)(
                      token.container, c.alg, &soft.key.pub, &soft.temp.pub, &temp, token_id.data(),
                      ULONG(token_id.size()), soft.id.data(), ULONG(soft.id.size()), &key),
                  SAR_OK);
      }
      // The flag is the software party's role, hence the opposite of the token's.
      ExBytes derived = ExchangeKey(soft.secret(), soft.visible(), Visible(token, temp, token_id), !token_sponsors, 32);
      // For DES, for example, this keeps bytes 0 to 7 of the 32 derived.
      ExBytes expected(derived.begin(), derived.begin() + static_cast<std::ptrdiff_t>(c.key_len));
      if (c.key_len <= 16) {
        EXPECT_EQ(ExchangeKey(soft.secret(), soft.visible(), Visible(token, temp, token_id), !token_sponsors,
                              c.key_len),
                  expected)
            << "a shorter derivation is a prefix";
      }
      HANDLE reference = nullptr;
      // Loading the expected bytes as a plain session key lets the token's own cipher produce the
      // reference, so no software DES, 3DES or AES is needed here.
      ASSERT_EQ(SKF(SKF_SetSymmKey)(token.dev, expected.data(), c.alg, &reference), SAR_OK);
      EXPECT_EQ(EncryptBlock(key, block), EncryptBlock(reference, block));
      for (HANDLE h : {key, reference}) EXPECT_EQ(SKF(SKF_CloseHandle)(h), SAR_OK);
    }
  }
}

TEST_F(Agreement, AnUnknownAlgorithmIsRefusedAndTheAgreementStays) {
  TokenParty alice;
  MakeParty("USBKEY  QRVL01", "769", "alice", &alice);
  SoftParty responder;
  responder.id = IdOf("bob");
  ECCPUBLICKEYBLOB temp{};
  ExBytes id = IdOf("alice");
  // Starting with the unknown identifier 0x404 succeeds, as StartSponsor expects SAR_OK; the
  // refusal comes only when the key is derived.
  HANDLE agreement = StartSponsor(alice, id, &temp, 0x404);
  HANDLE key = nullptr;
  EXPECT_EQ(SKF(SKF_GenerateKeyWithECC)(agreement, &responder.key.pub, &responder.temp.pub, responder.id.data(),
                                        ULONG(responder.id.size()), &key),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(SKF(SKF_CloseHandle)(agreement), SAR_OK) << "the agreement stayed registered";
}

}  // namespace
}  // namespace skf::itest
