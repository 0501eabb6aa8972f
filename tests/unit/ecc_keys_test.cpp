// SM2 key pairs in containers and the container key operations against the
// scripted fake token: the files and records that generation and imports
// leave, the refusals that come before anything is written, the clean-up
// after a token failure part way, and the conversions of signatures and
// ciphertexts between the token and the blobs.
#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/sm2_key_calls.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using test::ProgressObserver;

// The container record of these tests lives in this directory slot, so the helpers that read key
// ids, the key type and raw record bytes use it too.
constexpr size_t kRecordSlot = 0;

// Each test starts logged in, with a container "c" whose record names no keys. The table tests
// call Reset at the start of a row, because they compare whole sets of files and key ids and a row
// must not see what the one before it left.
class EccKeysTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    keys = test::FakeSm2Keys{};
    // The installed fakes read this object when they are called: tests change x_len or signature
    // after SetUp and expect the new values in the answer.
    keys.Install(fake, files, current);
    // The record has to be in the directory before Open can find the container by its name.
    PutContainer(0, kRecordSlot, "c");
    container = Open("c");
    LogIn();
  }
  // Reads byte 78 of the stored record, where the key type lies in a container record, and so
  // checks what was written without going through the record parser.
  uint8_t KeyType() { return Dir()[DirectorySlotOffset(kRecordSlot) + 78]; }
  // Lists the six ids in slot order: signature public, private and certificate, then encryption
  // public, private and certificate. An id of 0 means that the record names no such key.
  std::vector<uint16_t> KeyIds() {
    std::vector<uint16_t> ids;
    for (uint32_t n = 1; n <= 6; ++n) ids.push_back(KeyId(kRecordSlot, static_cast<KeySlot>(n)));
    return ids;
  }
  // A record naming an old signature pair whose files exist.
  void PutOldSignaturePair() {
    AddFile(0x9101, std::vector<uint8_t>(256, 0xA1));
    AddFile(0x9102, std::vector<uint8_t>(256, 0xA2));
    PutKeyId(kRecordSlot, KeySlot::kSignPublic, 0x9101);
    PutKeyId(kRecordSlot, KeySlot::kSignPrivate, 0x9102);
  }
  // An envelope of 16 bytes of C2, with the given changes.
  std::vector<uint8_t> Envelope(uint32_t alg = SGD_SM4_ECB, uint32_t bits = 256, uint32_t cipher_len = 16) {
    // The envelope ends in the variable-length Cipher array, so the size is counted up to that
    // array, plus 512 bytes of room whatever cipher_len says.
    std::vector<uint8_t> bytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) + 512);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(bytes.data());
    env->ulSymmAlgID = alg;
    env->ulBits = bits;
    // Every byte differs from its neighbours and X differs from Y, so a test can tell which half
    // of a 64-byte field was used. The significant 32 bytes start at index 32: X there is 0x20, Y
    // is 0xA0.
    for (size_t i = 0; i < 64; ++i) {
      env->ECCCipherBlob.XCoordinate[i] = static_cast<uint8_t>(i);
      env->ECCCipherBlob.YCoordinate[i] = static_cast<uint8_t>(0x80 + i);
    }
    std::memset(env->ECCCipherBlob.HASH, 0xC3, 32);
    env->ECCCipherBlob.CipherLen = cipher_len;
    // The fill is capped at the room in the buffer, while CipherLen keeps the value asked for.
    std::memset(env->ECCCipherBlob.Cipher, 0xC2, std::min<uint32_t>(cipher_len, 512));
    // The wrapped private key is right-aligned like the coordinates: 32 zero bytes, then 32 bytes
    // of key.
    std::memset(env->cbEncryptedPriKey + 32, 0xE2, 32);
    std::memcpy(env->PubKey.XCoordinate + 32, keys.x.data(), 32);
    std::memcpy(env->PubKey.YCoordinate + 32, keys.y.data(), 32);
    return bytes;
  }
  ENVELOPEDKEYBLOB *Env(std::vector<uint8_t> &bytes) { return reinterpret_cast<ENVELOPEDKEYBLOB *>(bytes.data()); }
  // Counts the token calls that change files. The count runs from the last ClearCalls, so a test
  // clears the calls after its own preparation.
  size_t Writes() { return fake.CountOf("CreateFile") + fake.CountOf("DeleteFile") + fake.CountOf("WriteFile"); }

  test::FakeSm2Keys keys;
  HCONTAINER container = nullptr;
};

