// SM2 key agreement against the scripted fake token: the two raw commands
// byte for byte, the temporary public key read from its answer (and short
// or refused answers refused), the sixteen arguments of the derivation in
// both roles, the keys the derivation may and may not open, and the
// agreement registry with its close through SKF_CloseHandle.
#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asym/ecc_agreement.h"
#include "sessions/keys.h"
#include "support/failing_allocation.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using Bytes = std::vector<uint8_t>;

// The only byte of this number that Releases looks for is the low one, 05; the high byte 01
// appears nowhere in the release command it matches.
constexpr uint32_t kNumber = 0x0105;
constexpr uint32_t kPublicId = 0x9114;  // container index 1: 0x9100 + 16 + 4
constexpr uint32_t kPrivateId = 0x9115;

// Drives the SKF calls against a fake token whose three handlers record what they are given and
// answer from members, so a test changes answer, sw or derived and then reads back commands,
// derivation or ids.
class AgreementTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The tests check that the registries are empty, so entries left by an earlier test must go
    // first.
    AgreementRegistry().Clear();
    KeyRegistry().Clear();
    PutContainer(1, 0, "c");
    container = Open("c");
    answer = Bytes(103);
    sw = 0x9000;
    commands.clear();
    room.clear();
    temp = ECCPUBLICKEYBLOB{};
    // Each byte equals its own offset, so a slice taken from the wrong place in the answer shows
    // at once: the public point must start with 04 and the value after it with 47 hexadecimal.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
    derived = Bytes(16, 0x6B);
    // Answers the raw commands. Only B0 gets data and a status word; any other instruction, such
    // as the release 64, succeeds with its output length and status word left untouched.
    fake.Transmit = [this](uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *out, uint32_t *out_len,
                           uint32_t *out_sw) {
      commands.emplace_back(cmd, cmd + len);
      // On entry the length is the caller's buffer size; it has to be noted before the answer's
      // length overwrites it.
      room.push_back(*out_len);
      if (cmd[1] != 0xB0) return TK_OK;
      std::memcpy(out, answer.data(), answer.size());
      *out_len = static_cast<uint32_t>(answer.size());
      *out_sw = sw;
      return TK_OK;
    };
    fake.SM2KeyAgreementInit = [this](uint32_t, const uint8_t *pub, uint32_t pub_len, const uint8_t *value,
                                      uint32_t value_len, uint32_t *number) {
      init_pub.assign(pub, pub + pub_len);
      init_value.assign(value, value + value_len);
      *number = kNumber;
      return TK_OK;
    };
    // Stands in for the derivation. The scalar arguments go into one vector with the role last, so
    // a test can read the role with back(), and the key length is recorded as the room offered,
    // before it becomes the length returned.
    fake.SM2GenAgreementKey = [this](uint32_t, uint32_t number, uint32_t pub_id, uint32_t pri_id, uint32_t flags,
                                     const uint8_t *peer_pub, uint32_t peer_pub_len, const uint8_t *peer_tmp,
                                     uint32_t peer_tmp_len, const uint8_t *own_id, uint32_t own_id_len,
                                     const uint8_t *peer_id, uint32_t peer_id_len, uint8_t *key, uint32_t *key_len,
                                     uint32_t role) {
      derivation = {number, pub_id, pri_id, flags, peer_pub_len, peer_tmp_len, *key_len, role};
      peer_keys.assign(peer_pub, peer_pub + peer_pub_len);
      peer_keys.insert(peer_keys.end(), peer_tmp, peer_tmp + peer_tmp_len);
      ids = {Bytes(own_id, own_id + own_id_len), Bytes(peer_id, peer_id + peer_id_len)};
      // Nothing checks the room here, so a test's derived bytes must fit the 64 the caller offers;
      // the longest case uses 33.
      std::memcpy(key, derived.data(), derived.size());
      *key_len = static_cast<uint32_t>(derived.size());
      return TK_OK;
    };
    for (ECCPUBLICKEYBLOB *b : {&peer_pub, &peer_tmp}) b->BitLen = 256;
    for (size_t i = 0; i < 32; ++i) {
      // The blob's coordinate fields have 64 bytes and a 256-bit value sits in the last 32. The
      // four starting values give ranges that do not overlap, so swapped coordinates or swapped
      // keys cannot compare equal.
      peer_pub.XCoordinate[32 + i] = static_cast<uint8_t>(0xA0 + i);
      peer_pub.YCoordinate[32 + i] = static_cast<uint8_t>(0xC0 + i);
      peer_tmp.XCoordinate[32 + i] = static_cast<uint8_t>(0x20 + i);
      peer_tmp.YCoordinate[32 + i] = static_cast<uint8_t>(0x40 + i);
    }
  }
  void TearDown() override {
    AgreementRegistry().Clear();
    KeyRegistry().Clear();
    StoreTest::TearDown();
  }

  // own_id holds three bytes, so a longer length is only for calls expected to be refused.
  ULONG Sponsor(ULONG alg, HANDLE *agreement, ULONG id_len = 3) {
    return SKF_GenerateAgreementDataWithECC(container, alg, &temp, own_id, id_len, agreement);
  }
  ULONG Respond(ULONG alg, HANDLE *key) {
    return SKF_GenerateAgreementDataAndKeyWithECC(container, alg, &peer_pub, &peer_tmp, &temp, own_id, 3, peer_id, 2,
                                                  key);
  }
  ULONG Complete(HANDLE agreement, HANDLE *key) {
    return SKF_GenerateKeyWithECC(agreement, &peer_pub, &peer_tmp, peer_id, 2, key);
  }
  // Counts the releases since commands was last cleared, so tests that loop clear it at the start
  // of each round.
  size_t Releases() const {
    size_t n = 0;
    for (const Bytes &c : commands) n += c == Bytes{0x80, 0x64, 0x04, 0x05, 0x00};
    return n;
  }

  HCONTAINER container = nullptr;
  Bytes answer;
  uint32_t sw = 0;
  std::vector<Bytes> commands;
  std::vector<uint32_t> room;
  Bytes init_pub, init_value, derived, peer_keys;
  std::vector<uint32_t> derivation;
  std::vector<Bytes> ids;
  ECCPUBLICKEYBLOB temp{}, peer_pub{}, peer_tmp{};
  BYTE own_id[3] = {'o', 'w', 'n'};
  BYTE peer_id[2] = {'p', 'r'};
};

