// Session-key transport against the scripted fake token: the exports wrap
// the token's random key so that OpenSSL's RSA and the module's own SM2
// decryption give back the key behind the handle, the RSA size query costs
// nothing, and the import finds its key through the container directory,
// reads no byte past the wrapped data and opens only keys the unwrapping
// produced in full. Wrapped data lives in exact-size heap buffers, so an
// over-read fails under AddressSanitizer.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <skf.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sessions/keys.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using Bytes = std::vector<uint8_t>;

// SetUp writes this id into the container's directory record, and the fake token knows nothing of
// containers, so an import can learn it only by reading the directory.
constexpr uint32_t kSm2PrivateId = 0x9105;  // container index 0
constexpr uint32_t kRsaPrivateId = 0x9115;  // container index 1

// A wrapped key in a heap buffer of exactly its size.
struct Wrapped {
  std::unique_ptr<uint8_t[]> bytes;
  ULONG len = 0;
  explicit Wrapped(const Bytes &b) : bytes(std::make_unique<uint8_t[]>(b.size())), len(ULONG(b.size())) {
    std::memcpy(bytes.get(), b.data(), b.size());
  }
};

// An ECCCIPHERBLOB of len bytes stating CipherLen cipher_len.
Bytes CipherBlob(size_t len, uint32_t cipher_len) {
  // The factor 7 is odd, so the byte pattern repeats only after 256 bytes and a field copied from
  // the wrong offset shows up. CipherLen sits at offset 160, behind two 64-byte coordinates and
  // the 32-byte hash, and C2 starts at 164.
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 7);
  if (len >= 164) std::memcpy(b.data() + 160, &cipher_len, 4);
  return b;
}

// Fixture with one SM2 and one RSA container, each holding an encryption private key id, and a
// fake token whose two decrypt calls share one scripted answer. Tests steer that answer through
// plain and claimed_len, and read what the module passed in from unwrapped_input and room.
class TransportTest : public test::StoreTest {
 protected:
  void SetUp() override {
    // The base goes first: it creates the application's directory file, which the Put calls below
    // write into, and installs the store's handlers on the fake.
    StoreTest::SetUp();
    KeyRegistry().Clear();
    PutContainer(0, 0, "sm2");
    PutContainer(1, 1, "rsa");
    // PutContainer zeroes the whole record, so key ids and the key type at record offset 78 are
    // written after it.
    PutKeyId(0, KeySlot::kEncPrivate, kSm2PrivateId);
    Dir()[DirectorySlotOffset(0) + 78] = kKeyTypeSm2;
    PutKeyId(1, KeySlot::kEncPrivate, kRsaPrivateId);
    Dir()[DirectorySlotOffset(1) + 78] = kKeyTypeRsa2048;
    // Both handles are opened here, so a test that edits the directory later checks what the
    // import reads at the time of the call. Reset runs this again and replaces the handles.
    sm2 = Open("sm2");
    rsa = Open("rsa");
    plain = Bytes(16);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0xA0 + i);
    // Predictable "random" bytes 0x11, 0x12 and so on. RandomKey repeats the same formula, so the
    // two must change together.
    fake.GenRandom = [](uint32_t, uint8_t *buf, uint32_t len) {
      for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(0x11 + i);
      return TK_OK;
    };
    // Captures this rather than values, so a test may change plain or claimed_len after SetUp and
    // the next decrypt call follows it.
    auto answer = [this](const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len) {
      unwrapped_input.assign(in, in + in_len);
      room = *out_len;
      // The copy is bounded by the room offered, while the length reported afterwards may be
      // larger. That lets a test claim 257 bytes without the fake itself writing past the buffer.
      std::memcpy(out, plain.data(), std::min<size_t>(plain.size(), *out_len));
      *out_len = claimed_len ? claimed_len : static_cast<uint32_t>(plain.size());
      return TK_OK;
    };
    fake.SM2Decrypt = [answer](uint32_t, uint32_t, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
      return answer(in, len, out, out_len);
    };
    fake.RSADecrypt = [answer](uint32_t, uint32_t, uint32_t, const uint8_t *in, uint32_t len, uint8_t *out,
                               uint32_t *out_len, uint32_t, uint32_t) { return answer(in, len, out, out_len); };
  }
  void TearDown() override {
    // The base fixture clears devices, applications and containers but not session keys, so keys
    // left by one test are dropped here.
    KeyRegistry().Clear();
    StoreTest::TearDown();
  }
  static Bytes RandomKey(size_t len) {
    Bytes k(len);
    for (size_t i = 0; i < len; ++i) k[i] = static_cast<uint8_t>(0x11 + i);
    return k;
  }
  // An unknown or null handle gives an empty vector, so a comparison with an expected key fails
  // instead of reading through a null entry.
  static Bytes KeyOf(HANDLE h) {
    auto k = KeyRegistry().Find(h);
    return k ? Bytes(k->key, k->key + k->key_len) : Bytes{};
  }
  ULONG Import(HCONTAINER c, ULONG alg, const Wrapped &w, HANDLE *key) {
    return SKF_ImportSessionKey(c, alg, w.bytes.get(), w.len, key);
  }

  HCONTAINER sm2 = nullptr, rsa = nullptr;
  // Reset brings plain back to its 16 bytes A0 to AF through SetUp, but leaves unwrapped_input,
  // room and claimed_len as the last case set them.
  Bytes plain, unwrapped_input;
  uint32_t room = 0, claimed_len = 0;
};