// The algorithm id 0x12345 is an arbitrary number: generation succeeds with it and makes the same
// SM2 pair.
TEST_F(EccKeysTest, GenerationCreatesTheKeyFilesAndRecordsThePair) {
  ProgressObserver observer;
  ASSERT_TRUE(observer.bound());
  keys.x_len = 31;  // a short coordinate is right-aligned
  ECCPUBLICKEYBLOB blob;
  // Filled with 0xEE so that a byte the call leaves unwritten shows up in the checks for zero
  // padding.
  std::memset(&blob, 0xEE, sizeof blob);
  ASSERT_EQ(SKF_GenECCKeyPair(container, 0x12345, &blob), SAR_OK);
  EXPECT_EQ(blob.BitLen, 256u);
  // A 31-byte coordinate in a 64-byte field leaves 64 - 31 = 33 leading zeros. The token hands
  // over x from its second byte on, hence the + 1 in the next comparison.
  EXPECT_EQ(std::vector<uint8_t>(blob.XCoordinate, blob.XCoordinate + 33), std::vector<uint8_t>(33, 0));
  EXPECT_EQ(0, std::memcmp(blob.XCoordinate + 33, keys.x.data() + 1, 31));
  EXPECT_EQ(0, std::memcmp(blob.YCoordinate + 32, keys.y.data(), 32));
  // The two files differ in kind, size and read right: reading the private key file takes the user
  // right, while the public one is created with a read right of 0.
  struct Row {
    uint32_t id, kind, size, read;
  } rows[] = {{0x9101, TK_FILE_KIND_SM2_PUBLIC, 0x200, 0}, {0x9102, TK_FILE_KIND_SM2_PRIVATE, 0x3E8, kUserRight}};
  for (const Row &r : rows) {
    ASSERT_TRUE(files.count(r.id)) << std::hex << r.id;
    const TokenFileCreationRecord &c = files[r.id].creation;
    EXPECT_EQ(c.kind, r.kind);
    EXPECT_EQ(c.size, r.size);
    EXPECT_EQ(c.read_right, r.read);
    EXPECT_EQ(c.write_right, kUserRight);
    EXPECT_EQ(c.third_right, kUserRight);
  }
  EXPECT_EQ(KeyIds(), (std::vector<uint16_t>{0x9101, 0x9102, 0, 0, 0, 0}));
  // Ids are stored low byte first, so 0x9101 is 01 91 at bytes 66 and 67.
  EXPECT_EQ(Slot(kRecordSlot)[66], 0x01);
  EXPECT_EQ(Slot(kRecordSlot)[67], 0x91);
  EXPECT_EQ(KeyType(), kKeyTypeSm2);
  // The third value of a progress message carries the phase: 0x10000 opens a generation and
  // 0x20000 closes it.
  EXPECT_EQ(observer.Next()[2], 0x10000u);
  EXPECT_EQ(observer.Next()[2], 0x20000u);
}