TEST_F(AgreementTest, SponsorReadsTheTemporaryKeyFromTheAnswerAndKeepsTheAgreement) {
  // The fill shows which bytes the call writes: the upper 32 of each coordinate must change and
  // the lower 32 must still be EE.
  std::memset(&temp, 0xEE, sizeof temp);
  HANDLE agreement = nullptr;
  ASSERT_EQ(Sponsor(SGD_SM4_ECB, &agreement), SAR_OK);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], (Bytes{0x80, 0xB0, 0x00, 0x01, 0x00}));
  EXPECT_EQ(room[0], 512u);
  // The ranges are half open: the 64 bytes at offsets 4 to 67 are the point X then Y, and the 32
  // bytes at 71 to 102 are the value handed to the set-up. Offsets 68 to 70 go to neither, and 103
  // is the shortest length accepted here.
  EXPECT_EQ(init_pub, Bytes(answer.begin() + 4, answer.begin() + 68));
  EXPECT_EQ(init_value, Bytes(answer.begin() + 71, answer.begin() + 103));
  EXPECT_EQ(temp.BitLen, 256u);
  EXPECT_EQ(Bytes(temp.XCoordinate, temp.XCoordinate + 32), Bytes(32, 0xEE)) << "bytes before the value stay";
  EXPECT_EQ(Bytes(temp.XCoordinate + 32, temp.XCoordinate + 64), Bytes(answer.begin() + 4, answer.begin() + 36));
  EXPECT_EQ(Bytes(temp.YCoordinate, temp.YCoordinate + 32), Bytes(32, 0xEE));
  EXPECT_EQ(Bytes(temp.YCoordinate + 32, temp.YCoordinate + 64), Bytes(answer.begin() + 36, answer.begin() + 68));
  AgreementEntry e;
  ASSERT_EQ(AgreementEntryRead(agreement, &e), SAR_OK);
  EXPECT_EQ(e.number, kNumber);
  EXPECT_EQ(e.public_id, kPublicId);
  EXPECT_EQ(e.private_id, kPrivateId);
  EXPECT_EQ(e.device, device);
  EXPECT_EQ(Bytes(e.id, e.id + e.id_len), Bytes(own_id, own_id + 3));

  // Two derivations on one agreement, then the close releases it once.
  for (int round = 0; round < 2; ++round) {
    HANDLE key = nullptr;
    ASSERT_EQ(Complete(agreement, &key), SAR_OK);
    // The last four entries are the two public key lengths, 64 each, the room for the key, 64, and
    // role 0 for the sponsor.
    EXPECT_EQ(derivation, (std::vector<uint32_t>{kNumber, kPublicId, kPrivateId, 0xFF10, 64, 64, 64, 0}));
    // Each peer key travels as 64 bytes, X then Y without the leading halves of the fields; the
    // lasting key comes before the temporary one.
    Bytes expected_keys(peer_pub.XCoordinate + 32, peer_pub.XCoordinate + 64);
    expected_keys.insert(expected_keys.end(), peer_pub.YCoordinate + 32, peer_pub.YCoordinate + 64);
    expected_keys.insert(expected_keys.end(), peer_tmp.XCoordinate + 32, peer_tmp.XCoordinate + 64);
    expected_keys.insert(expected_keys.end(), peer_tmp.YCoordinate + 32, peer_tmp.YCoordinate + 64);
    EXPECT_EQ(peer_keys, expected_keys);
    EXPECT_EQ(ids, (std::vector<Bytes>{Bytes(own_id, own_id + 3), Bytes(peer_id, peer_id + 2)}));
    auto k = KeyRegistry().Find(key);
    ASSERT_TRUE(k);
    EXPECT_EQ(Bytes(k->key, k->key + k->key_len), derived);
    EXPECT_EQ(k->code, kSymSm4);
    EXPECT_EQ(k->device, device);
  }
  // Deriving a key leaves the agreement open, which is why a second round on the same handle
  // works.
  EXPECT_EQ(Releases(), 0u);
  EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
  EXPECT_EQ(Releases(), 1u);
  EXPECT_EQ(room.back(), 32u);
  HANDLE key = nullptr;
  // After the close the handle is unknown, so neither a derivation nor a second close accepts it.
  EXPECT_EQ(Complete(agreement, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CloseHandle(agreement), SAR_INVALIDPARAMERR);
}