// ---- SKF_RSAExportSessionKey ------------------------------------------

struct RsaKey {
  // Owned by this struct and freed in its destructor; the blob holds copies of the public numbers.
  RSA *rsa = RSA_new();
  RSAPUBLICKEYBLOB blob{};
  explicit RsaKey(int bits) {
    BIGNUM *e = BN_new();
    BN_set_word(e, RSA_F4);
    RSA_generate_key_ex(rsa, bits, e, nullptr);
    BN_free(e);
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(bits);
    // The modulus is right-aligned in its 256-byte field: 1024 bits start at offset 256 - 128 =
    // 128, and the bytes before stay zero from the initialiser. The exponent 65537 becomes 00 01
    // 00 01.
    BN_bn2binpad(RSA_get0_n(rsa), blob.Modulus + 256 - bits / 8, bits / 8);
    BN_bn2binpad(RSA_get0_e(rsa), blob.PublicExponent, 4);
  }
  ~RsaKey() { RSA_free(rsa); }
};

TEST_F(TransportTest, RsaExportAnswersItsSizeWithoutAnyWork) {
  RSAPUBLICKEYBLOB blob{};
  blob.BitLen = 2048;
  // The address of a local is no container handle. That the calls below still answer with a size
  // shows the size is settled before the container is looked up.
  int stranger = 0;
  ULONG len = 0;
  HANDLE key = nullptr;
  fake.ClearCalls();
  EXPECT_EQ(SKF_RSAExportSessionKey(&stranger, SGD_SM4_ECB, &blob, nullptr, &len, &key), SAR_OK);
  EXPECT_EQ(len, 256u);
  BYTE out[128];
  // One byte short of 1024 / 8 = 128: the call fails but still reports the length needed.
  len = 127;
  blob.BitLen = 1024;
  EXPECT_EQ(SKF_RSAExportSessionKey(&stranger, SGD_SM4_ECB, &blob, out, &len, &key), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 128u);
  // 2056 bits would need 257 bytes, one more than the modulus field holds, and 1020 bits is not a
  // whole number of bytes. Both are refused even as a size query.
  for (ULONG bits : {2056u, 1020u}) {
    blob.BitLen = bits;
    EXPECT_EQ(SKF_RSAExportSessionKey(rsa, SGD_SM4_ECB, &blob, nullptr, &len, &key), SAR_INVALIDPARAMERR) << bits;
  }
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(KeyRegistry().Empty());
}