// Only a flag of exactly 1 selects the signature pair. The value 2 is there because a plain test
// for non-zero would send it to the wrong pair.
TEST_F(EccKeysTest, SignFlagChoosesOnePairForTheFilesAndTheRecord) {
  struct Case {
    const char *label;
    BOOL flag;
    std::vector<uint16_t> ids;
  } cases[] = {
      {"1: signature", 1, {0x9101, 0x9102, 0, 0, 0, 0}},
      {"0: encryption", 0, {0, 0, 0, 0x9104, 0x9105, 0}},
      {"2: encryption", 2, {0, 0, 0, 0x9104, 0x9105, 0}},
  };
  for (const Case &c : cases) {
    for (bool clear_import : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (clear_import ? ", clear import" : ", generation"));
      Reset();
      ProgressObserver observer;
      ECCPUBLICKEYBLOB pub{};
      ULONG rv = SAR_OK;
      if (clear_import) {
        // A key pair the module's own engine accepts: d = 1, the public key G.
        ECCPRIVATEKEYBLOB pri{};
        pri.BitLen = 256;
        // The field is 64 bytes and big-endian, so d = 1 is a 1 in its last byte.
        pri.PrivateKey[63] = 1;
        pub.BitLen = 256;
        const char *gx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
        const char *gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
        // Two hex digits make one byte: for i = 0 the digits "32" become 0x32 at XCoordinate[32],
        // the first byte of the right-aligned half.
        for (size_t i = 0; i < 32; ++i) {
          pub.XCoordinate[32 + i] = static_cast<uint8_t>(std::stoi(std::string(gx + 2 * i, 2), nullptr, 16));
          pub.YCoordinate[32 + i] = static_cast<uint8_t>(std::stoi(std::string(gy + 2 * i, 2), nullptr, 16));
        }
        rv = SKF_ImportExtECCKeyPair(container, c.flag, &pub, &pri);
      } else {
        rv = SKF_GenECCKeyPairExVexa(container, c.flag, 0, &pub);
      }
      ASSERT_EQ(rv, SAR_OK);
      std::vector<uint16_t> ids = KeyIds();
      EXPECT_EQ(ids, c.ids);
      for (uint16_t id : ids) {
        if (id != 0) {
          EXPECT_TRUE(files.count(id)) << std::hex << id;
        }
      }
      // A non-zero first id means the signature pair was made, so the encryption public key file
      // 0x9104 must be absent; otherwise 0x9101 must be.
      EXPECT_EQ(files.count(c.ids[0] ? 0x9104 : 0x9101), 0u) << "the other pair's files are not made";
      EXPECT_TRUE(observer.Drain().empty()) << "the extension and the clear import post no progress";
    }
  }
}

// Each row starts from a container that already has a signature pair. A refusal has to leave that
// pair in the record and in the files, so the arguments must be judged before the old pair is
// removed.
TEST_F(EccKeysTest, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    const char *label;
    std::function<void()> arrange;
    std::function<ULONG()> call;
    ULONG expected;
  } cases[] = {
      {"generation logged out", [this] { rights_held = 0; },
       [this] {
         ECCPUBLICKEYBLOB b{};
         return SKF_GenECCKeyPair(container, 0, &b);
       },
       SAR_USER_NOT_LOGGED_IN},
      {"envelope with CipherLen 0", [] {},
       [this] {
         auto e = Envelope(SGD_SM4_ECB, 256, 0);
         return SKF_ImportECCKeyPair(container, Env(e));
       },
       SAR_INVALIDPARAMERR},
      {"envelope of an algorithm it may not name", [] {},
       [this] {
         auto e = Envelope(0x1001);
         return SKF_ImportECCKeyPair(container, Env(e));
       },
       SAR_INVALIDPARAMERR},
      {"envelope coordinates longer than their fields", [] {},
       [this] {
         // 8 * 65 bits is 65 bytes, one more than a 64-byte coordinate field holds.
         auto e = Envelope(SGD_SM4_ECB, 8 * 65, 16);
         return SKF_ImportECCKeyPair(container, Env(e));
       },
       SAR_INVALIDPARAMERR},
      {"envelope string over 512 bytes", [] {},
       [this] {
         // The string is 1 + 32 + 32 + CipherLen + 32 bytes, that is CipherLen + 97. Here
         // CipherLen is 416, which gives 513, one over the limit; the case after the loop uses 415
         // and gives exactly 512.
         auto e = Envelope(SGD_SM4_ECB, 256, 512 - 97 + 1);
         return SKF_ImportECCKeyPair(container, Env(e));
       },
       SAR_INVALIDPARAMERR},
      {"clear pair whose halves differ", [] {},
       [this] {
         ECCPUBLICKEYBLOB pub{};
         ECCPRIVATEKEYBLOB pri{};
         pub.BitLen = pri.BitLen = 256;
         // d = 2 is a valid private key, but the public half comes from the fake's pair and does
         // not belong to it.
         pri.PrivateKey[63] = 2;
         std::memcpy(pub.XCoordinate + 32, keys.x.data(), 32);
         std::memcpy(pub.YCoordinate + 32, keys.y.data(), 32);
         return SKF_ImportExtECCKeyPair(container, TRUE, &pub, &pri);
       },
       SAR_FAIL},
      {"clear private key out of range", [] {},
       [this] {
         ECCPUBLICKEYBLOB pub{};
         ECCPRIVATEKEYBLOB pri{};
         // The private key stays all zero, and d = 0 is below the smallest valid key, 1.
         pub.BitLen = pri.BitLen = 256;
         return SKF_ImportExtECCKeyPair(container, TRUE, &pub, &pri);
       },
       SAR_FAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    PutOldSignaturePair();
    c.arrange();
    auto before = files;
    // Cleared last, so that Writes counts only what the tested call does.
    fake.ClearCalls();
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(files.size(), before.size());
    EXPECT_EQ(KeyIds(), (std::vector<uint16_t>{0x9101, 0x9102, 0, 0, 0, 0}));
  }
  // The largest envelope that fits the working buffer is taken.
  Reset();
  auto e = Envelope(SGD_SM4_ECB, 256, 512 - 97);
  EXPECT_EQ(SKF_ImportECCKeyPair(container, Env(e)), SAR_OK);
}