TEST_F(AgreementTest, ResponderDerivesAsRoleOneAndReleasesItsAgreementWhateverTheOutcome) {
  for (uint32_t status : {TK_OK, TK_FAIL}) {
    SCOPED_TRACE(status);
    commands.clear();
    // The success round must come first: the failing round drops the handler for good, and the
    // fake then answers that one call with default_status. The other two handlers stay, so the
    // agreement is set up before the derivation fails.
    fake.SM2GenAgreementKey = status == TK_OK ? fake.SM2GenAgreementKey : nullptr;
    fake.default_status = status;
    HANDLE key = nullptr;
    ULONG rv = Respond(SGD_SM4_CBC, &key);
    fake.default_status = TK_OK;
    if (status == TK_OK) {
      ASSERT_EQ(rv, SAR_OK);
      EXPECT_EQ(derivation.back(), 1u);
      EXPECT_EQ(ids, (std::vector<Bytes>{Bytes(own_id, own_id + 3), Bytes(peer_id, peer_id + 2)}));
      EXPECT_NE(key, nullptr);
    } else {
      EXPECT_EQ(rv, SAR_FAIL);
      EXPECT_EQ(key, nullptr);
    }
    EXPECT_EQ(temp.BitLen, 256u);
    EXPECT_EQ(Releases(), 1u);
    EXPECT_TRUE(AgreementRegistry().Empty());
  }
}