TEST_F(TransportTest, RsaExportWrapsTheTokensRandomKeyForTheCallersKey) {
  RsaKey pair(1024);
  struct Case {
    ULONG alg;
    size_t key_len;
  } cases[] = {{SGD_SM4_ECB, 16}, {SGD_DES_CBC, 16}, {SGD_3DES_CBC, 24}, {SGD_AES256_ECB, 32}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.alg);
    Bytes wrapped(128);
    ULONG len = 128;
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_RSAExportSessionKey(rsa, c.alg, &pair.blob, wrapped.data(), &len, &key), SAR_OK);
    EXPECT_EQ(len, 128u);
    Bytes back(128);
    // Removing the padding returns the message length, so n proves the wrapped key has the
    // algorithm's length, not just the right leading bytes.
    int n = RSA_private_decrypt(128, wrapped.data(), back.data(), pair.rsa, RSA_PKCS1_PADDING);
    ASSERT_EQ(n, static_cast<int>(c.key_len));
    back.resize(static_cast<size_t>(n));
    EXPECT_EQ(back, RandomKey(c.key_len));
    EXPECT_EQ(KeyOf(key), back);
  }
  // A blob that gives no RSA key opens no session key.
  RSAPUBLICKEYBLOB none{};
  // A valid size with an all-zero modulus and exponent passes the length checks, so the failure
  // comes from the RSA key itself.
  none.BitLen = 1024;
  Bytes out(128);
  ULONG len = 128;
  HANDLE key = nullptr;
  // The loop above left its session keys open; without this the final Empty check could not tell
  // whether a failed export added one.
  KeyRegistry().Clear();
  EXPECT_EQ(SKF_RSAExportSessionKey(rsa, SGD_SM4_ECB, &none, out.data(), &len, &key), SAR_RSADECERR);
  EXPECT_EQ(SKF_RSAExportSessionKey(rsa, 0x404, &pair.blob, out.data(), &len, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(KeyRegistry().Empty());
}

// ---- SKF_ECCExportSessionKey ------------------------------------------

// The key pair d = 1, public key G: one the engine takes on both sides.
void PutGenerator(ECCPUBLICKEYBLOB *pub, ECCPRIVATEKEYBLOB *pri) {
  const char *gx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
  const char *gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
  pub->BitLen = pri->BitLen = 256;
  // A 256-bit coordinate fills the last 32 bytes of its 64-byte field. Only those bytes are
  // written, so the caller must pass zeroed blobs.
  for (size_t i = 0; i < 32; ++i) {
    pub->XCoordinate[32 + i] = static_cast<uint8_t>(std::stoi(std::string(gx + 2 * i, 2), nullptr, 16));
    pub->YCoordinate[32 + i] = static_cast<uint8_t>(std::stoi(std::string(gy + 2 * i, 2), nullptr, 16));
  }
  pri->PrivateKey[63] = 1;
}

TEST_F(TransportTest, EccExportEncryptsAKeyOfTheAlgorithmsLengthToTheCallersKey) {
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB pri{};
  PutGenerator(&pub, &pri);
  struct Case {
    ULONG alg;
    size_t key_len;
  } cases[] = {{SGD_SM4_ECB, 16}, {SGD_3DES_ECB, 24}, {SGD_AES256_CBC, 32}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.alg);
    Bytes blob(164 + c.key_len);  // exactly the room the caller must give
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(sm2, c.alg, &pub, cipher, &key), SAR_OK);
    EXPECT_EQ(cipher->CipherLen, c.key_len);
    Bytes back(c.key_len);
    ULONG len = ULONG(back.size());
    // Decrypts with the caller's private key in the module's own code, so the check does not
    // depend on the fake's scripted SM2Decrypt answer.
    ASSERT_EQ(SKF_ExtECCDecrypt(device, &pri, cipher, back.data(), &len), SAR_OK);
    EXPECT_EQ(back, RandomKey(c.key_len));
    EXPECT_EQ(KeyOf(key), back);
  }
  KeyRegistry().Clear();
  Bytes blob(164 + 16);
  HANDLE key = nullptr;
  pub.BitLen = 513;
  EXPECT_EQ(SKF_ECCExportSessionKey(sm2, SGD_SM4_ECB, &pub, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), &key),
            SAR_INVALIDPARAMERR);
  // 512 bits gets past the parameter check that stops 513, then fails later with a different code;
  // neither may leave a key behind.
  pub.BitLen = 512;
  EXPECT_EQ(SKF_ECCExportSessionKey(sm2, SGD_SM4_ECB, &pub, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), &key),
            SAR_FAIL);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(KeyRegistry().Empty());
}

// ---- SKF_ImportSessionKey ---------------------------------------------