// By the time one of these steps fails the old pair is gone, so the record must not go on naming
// it, nor name a new pair whose files are deleted again.
TEST_F(EccKeysTest, TokenFailurePartWayDeletesTheNewFilesAndNamesNoPair) {
  const char *steps[] = {"CreateFile", "GenSM2KeyPair", "SelectFile", "ReadSM2PubKey"};
  for (const char *step : steps) {
    // Only CreateFile is failed at both positions. At 1 the public key file already exists when
    // the private one is refused, and the clean-up has to delete it. The other steps skip the
    // second pass.
    for (int nth : {0, 1}) {
      SCOPED_TRACE(std::string(step) + " #" + std::to_string(nth));
      Reset();
      PutOldSignaturePair();
      ProgressObserver observer;
      int seen = 0;
      std::string failing = step;
      // The named call fails the nth time it comes after the record was read.
      auto original_create = fake.CreateFile;
      auto original_select = fake.SelectFile;
      if (failing == "CreateFile") {
        fake.CreateFile = [&, original_create](uint32_t dev, const TokenFileCreationRecord *r) {
          return seen++ == nth ? TK_NO_ROOM : original_create(dev, r);
        };
      } else if (failing == "SelectFile") {
        fake.SelectFile = [&, original_select](uint32_t dev, uint32_t kind, uint32_t id) {
          // The id is tested first, so selections of other files, such as those for the directory,
          // neither fail nor advance the count.
          return id == 0x9101 && seen++ == nth ? TK_FILE_NOT_FOUND : original_select(dev, kind, id);
        };
        if (nth == 1) continue;
      } else if (failing == "GenSM2KeyPair") {
        if (nth == 1) continue;
        fake.GenSM2KeyPair = [](uint32_t, uint32_t, uint32_t, uint32_t) { return TK_FAIL; };
      } else {
        if (nth == 1) continue;
        fake.ReadSM2PubKey = [](uint32_t, uint8_t *, uint32_t *, uint8_t *, uint32_t *) { return TK_FAIL; };
      }
      ECCPUBLICKEYBLOB blob{};
      EXPECT_NE(SKF_GenECCKeyPair(container, 0, &blob), SAR_OK);
      EXPECT_FALSE(files.count(0x9101) || files.count(0x9102)) << "the new files are deleted";
      EXPECT_EQ(KeyIds(), std::vector<uint16_t>(6, 0)) << "the record names no pair";
      std::vector<ProgressObserver::Message> posted = observer.Drain();
      // The opening message goes out before the token work, so a failed generation has posted
      // exactly that one.
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0][2], 0x10000u) << "no closing phase";
    }
  }
  // A refused deletion of the old file stops the generation as not logged in.
  Reset();
  PutOldSignaturePair();
  // The token's missing right has to reach the caller as a login error, not as a general failure.
  fake.DeleteFile = [](uint32_t, uint32_t) { return TK_RIGHT_NOT_HELD; };
  ECCPUBLICKEYBLOB blob{};
  EXPECT_EQ(SKF_GenECCKeyPair(container, 0, &blob), SAR_USER_NOT_LOGGED_IN);
}