TEST_F(AgreementTest, RefusedArgumentsAndAnswers) {
  struct Case {
    const char *label;
    std::function<void()> arrange;
    ULONG expected;
    size_t init_calls;  // whether the token's agreement was set up
  } cases[] = {
      {"status word other than 9000", [this] { sw = 0x6A88; }, SAR_FAIL, 0},
      {"answer of 102 bytes", [this] { answer.resize(102); }, SAR_FAIL, 0},
      {"empty answer", [this] { answer.clear(); }, SAR_FAIL, 0},
      {"refused command", [this] { fake.Transmit = nullptr, fake.default_status = TK_DEVICE_REMOVED; },
       SAR_DEVICE_REMOVED, 0},
      {"refused set-up", [this] { fake.SM2KeyAgreementInit = nullptr, fake.default_status = TK_NO_MEMORY; },
       SAR_MEMORYERR, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    c.arrange();
    HANDLE agreement = nullptr;
    EXPECT_EQ(Sponsor(SGD_SM4_ECB, &agreement), c.expected);
    EXPECT_EQ(agreement, nullptr);
    // This holds for the refused set-up too, where the answer itself was good: the caller's blob
    // is filled only once the token has accepted the agreement.
    EXPECT_EQ(temp.BitLen, 0u) << "nothing is written";
    EXPECT_EQ(fake.CountOf("SM2KeyAgreementInit"), c.init_calls);
    EXPECT_TRUE(AgreementRegistry().Empty());
  }
  Reset();
  // Restarts the count so that the zero below covers just the two refused calls.
  fake.ClearCalls();
  HANDLE h = nullptr;
  EXPECT_EQ(Sponsor(SGD_SM4_ECB, &h, 33), SAR_INVALIDPARAMERR);
  // A null identity is refused even with length 0, while a valid pointer with length 0 is accepted
  // below.
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, nullptr, 0, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(fake.calls.size(), 0u);
  ASSERT_EQ(Sponsor(SGD_SM4_ECB, &h, 0), SAR_OK) << "an empty identity is allowed";
  peer_tmp.BitLen = 512;
  HANDLE key = nullptr;
  EXPECT_EQ(Complete(h, &key), SAR_INVALIDPARAMERR);
  // Restored so that the identity length is the only thing wrong in the next two calls.
  peer_tmp.BitLen = 256;
  EXPECT_EQ(SKF_GenerateKeyWithECC(h, &peer_pub, &peer_tmp, peer_id, 33, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &peer_pub, &peer_tmp, &temp, own_id, 3,
                                                   peer_id, 33, &key),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(fake.CountOf("SM2GenAgreementKey"), 0u);
  EXPECT_EQ(key, nullptr);
}

// 1, 2, .., n: bytes whose prefixes differ from each other.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

// A single derived byte is taken as a token key index, for SM1 only. Otherwise the derivation
// needs at least the algorithm's key size and at most 32 bytes, and the key is its prefix: 32
// bytes give DES the first 8, but 33 fail even for SM4, which needs 16.
TEST_F(AgreementTest, TheDerivedKeyOpensOnlyWhenItIsAKeyOfTheAlgorithm) {
  struct Case {
    const char *label;
    ULONG alg;
    Bytes derived;
    ULONG expected;
    size_t takes;  // the first bytes of the derivation that the key holds
  } cases[] = {
      {"16 bytes for SM4", SGD_SM4_ECB, Bytes(16, 1), SAR_OK, 16},
      {"32 bytes for SM4: the first 16", SGD_SM4_ECB, Counting(32), SAR_OK, 16},
      {"32 bytes for DES: the first 8", SGD_DES_CBC, Counting(32), SAR_OK, 8},
      {"32 bytes for triple DES: the first 24", SGD_3DES_ECB, Counting(32), SAR_OK, 24},
      {"32 bytes for AES-256", SGD_AES256_CBC, Counting(32), SAR_OK, 32},
      {"16 bytes for triple DES are too few", SGD_3DES_ECB, Bytes(16, 3), SAR_FAIL, 0},
      {"16 bytes for AES-256 are too few", SGD_AES256_ECB, Bytes(16, 3), SAR_FAIL, 0},
      {"33 bytes do not fit a session key", SGD_SM4_ECB, Bytes(33, 4), SAR_FAIL, 0},
      {"no bytes", SGD_SM4_ECB, Bytes(), SAR_FAIL, 0},
      {"a token key index for SM1", SGD_SM1_ECB, Bytes{0x2A}, SAR_OK, 0},
      {"a token key index for a host algorithm", SGD_SM4_ECB, Bytes{0x2A}, SAR_FAIL, 0},
      {"an unknown algorithm", 0x404, Bytes(16, 5), SAR_INVALIDPARAMERR, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    derived = c.derived;
    HANDLE agreement = nullptr, key = nullptr;
    ASSERT_EQ(Sponsor(c.alg, &agreement), SAR_OK) << "the algorithm is checked only when a key is derived";
    // Calls add up over the cases, so the index case compares with this earlier count to show that
    // no key was imported.
    size_t keys_before = fake.CountOf("ImportPlainSymKey");
    EXPECT_EQ(Complete(agreement, &key), c.expected);
    if (c.expected != SAR_OK) {
      EXPECT_EQ(key, nullptr);
      EXPECT_TRUE(KeyRegistry().Empty());
      AgreementEntry e;
      EXPECT_EQ(AgreementEntryRead(agreement, &e), SAR_OK) << "the agreement stays open";
    } else if (c.derived.size() == 1) {
      auto k = KeyRegistry().Find(key);
      ASSERT_TRUE(k);
      EXPECT_EQ(k->key_index, 0x2Au);
      EXPECT_EQ(k->key_len, 0u);
      EXPECT_EQ(k->device, nullptr) << "a key the token keeps takes no API lock";
      EXPECT_EQ(fake.CountOf("ImportPlainSymKey"), keys_before);
    } else {
      auto k = KeyRegistry().Find(key);
      ASSERT_TRUE(k);
      EXPECT_EQ(k->key_len, c.takes);
      EXPECT_EQ(Bytes(k->key, k->key + k->key_len), Bytes(c.derived.begin(), c.derived.begin() + c.takes));
    }
    EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
    // A later failing case expects an empty key registry, so the key opened here must not remain.
    KeyRegistry().Clear();
  }
}

// Memory running out at any one allocation of either container function:
// an agreement set up on the token is either registered or released, the
// responder keeps none, and a failed call opens no key.
TEST_F(AgreementTest, RunningOutOfMemoryLeavesNoAgreementUnreleased) {
  for (bool responder : {false, true}) {
    bool fired = true;
    // Fails the first allocation, then the second, and so on, until a pass in which no failure
    // fires; that pass ran the whole call and ends the loop.
    for (size_t skip = 0; fired; ++skip) {
      SCOPED_TRACE(std::string(responder ? "responder" : "sponsor") + ", allocation " + std::to_string(skip));
      AgreementRegistry().Clear();
      KeyRegistry().Clear();
      commands.clear();
      fake.ClearCalls();
      HANDLE handle = nullptr;
      // Armed right before the call and disarmed right after it, so the trace text and the checks
      // can allocate freely.
      test::FailAllocationAfter(skip);
      ULONG rv = responder ? Respond(SGD_SM4_ECB, &handle) : Sponsor(SGD_SM4_ECB, &handle);
      fired = test::DisarmAllocationFailure();
      if (!fired) {
        EXPECT_EQ(rv, SAR_OK);
      }
      // A failure that fired may still end in SAR_OK, so the error checks depend on the returned
      // status and not on fired.
      if (rv != SAR_OK) {
        EXPECT_EQ(rv, SAR_MEMORYERR);
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(KeyRegistry().Empty());
      }
      const bool kept = !AgreementRegistry().Empty();
      EXPECT_EQ(kept, !responder && rv == SAR_OK);
      // Set-ups must equal releases plus agreements kept. A sponsor that succeeds gives 1 = 0 + 1,
      // a responder 1 = 1 + 0, and a failure before the set-up 0 = 0 + 0.
      EXPECT_EQ(fake.CountOf("SM2KeyAgreementInit"), Releases() + (kept ? 1 : 0));
    }
  }
}

TEST_F(AgreementTest, RemovingFromAnEmptyRegistryFailsAndAStrangerIsNotAnAgreement) {
  int stranger = 0;
  // The same unknown handle gives SAR_FAIL while the registry is empty and SAR_INVALIDPARAMERR
  // once it holds some other agreement.
  EXPECT_EQ(AgreementEntryRemove(&stranger), SAR_FAIL);
  HANDLE agreement = nullptr;
  ASSERT_EQ(Sponsor(SGD_SM4_ECB, &agreement), SAR_OK);
  EXPECT_EQ(AgreementEntryRemove(&stranger), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CloseHandle(&stranger), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Releases(), 0u);
  // Removing the entry sends the release to the token by itself, without going through
  // SKF_CloseHandle.
  EXPECT_EQ(AgreementEntryRemove(agreement), SAR_OK);
  EXPECT_EQ(Releases(), 1u);
}

}  // namespace
}  // namespace skf