TEST_F(TransportTest, Sm2WrappingIsReadWithinItsLengthOnly) {
  struct Case {
    const char *label;
    size_t len;
    // The stated length must be compared without wrapping: in 32 bits, 164 + 0xFFFFFFF0 comes to
    // 148, which would seem to fit into 200 bytes.
    uint32_t cipher_len;
    ULONG expected;
  } cases[] = {
      {"164 bytes: the header alone", 164, 0, SAR_INVALIDPARAMERR},
      {"165 bytes stating 2 bytes of C2", 165, 2, SAR_INVALIDPARAMERR},
      {"180 bytes stating 17", 180, 17, SAR_INVALIDPARAMERR},
      {"CipherLen near 2^32", 200, 0xFFFFFFF0u, SAR_INVALIDPARAMERR},
      {"a whole blob of more C2 than the token takes at once", 164 + 2049, 2049, SAR_INVALIDPARAMERR},
      {"165 bytes stating 1", 165, 1, SAR_OK},
      {"180 bytes stating 16", 180, 16, SAR_OK},
      {"200 bytes stating 16: the rest is not read", 200, 16, SAR_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    fake.ClearCalls();
    Bytes bytes = CipherBlob(c.len, c.cipher_len);
    Wrapped w(bytes);
    HANDLE key = nullptr;
    EXPECT_EQ(Import(sm2, SGD_SM4_ECB, w, &key), c.expected);
    if (c.expected != SAR_OK) {
      // A bad length has to be refused before the token is asked, not by the token.
      EXPECT_EQ(fake.CountOf("SM2Decrypt"), 0u);
      EXPECT_EQ(key, nullptr);
      continue;
    }
    // C1 || C2 || C3 from the blob's fields.
    Bytes expected{0x04};
    // The coordinates come from the low halves of their fields, and the hash, stored before C2 in
    // the blob, moves behind it. With 16 bytes of C2 the token gets 1 + 32 + 32 + 16 + 32 = 113
    // bytes.
    expected.insert(expected.end(), bytes.begin() + 32, bytes.begin() + 64);
    expected.insert(expected.end(), bytes.begin() + 96, bytes.begin() + 128);
    expected.insert(expected.end(), bytes.begin() + 164, bytes.begin() + 164 + c.cipher_len);
    expected.insert(expected.end(), bytes.begin() + 128, bytes.begin() + 160);
    EXPECT_EQ(unwrapped_input, expected);
    EXPECT_EQ(room, 256u);
    // The fake answers with plain whatever C2 holds, which is why even one byte of C2 yields a
    // full 16-byte key.
    EXPECT_EQ(KeyOf(key), plain);
  }
}

TEST_F(TransportTest, ASessionKeyHoldsOnlyBytesTheUnwrappingProduced) {
  struct Case {
    const char *label;
    ULONG alg;
    size_t plain_len;
    uint32_t claimed;  // a length the token claims beyond what it wrote; 0: the true one
    ULONG expected;
    // Surplus bytes are not treated alike: SM4 takes the first 16 of 20, while AES-256 refuses 33.
    // DES takes 8 bytes or, from 24, the first 16.
    size_t key_len;
  } cases[] = {
      {"SM4 from 16 bytes", SGD_SM4_CBC, 16, 0, SAR_OK, 16},
      {"SM4 from 20 bytes takes the first 16", SGD_SM4_CBC, 20, 0, SAR_OK, 16},
      {"SM4 from 15 bytes", SGD_SM4_CBC, 15, 0, SAR_INVALIDPARAMERR, 0},
      {"DES from 8 bytes", SGD_DES_ECB, 8, 0, SAR_OK, 8},
      {"DES from 7 bytes", SGD_DES_ECB, 7, 0, SAR_INVALIDPARAMERR, 0},
      {"DES from 24 bytes takes the first 16", SGD_DES_CBC, 24, 0, SAR_OK, 16},
      {"triple DES from 24 bytes", SGD_3DES_CBC, 24, 0, SAR_OK, 24},
      {"triple DES from 23 bytes", SGD_3DES_CBC, 23, 0, SAR_INVALIDPARAMERR, 0},
      {"AES-256 from 32 bytes", SGD_AES256_ECB, 32, 0, SAR_OK, 32},
      {"AES-256 from 31 bytes", SGD_AES256_ECB, 31, 0, SAR_INVALIDPARAMERR, 0},
      {"AES-256 from 33 bytes", SGD_AES256_ECB, 33, 0, SAR_INVALIDPARAMERR, 0},
      {"an answer beyond the buffer", SGD_SM4_CBC, 16, 257, SAR_FAIL, 0},
  };
  for (HCONTAINER container : {sm2, rsa}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(container == sm2 ? "SM2: " : "RSA: ") + c.label);
      KeyRegistry().Clear();
      // Growing pads with zeros, and a shorter case before it has cut the pattern, so the expected
      // key is taken from plain itself and not from a fixed table.
      plain.resize(c.plain_len);
      claimed_len = c.claimed;
      // A well-formed SM2 blob of 164 + 16 bytes; the RSA container takes the same 180 bytes as
      // plain wrapped data, so one input serves both.
      Wrapped w(CipherBlob(180, 16));
      HANDLE key = nullptr;
      EXPECT_EQ(Import(container, c.alg, w, &key), c.expected);
      if (c.expected == SAR_OK) {
        EXPECT_EQ(KeyOf(key), Bytes(plain.begin(), plain.begin() + c.key_len));
      } else {
        EXPECT_EQ(key, nullptr);
        EXPECT_TRUE(KeyRegistry().Empty());
      }
    }
  }
}