// An import takes two token steps: SM2ImportSymKey unwraps the symmetric key and returns its
// index, then ImportSM2KeyPair uses that index to load the wrapped private key. The result is
// recorded as the encryption pair.
TEST_F(EccKeysTest, EnvelopeReachesTheTokenAsItsCiphertextString) {
  // Both SM4 modes map to the same token algorithm, 0x70. The CBC row also puts the wrapped key in
  // the first half of its field, with the second half zero.
  struct Case {
    uint32_t sgd, token_alg;
    bool key_in_first_half;
  } cases[] = {{SGD_SM4_ECB, 0x70, false}, {SGD_SM4_CBC, 0x70, true}, {0x102, 0x50, false},
               {0x202, 0x60, false},       {0x801, 0x23, false},      {0x2002, 0x13, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sgd);
    Reset();
    ProgressObserver observer;
    auto bytes = Envelope(c.sgd);
    ENVELOPEDKEYBLOB *env = Env(bytes);
    if (c.key_in_first_half) {
      std::memset(env->cbEncryptedPriKey + 32, 0, 32);
      std::memset(env->cbEncryptedPriKey, 0xE1, 32);
    }
    std::vector<uint8_t> string_seen, key_seen;
    uint32_t alg_seen = 0, pri_seen = 0, index_seen = 0;
    // Replaces the fake's own function and answers with index 9, a value the test can recognise
    // when the second step passes it on.
    fake.SM2ImportSymKey = [&](uint32_t, uint32_t alg, uint32_t, const uint8_t *cipher, uint32_t len, uint32_t pri,
                               uint32_t ff, uint32_t ones, uint32_t *index) {
      alg_seen = alg;
      pri_seen = pri;
      string_seen.assign(cipher, cipher + len);
      EXPECT_EQ(ff, 0xFFu);
      EXPECT_EQ(ones, 0xFFFFFFFFu);
      *index = 9;
      return TK_OK;
    };
    // The earlier hook is kept and called at the end, so the import still has its normal effect on
    // the fake.
    auto import = fake.ImportSM2KeyPair;
    fake.ImportSM2KeyPair = [&, import](uint32_t dev, uint32_t index, uint32_t pub, uint32_t pri, const uint8_t *x,
                                        uint32_t x_len, const uint8_t *y, uint32_t y_len, const uint8_t *d,
                                        uint32_t d_len) {
      index_seen = index;
      key_seen.assign(d, d + d_len);
      return import(dev, index, pub, pri, x, x_len, y, y_len, d, d_len);
    };
    ASSERT_EQ(SKF_ImportECCKeyPair(container, env), SAR_OK);
    EXPECT_EQ(alg_seen, c.token_alg);
    // The record names no signature key in this test, so the id 0x9102 is not taken from it.
    EXPECT_EQ(pri_seen, 0x9102u) << "unwrapped with the signature private key";
    // The token wants 04, X, Y, ciphertext, hash, with coordinates cut to their last 32 bytes. The
    // hash goes behind the ciphertext: 1 + 32 + 32 + 16 + 32 = 113 bytes.
    std::vector<uint8_t> expected{0x04};
    expected.insert(expected.end(), env->ECCCipherBlob.XCoordinate + 32, env->ECCCipherBlob.XCoordinate + 64);
    expected.insert(expected.end(), env->ECCCipherBlob.YCoordinate + 32, env->ECCCipherBlob.YCoordinate + 64);
    expected.insert(expected.end(), 16, 0xC2);
    expected.insert(expected.end(), 32, 0xC3);
    EXPECT_EQ(string_seen, expected);
    EXPECT_EQ(index_seen, 9u);
    EXPECT_EQ(key_seen, std::vector<uint8_t>(32, c.key_in_first_half ? 0xE1 : 0xE2));
    EXPECT_EQ(KeyIds(), (std::vector<uint16_t>{0, 0, 0, 0x9104, 0x9105, 0}));
    // Both files of an imported pair are created with 0x100 bytes, unlike the 0x200 and 0x3E8 of a
    // generated pair.
    EXPECT_EQ(files[0x9104].creation.size, 0x100u);
    EXPECT_EQ(files[0x9105].creation.size, 0x100u);
    EXPECT_EQ(KeyType(), kKeyTypeSm2);
    EXPECT_EQ(observer.Next()[2], 0x30000u);
    EXPECT_EQ(observer.Next()[2], 0x40000u);
  }
}