TEST_F(TransportTest, ImportFindsItsKeyThroughTheContainerDirectory) {
  // RSA containers hand the wrapped data to the token as given.
  fake.ClearCalls();
  Wrapped w(Bytes(128, 0x5A));
  HANDLE key = nullptr;
  ASSERT_EQ(Import(rsa, SGD_SM4_ECB, w, &key), SAR_OK);
  ASSERT_EQ(fake.CountOf("RSADecrypt"), 1u);
  // Being the last record also shows that no token call follows the decryption. The reference
  // points into the fake's list, so it is used before the loop below clears that list.
  const test::TokenCallRecord &call = fake.calls.back();
  ASSERT_EQ(call.name, "RSADecrypt");
  // Indexes count the handler's parameters from 0, pointers included: 1 is the key id, 4 the input
  // length, 7 and 8 the last two values.
  EXPECT_EQ(call.args[1], kRsaPrivateId);
  EXPECT_EQ(call.args[2], 1u);
  EXPECT_EQ(call.args[4], 128u);
  EXPECT_EQ(call.args[7], 0u);
  EXPECT_EQ(call.args[8], 0u);
  EXPECT_EQ(unwrapped_input, Bytes(128, 0x5A));
  EXPECT_EQ(fake.CountOf("SetAppInfo"), 1u) << "the application is selected";

  struct Case {
    const char *label;
    // Runs after the container was opened, so the import has to consult the directory on each call
    // instead of relying on what it saw at opening.
    std::function<void()> arrange;
    ULONG alg;
    ULONG expected;
  } cases[] = {
      {"no encryption private key", [this] { PutKeyId(1, KeySlot::kEncPrivate, 0); }, SGD_SM4_ECB,
       SAR_CERTNOTFOUNTERR},
      {"only a signature key pair",
       [this] {
         PutKeyId(1, KeySlot::kEncPrivate, 0);
         // A signature key must not stand in for the missing encryption key.
         PutKeyId(1, KeySlot::kSignPrivate, 0x9112);
       },
       SGD_SM4_ECB, SAR_CERTNOTFOUNTERR},
      {"the container is no longer listed", [this] { Dir()[kHeaderContainerTable + 2] = 0; }, SGD_SM4_ECB,
       SAR_CERTNOTFOUNTERR},
      {"an unknown algorithm", [] {}, 0x404, SAR_INVALIDPARAMERR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Rebuilds the store so one case's edits do not reach the next. It also reopens the
    // containers, so the import below uses the new rsa handle.
    Reset();
    c.arrange();
    fake.ClearCalls();
    key = nullptr;
    EXPECT_EQ(Import(rsa, c.alg, w, &key), c.expected);
    EXPECT_EQ(fake.CountOf("RSADecrypt"), 0u);
    EXPECT_EQ(key, nullptr);
  }
  int stranger = 0;
  EXPECT_EQ(Import(&stranger, SGD_SM4_ECB, w, &key), SAR_INVALIDPARAMERR);
  // The last table case leaves the directory intact, so the zero length is the one thing wrong
  // here.
  EXPECT_EQ(SKF_ImportSessionKey(rsa, SGD_SM4_ECB, w.bytes.get(), 0, &key), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace skf