TEST_F(EccKeysTest, SignatureFromTheTokenIsRightAlignedInAClearedBlob) {
  struct Case {
    const char *label;
    BOOL flag;
    bool ex;
    size_t half;
    uint32_t key_id;
  } cases[] = {
      {"standard form", 1, false, 32, 0x9102}, {"flag 1", 1, true, 32, 0x9102},
      {"flag 0", 0, true, 32, 0x9105},         {"flag 2", 2, true, 32, 0x9105},
      {"short halves", 1, false, 31, 0x9102},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    keys.signature.assign(2 * c.half, 0);
    // The bytes count up from 1, so a swapped or shifted half cannot pass. With halves of 31 bytes
    // r is 1 to 31 and s is 32 to 62, each behind 33 zeros.
    for (size_t i = 0; i < keys.signature.size(); ++i) keys.signature[i] = static_cast<uint8_t>(i + 1);
    uint32_t key_seen = 0;
    auto sign = fake.SM2Sign;
    fake.SM2Sign = [&, sign](uint32_t dev, uint32_t pri, const uint16_t *alg, uint32_t flags, uint32_t z1, uint32_t z2,
                             const uint8_t *data, uint32_t len, uint8_t *sig, uint32_t *sig_len) {
      key_seen = pri;
      EXPECT_EQ(*alg, 0x010D);
      EXPECT_EQ(flags, 0x5000u);
      // On entry the length holds the room offered for the signature, 256 bytes, and the token
      // sets it to what it wrote.
      EXPECT_EQ(*sig_len, 256u);
      return sign(dev, pri, alg, flags, z1, z2, data, len, sig, sig_len);
    };
    BYTE digest[20] = {7};
    ECCSIGNATUREBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    ULONG rv = c.ex ? SKF_ECCSignDataExVexa(container, c.flag, digest, sizeof digest, &blob)
                    : SKF_ECCSignData(container, digest, sizeof digest, &blob);
    // This test does not call Reset between rows, so the hook is put back by hand; otherwise each
    // row would wrap the one before it.
    fake.SM2Sign = sign;
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_EQ(key_seen, c.key_id);
    std::vector<uint8_t> r(64, 0), s(64, 0);
    std::memcpy(r.data() + 64 - c.half, keys.signature.data(), c.half);
    std::memcpy(s.data() + 64 - c.half, keys.signature.data() + c.half, c.half);
    EXPECT_EQ(std::vector<uint8_t>(blob.r, blob.r + 64), r);
    EXPECT_EQ(std::vector<uint8_t>(blob.s, blob.s + 64), s);
  }
}

TEST_F(EccKeysTest, DecryptionSendsTheCiphertextStringAndAnswersSizes) {
  // The allocation ends right after 5 bytes of ciphertext, the CipherLen set below.
  std::vector<uint8_t> bytes(offsetof(ECCCIPHERBLOB, Cipher) + 5);
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(bytes.data());
  for (size_t i = 0; i < 64; ++i) {
    cipher->XCoordinate[i] = static_cast<uint8_t>(i);
    cipher->YCoordinate[i] = static_cast<uint8_t>(0x80 + i);
  }
  std::memset(cipher->HASH, 0xC3, 32);
  cipher->CipherLen = 5;
  std::memset(cipher->Cipher, 0xC2, 5);
  std::vector<uint8_t> seen;
  uint32_t key_seen = 0;
  auto decrypt = fake.SM2Decrypt;
  fake.SM2Decrypt = [&, decrypt](uint32_t dev, uint32_t pri, const uint8_t *in, uint32_t in_len, uint8_t *out,
                                 uint32_t *out_len) {
    seen.assign(in, in + in_len);
    key_seen = pri;
    EXPECT_EQ(*out_len, in_len);
    return decrypt(dev, pri, in, in_len, out, out_len);
  };
  ULONG len = 0;
  // A size query with a null buffer still has the token decrypt: the length 3 is that of the real
  // plaintext, and key_seen shows that the call was made.
  ASSERT_EQ(SKF_ECCDecrypt(container, 1, cipher, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(key_seen, 0x9102u);
  ASSERT_EQ(seen.size(), 5u + 97u);
  EXPECT_EQ(seen[0], 0x04);
  // The string starts with 04, then X from its index 32. Y follows at 1 + 32 = 33, the ciphertext
  // at 65 and the hash at 65 + 5 = 70.
  EXPECT_EQ(seen[1], 32);
  EXPECT_EQ(seen[33], 0x80 + 32);
  EXPECT_EQ(seen[65], 0xC2);
  EXPECT_EQ(seen[70], 0xC3);
  BYTE out[3] = {};
  // One byte too few: the call is refused, but the length still comes back as the 3 bytes needed.
  len = 2;
  EXPECT_EQ(SKF_ECCDecryptExVexa(container, 2, cipher, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(key_seen, 0x9105u);
  len = 3;
  ASSERT_EQ(SKF_ECCDecrypt(container, 0, cipher, out, &len), SAR_OK);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), keys.plain);

  // A CipherLen above what the token takes in one call (DEVINFO's
  // MaxBufferSize, 2048) is refused before the blob's ciphertext is read or
  // the token is asked: one that would overflow CipherLen + 97, one that
  // does not (the blob holds the header and 5 bytes), and one the blob holds.
  std::vector<uint8_t> whole(offsetof(ECCCIPHERBLOB, Cipher) + 2049);
  std::memcpy(whole.data(), bytes.data(), offsetof(ECCCIPHERBLOB, Cipher));
  auto *large = reinterpret_cast<ECCCIPHERBLOB *>(whole.data());
  // In 32 bits, 0xFFFFFFCD + 97 wraps round to 46, which would look like a short string, while
  // 0xFFFFFF8F + 97 is 0xFFFFFFF0 and does not wrap. A check for overflow alone would let the
  // second through.
  struct Refused {
    ECCCIPHERBLOB *blob;
    uint32_t cipher_len;
  } refused[] = {{cipher, 0xFFFFFFFFu - 50}, {cipher, 0xFFFFFF8Fu}, {large, 2049}};
  for (const Refused &r : refused) {
    ECCCIPHERBLOB *blob = r.blob;
    blob->CipherLen = r.cipher_len;
    SCOPED_TRACE(r.cipher_len);
    fake.ClearCalls();
    len = 3;
    EXPECT_EQ(SKF_ECCDecrypt(container, 1, blob, out, &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(fake.CountOf("SM2Decrypt"), 0u);
  }
  large->CipherLen = 2048;  // the largest it takes
  len = 3;
  EXPECT_EQ(SKF_ECCDecrypt(container, 1, large, out, &len), SAR_OK);
}

}  // namespace
}  // namespace skf
