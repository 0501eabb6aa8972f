// SM2 with keys held by the caller, against OpenSSL as the other party:
// signatures made here verify there and the reverse, ciphertexts made here
// decrypt there and the reverse, the signature blob keeps the caller's
// leading bytes, and refusals never read past the caller's blobs.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <skf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "unit/engines_vectors.h"

namespace skf {
namespace {

// The standard fixes the output of mt19937, so the same n and seed give the same bytes on every
// run and a failing message or digest can be reproduced. Each byte is the low 8 bits of one draw.
Bytes Seeded(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto &b : out) b = uint8_t(gen());
  return out;
}

// ---- DER, as OpenSSL writes SM2 signatures and ciphertexts ----------------

Bytes Tlv(uint8_t tag, const Bytes &value) {
  Bytes out{tag};
  size_t n = value.size();
  // The length takes the shortest form DER allows: 100 is written as 64, 200 as 81 C8 and 300 as
  // 82 01 2C. Two length bytes are the most this writes, so a value has to stay below 65536 bytes.
  if (n >= 256) out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  else if (n >= 128) out.insert(out.end(), {0x81, uint8_t(n)});
  else out.push_back(uint8_t(n));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Takes a big-endian magnitude of at least one byte and brings it to the minimal form DER demands.
// Zero keeps a single 00 byte because the stripping stops at size 1.
Bytes DerInteger(Bytes v) {
  while (v.size() > 1 && v.front() == 0) v.erase(v.begin());
  // DER integers are signed, so a set top bit would read as negative: 8F.. becomes 00 8F.., 33
  // content bytes for a 32-byte coordinate.
  if (v.front() & 0x80) v.insert(v.begin(), 0);
  return Tlv(0x02, v);
}

// Reads one element of the expected tag; fails the test on anything else.
Bytes ReadTlv(const Bytes &der, size_t *at, uint8_t tag) {
  // The tag and at least one length byte must lie inside der.
  EXPECT_LT(*at + 1, der.size());
  EXPECT_EQ(der[*at], tag);
  // head counts the tag and length bytes in front of the value. For 82 01 2C the value has 300
  // bytes and starts 4 bytes after the tag.
  size_t n = der[*at + 1], head = 2;
  if (n == 0x81) n = der[*at + 2], head = 3;
  else if (n == 0x82) n = size_t(der[*at + 2]) << 8 | der[*at + 3], head = 4;
  // The value is copied out before the cursor moves to the following element, so successive calls
  // with the same cursor walk a SEQUENCE body in order.
  Bytes value(der.begin() + *at + head, der.begin() + *at + head + n);
  *at += head + n;
  return value;
}

// An integer as 32 bytes.
Bytes Coordinate(Bytes v) {
  while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
  // Undoes DerInteger: a 33-byte value has already lost its sign byte, and one of 31 bytes gets
  // one zero in front. The number itself must fit in 32 bytes, or the subtraction would wrap.
  v.insert(v.begin(), 32 - v.size(), 0);
  return v;
}

// The parts of an SM2 ciphertext as plain bytes: the point (x, y), the 32-byte hash c3 and the
// encrypted text c2, which is as long as the message. The fields stand in the order of the DER
// form, which differs from the token's string order.
struct Ciphertext {
  Bytes x, y, c3, c2;
};

// Builds SEQUENCE { INTEGER x, INTEGER y, OCTET STRING c3, OCTET STRING c2 }, the form OpenSSL's
// SM2 decryption takes.
Bytes DerCiphertext(const Ciphertext &c) {
  Bytes body = DerInteger(c.x);
  for (Bytes part : {DerInteger(c.y), Tlv(0x04, c.c3), Tlv(0x04, c.c2)}) body.insert(body.end(), part.begin(), part.end());
  return Tlv(0x30, body);
}

Ciphertext ParseCiphertext(const Bytes &der) {
  size_t at = 0;
  Bytes body = ReadTlv(der, &at, 0x30);
  // The cursor now counts within the body of the SEQUENCE, so it starts again from zero.
  at = 0;
  Ciphertext c;
  c.x = Coordinate(ReadTlv(body, &at, 0x02));
  c.y = Coordinate(ReadTlv(body, &at, 0x02));
  c.c3 = ReadTlv(body, &at, 0x04);
  c.c2 = ReadTlv(body, &at, 0x04);
  return c;
}

// ---- Blobs -----------------------------------------------------------------

// An ECCCIPHERBLOB of exactly 164 + CipherLen bytes, so that a read or write
// past it is caught.
void Put(Bytes &blob, size_t at, const Bytes &value) {
  // ASSERT in a helper leaves only the helper: an oversized value is not copied and the test is
  // marked failed, but the caller carries on.
  ASSERT_LE(at + value.size(), blob.size());
  std::copy(value.begin(), value.end(), blob.begin() + at);
}

// Each coordinate field is 64 bytes with the value right-aligned, so x goes to 32 and y to 64 + 32
// = 96. HASH follows at 128, the length at 160 and C2 at 164.
Bytes CipherBlob(const Ciphertext &c) {
  Bytes blob(164 + c.c2.size(), 0);
  ULONG len = ULONG(c.c2.size());
  Put(blob, 32, c.x);
  Put(blob, 96, c.y);
  Put(blob, 128, c.c3);
  // CipherLen goes in as the four bytes of the host's own representation, because the callee reads
  // it as a struct member.
  Put(blob, 160, Bytes(reinterpret_cast<uint8_t *>(&len), reinterpret_cast<uint8_t *>(&len) + 4));
  Put(blob, 164, c.c2);
  return blob;
}

// The reverse of CipherBlob. It drops the leading 32 bytes of both coordinate fields and trusts
// CipherLen for the extent of C2, so the blob must really hold 164 + CipherLen bytes.
Ciphertext FromBlob(const Bytes &blob) {
  ULONG len;
  std::memcpy(&len, &blob[160], 4);
  return {Bytes(&blob[32], &blob[64]), Bytes(&blob[96], &blob[128]), Bytes(&blob[128], &blob[160]),
          Bytes(blob.begin() + 164, blob.begin() + 164 + len)};
}

// The pointer refers to the vector's own storage, so it holds only while the vector lives and is
// not resized.
PECCCIPHERBLOB AsCipherBlob(Bytes &blob) { return reinterpret_cast<PECCCIPHERBLOB>(blob.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};

// An SM2 key pair of OpenSSL's and the blobs the caller would hold.
struct Sm2Key {
  // Every Sm2Key gets a fresh random pair, so signatures and ciphertexts differ from run to run
  // even though the messages are seeded.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
  // Both blobs are separate heap objects, so the address sanitizer can see a read past either.
  // make_unique also zeroes them, which leaves the upper 32 bytes of each 64-byte field at zero.
  std::unique_ptr<ECCPUBLICKEYBLOB> pub = std::make_unique<ECCPUBLICKEYBLOB>();
  std::unique_ptr<ECCPRIVATEKEYBLOB> pri = std::make_unique<ECCPRIVATEKEYBLOB>();

  Sm2Key() {
    // An uncompressed point is 04, then X, then Y: 1 + 32 + 32 = 65 bytes. That is why X is taken
    // from offset 1 and Y from offset 33.
    uint8_t point[65];
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
    EXPECT_EQ(len, 65u);
    pub->BitLen = pri->BitLen = 256;
    std::memcpy(pub->XCoordinate + 32, point + 1, 32);
    std::memcpy(pub->YCoordinate + 32, point + 33, 32);
    // A null BIGNUM pointer makes OpenSSL allocate one, which then belongs to this constructor. It
    // is wiped as it is freed because it holds the private key.
    BIGNUM *d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    // Padding to 32 bytes keeps a d with leading zero bytes right-aligned in the field; a plain
    // conversion would shift it left.
    BN_bn2binpad(d, pri->PrivateKey + 32, 32);
    BN_clear_free(d);
  }

  // OpenSSL's side, on a ready digest e.
  template <typename Init, typename Op>
  Bytes Run(Init init, Op op, const Bytes &in) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    // len is the capacity on the way in and the real size on the way out. A ciphertext grows by
    // two integers of up to 35 bytes, a 34-byte hash element and two headers, well under the extra
    // 256.
    size_t len = in.size() + 256;
    Bytes out(len);
    // A failure of either step gives an empty result, which cannot equal the non-empty messages
    // used here, so a refused decryption shows up as a mismatch.
    if (init(ctx.get()) != 1 || op(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) return {};
    out.resize(len);
    return out;
  }
  Bytes Sign(const Bytes &e) const { return Run(EVP_PKEY_sign_init, EVP_PKEY_sign, e); }
  Bytes Encrypt(const Bytes &m) const { return Run(EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, m); }
  Bytes Decrypt(const Bytes &c) const { return Run(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, c); }
  // Has its own context code because verification takes two inputs and writes no output, which
  // does not fit the shape of Run.
  bool Verify(const Bytes &der, const Bytes &e) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
  }
};

// Reads the low 32 bytes of r and s and ignores the rest, so a blob whose leading bytes carry a
// fill pattern still converts correctly.
Bytes DerSignature(const ECCSIGNATUREBLOB &blob) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  // set0 hands both numbers over to sig, which frees them; freeing them here as well would be a
  // double free.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(blob.r + 32, 32, nullptr), BN_bin2bn(blob.s + 32, 32, nullptr));
  unsigned char *der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free once
  // the bytes are copied.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

ECCSIGNATUREBLOB SignatureBlob(const Bytes &der) {
  // d2i moves the pointer it is given past what it parsed, so it gets a copy.
  const unsigned char *p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
  // Starting from zero gives the leading halves a defined content, and a signature that does not
  // parse yields an all-zero blob beside the failed check.
  ECCSIGNATUREBLOB blob{};
  EXPECT_NE(sig, nullptr);
  if (sig) {
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), blob.r + 32, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), blob.s + 32, 32);
  }
  return blob;
}

// An hDev that names no connected device: the calls run unlocked.
DEVHANDLE AnyDevice() {
  // The address of a static is non-null, which gets a call past the null-device refusal, and it
  // stays the same for the whole run.
  static int device;
  return &device;
}

// Works on its own copy of the blob, so the caller's bytes are unaffected whatever the call does
// with the mutable pointer.
ULONG Decrypt(ECCPRIVATEKEYBLOB *key, Bytes blob, Bytes *plain) {
  // The buffer is as large as the whole blob, 164 bytes more than the plaintext needs, so a
  // failure here cannot come from a short buffer.
  plain->assign(blob.size(), 0);
  ULONG len = ULONG(plain->size());
  ULONG rc = SKF_ExtECCDecrypt(AnyDevice(), key, AsCipherBlob(blob), plain->data(), &len);
  // Emptying the result on an error keeps an earlier plaintext from passing a later comparison.
  plain->resize(rc == SAR_OK ? len : 0);
  return rc;
}

TEST(EccExternal, SignaturesVerifyBothWaysWithOpenSsl) {
  Sm2Key key;
  Bytes e = Seeded(32, 1);
  ECCSIGNATUREBLOB sig;
  // A pattern other than zero tells bytes left alone from bytes cleared: signing must write 32
  // bytes into each half and leave the 32 before them.
  std::memset(&sig, 0xAB, sizeof sig);
  ASSERT_EQ(SKF_ExtECCSign(AnyDevice(), key.pri.get(), e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0xAB)) << "the bytes before r are the caller's";
  EXPECT_EQ(Bytes(sig.s, sig.s + 32), Bytes(32, 0xAB)) << "the bytes before s are the caller's";
  EXPECT_TRUE(key.Verify(DerSignature(sig), e));
  EXPECT_EQ(SKF_ExtECCVerify(AnyDevice(), key.pub.get(), e.data(), 32, &sig), SAR_OK);

  // The other direction: OpenSSL signs and both verify entry points judge it.
  ECCSIGNATUREBLOB theirs = SignatureBlob(key.Sign(e));
  // One flipped bit in the digest leaves every argument well formed, so the expected answer is
  // SAR_FAIL and not a parameter error.
  Bytes changed = e;
  changed[0] ^= 1;
  // A connected device behind hDev makes no difference.
  DEVHANDLE connected = nullptr;
  // The process id in the name keeps test processes that run side by side from using the same
  // device name.
  ASSERT_EQ(DeviceAdd(9, "ecc-test-" + std::to_string(getpid()), &connected), SAR_OK);
  for (DEVHANDLE dev : {AnyDevice(), connected}) {
    for (auto verify : {SKF_ExtECCVerify, SKF_ECCVerify}) {
      EXPECT_EQ(verify(dev, key.pub.get(), e.data(), 32, &theirs), SAR_OK);
      EXPECT_EQ(verify(dev, key.pub.get(), changed.data(), 32, &theirs), SAR_FAIL);
    }
  }
  // The registry outlives this test, so the device is taken out again for the tests after it in
  // the same process.
  DeviceRegistry().Remove(connected);
}

// Fixed key, digest and signature give a check that depends on neither a random key nor OpenSSL.
// The value e goes in as the finished digest; no message is hashed here.
TEST(EccExternal, VerifiesThePublishedExample) {
  ECCPUBLICKEYBLOB pub{};
  pub.BitLen = 256;
  std::memcpy(pub.XCoordinate + 32, HexBytes("09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020").data(), 32);
  std::memcpy(pub.YCoordinate + 32, HexBytes("ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13").data(), 32);
  ECCSIGNATUREBLOB sig{};
  std::memcpy(sig.r + 32, HexBytes("f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3").data(), 32);
  std::memcpy(sig.s + 32, HexBytes("b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa").data(), 32);
  std::memset(sig.r, 0x77, 32);  // only the value bytes are read
  Bytes e = HexBytes("f0b43e94ba45accaace692ed534382eb17e6ab5a19ce7b31f4486fdfc0d28640");
  EXPECT_EQ(SKF_ExtECCVerify(AnyDevice(), &pub, e.data(), 32, &sig), SAR_OK);
}

TEST(EccExternal, CiphertextsDecryptBothWaysWithOpenSsl) {
  Sm2Key key;
  // The sizes reach each DER length form for the outer SEQUENCE: about 120 bytes for a 16-byte
  // message, about 205 for 100 and over 400 for 300.
  for (size_t len : {1, 16, 100, 300}) {
    Bytes msg = Seeded(len, unsigned(len));
    // The fill shows that encryption clears the upper halves of both coordinates, which the checks
    // below expect to be zero. Signing differs: it keeps the caller's bytes there.
    Bytes blob(164 + len, 0xCD);
    ASSERT_EQ(SKF_ExtECCEncrypt(AnyDevice(), key.pub.get(), msg.data(), ULONG(len), AsCipherBlob(blob)), SAR_OK);
    EXPECT_EQ(AsCipherBlob(blob)->CipherLen, len);
    EXPECT_EQ(Bytes(&blob[0], &blob[32]), Bytes(32, 0)) << len;
    EXPECT_EQ(Bytes(&blob[64], &blob[96]), Bytes(32, 0)) << len;
    EXPECT_EQ(key.Decrypt(DerCiphertext(FromBlob(blob))), msg) << len;
    Bytes plain;
    EXPECT_EQ(Decrypt(key.pri.get(), blob, &plain), SAR_OK) << len;
    EXPECT_EQ(plain, msg) << len;

    Bytes theirs = CipherBlob(ParseCiphertext(key.Encrypt(msg)));
    EXPECT_EQ(Decrypt(key.pri.get(), theirs, &plain), SAR_OK) << len;
    EXPECT_EQ(plain, msg) << len;
    // These are the first and last byte of HASH and of C2; with a one-byte message 164 and 163 +
    // len are the same byte. A change in C2 alters the recovered plaintext, whose hash then no
    // longer matches C3.
    for (size_t at : {size_t(128), size_t(159), size_t(164), 163 + len}) {  // HASH and C2 bytes
      Bytes broken = theirs;
      broken[at] ^= 0x40;
      EXPECT_EQ(Decrypt(key.pri.get(), broken, &plain), SAR_FAIL) << len << " byte " << at;
    }
  }
}

TEST(EccExternal, DecryptAnswersTheLengthQuestion) {
  Sm2Key key;
  Bytes msg = Seeded(40, 7);
  Bytes blob(164 + msg.size());
  ASSERT_EQ(SKF_ExtECCEncrypt(AnyDevice(), key.pub.get(), msg.data(), 40, AsCipherBlob(blob)), SAR_OK);
  ULONG len = 0;
  // A null output buffer asks for the size alone: the call succeeds and sets len, whatever it held
  // before.
  EXPECT_EQ(SKF_ExtECCDecrypt(AnyDevice(), key.pri.get(), AsCipherBlob(blob), nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 40u);
  // One byte too few: the call must report the 40 it needs and leave the 39 bytes untouched, not
  // hand out a truncated plaintext.
  Bytes out(39, 0xEE);
  len = 39;
  EXPECT_EQ(SKF_ExtECCDecrypt(AnyDevice(), key.pri.get(), AsCipherBlob(blob), out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(out, Bytes(39, 0xEE));
}

// The public key [d mod n]G of a private key; null when it is the point at
// infinity.
std::unique_ptr<ECCPUBLICKEYBLOB> PublicKeyOf(const Bytes &d) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> k(BN_bin2bn(d.data(), int(d.size()), nullptr), BN_free);
  // With the point and its factor left null, the product is k times the generator, which is the
  // public key of k.
  EXPECT_EQ(EC_POINT_mul(group.get(), q.get(), k.get(), nullptr, nullptr, nullptr), 1);
  // Both d = 0 and d = n end here, since n times the generator is the point at infinity. The
  // caller must be ready for null.
  if (EC_POINT_is_at_infinity(group.get(), q.get())) return nullptr;
  uint8_t point[65];
  EXPECT_EQ(EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point, 65, nullptr), 65u);
  auto pub = std::make_unique<ECCPUBLICKEYBLOB>();
  pub->BitLen = 256;
  std::memcpy(pub->XCoordinate + 32, point + 1, 32);
  std::memcpy(pub->YCoordinate + 32, point + 33, 32);
  return pub;
}

// A private key d outside [1, n - 2] is refused before any work, even where
// the arithmetic modulo n would give a working key (d = n - 1 decrypts,
// 2^256 - 1 acts as 2^256 - 1 - n): the signature blob and the plaintext
// stay as the caller left them. d = 1 and d = n - 2, the ends of the range,
// sign and decrypt.
TEST(EccExternal, PrivateKeysOutsideTheRangeAreRefused) {
  Sm2Key other;
  Bytes data = Seeded(32, 5);
  // The first 61 hex digits of n. Each case appends the last three, so n itself ends in 123, n - 1
  // in 122 and n - 2 in 121.
  const std::string n = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54";
  struct Case {
    const char *label;
    std::string d;
    ULONG rc;
  } cases[] = {
      {"d = 0", std::string(64, '0'), SAR_FAIL},
      {"d = n", n + "123", SAR_FAIL},
      {"d = n + 1", n + "124", SAR_FAIL},
      {"d = n - 1", n + "122", SAR_FAIL},
      {"d = 2^256 - 1", std::string(64, 'F'), SAR_FAIL},
      {"d = n - 2", n + "121", SAR_OK},
      {"d = 1", std::string(63, '0') + "1", SAR_OK},
  };
  for (const Case &c : cases) {
    Bytes d = HexBytes(c.d);
    // The copy keeps the valid BitLen of 256, so the value of d is the one thing that can cause a
    // refusal.
    auto pri = std::make_unique<ECCPRIVATEKEYBLOB>(*other.pri);
    std::memcpy(pri->PrivateKey + 32, d.data(), 32);
    auto pub = PublicKeyOf(d);
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0x5A, sizeof sig);
    EXPECT_EQ(SKF_ExtECCSign(AnyDevice(), pri.get(), data.data(), 32, &sig), c.rc) << c.label;
    if (c.rc != SAR_OK) {
      EXPECT_EQ(Bytes(sig.r, sig.r + 64), Bytes(64, 0x5A)) << c.label << ": nothing written";
    } else {
      EXPECT_EQ(SKF_ExtECCVerify(AnyDevice(), pub.get(), data.data(), 32, &sig), SAR_OK) << c.label;
    }
    Bytes cipher(164 + data.size());
    // Without a public key for d, the ciphertext goes to the other key; decryption must be refused
    // by the range check anyway. For d = n + 1 the public key is the generator, so arithmetic
    // modulo n would decrypt and the refusal really tests the range.
    ECCPUBLICKEYBLOB *to = pub ? pub.get() : other.pub.get();
    ASSERT_EQ(SKF_ExtECCEncrypt(AnyDevice(), to, data.data(), 32, AsCipherBlob(cipher)), SAR_OK) << c.label;
    // The buffer has exactly the needed size, so a wrong key is the sole ground for refusal, and
    // its fill shows whether anything was written.
    Bytes plain(32, 0x5A);
    ULONG len = 32;
    EXPECT_EQ(SKF_ExtECCDecrypt(AnyDevice(), pri.get(), AsCipherBlob(cipher), plain.data(), &len), c.rc)
        << c.label;
    EXPECT_EQ(plain, c.rc == SAR_OK ? data : Bytes(32, 0x5A)) << c.label;
  }
}

// Every blob here is a heap object of its exact size, so a read beyond it
// (a 512-bit key length read from 32-byte positions, a CipherLen taken at
// its word) is caught by the address sanitizer.
TEST(EccExternal, RefusalsAndOddKeyLengths) {
  Sm2Key key;
  auto pub_512 = std::make_unique<ECCPUBLICKEYBLOB>(*key.pub);
  auto pri_512 = std::make_unique<ECCPRIVATEKEYBLOB>(*key.pri);
  // The key values stay valid in the low 32 bytes and just the stated length is wrong. 512 bits
  // fill the whole 64-byte field and give SAR_FAIL, while 255 and 0 bits count as bad parameters.
  pub_512->BitLen = pri_512->BitLen = 512;
  auto pub_255 = std::make_unique<ECCPUBLICKEYBLOB>(*key.pub);
  auto pri_0 = std::make_unique<ECCPRIVATEKEYBLOB>(*key.pri);
  pub_255->BitLen = 255;
  pri_0->BitLen = 0;
  Bytes data = Seeded(32, 3);
  ECCSIGNATUREBLOB sig{};
  // A genuine signature and ciphertext come first, so that each row of the table below spoils one
  // thing in an otherwise good call.
  ASSERT_EQ(SKF_ExtECCSign(AnyDevice(), key.pri.get(), data.data(), 32, &sig), SAR_OK);
  Bytes cipher(164 + 32);
  ASSERT_EQ(SKF_ExtECCEncrypt(AnyDevice(), key.pub.get(), data.data(), 32, AsCipherBlob(cipher)), SAR_OK);
  // Header-only blobs whose CipherLen makes CipherLen + 97 overflow, or
  // leaves no C2 at all.
  auto header_with = [](ULONG cipher_len) {
    Bytes b(164, 0);
    std::memcpy(&b[160], &cipher_len, 4);
    return b;
  };
  // In 32 bits FFFFFFFF + 97 wraps to 96, and FFFFFF9F + 97 wraps to exactly 0; either sum would
  // pass a plain upper limit. A CipherLen of 0 gives 97 without wrapping and is refused with
  // SAR_FAIL instead.
  Bytes overflow_max = header_with(0xFFFFFFFF), overflow_edge = header_with(0xFFFFFFFF - 96), empty = header_with(0);
  Bytes plain(64);
  ULONG len = 64;
  DEVHANDLE dev = AnyDevice();
  PECCCIPHERBLOB c = AsCipherBlob(cipher);
  struct Case {
    const char *label;
    // The calls run while the array is being built, in row order because braced lists evaluate
    // left to right. They share sig, cipher, plain and len, so a new row must not disturb these
    // for the rows below it.
    ULONG got, want;
  } cases[] = {
      {"sign: null device", SKF_ExtECCSign(nullptr, key.pri.get(), data.data(), 32, &sig), SAR_INVALIDPARAMERR},
      {"sign: null key", SKF_ExtECCSign(dev, nullptr, data.data(), 32, &sig), SAR_INVALIDPARAMERR},
      {"sign: null data", SKF_ExtECCSign(dev, key.pri.get(), nullptr, 32, &sig), SAR_INVALIDPARAMERR},
      {"sign: zero length", SKF_ExtECCSign(dev, key.pri.get(), data.data(), 0, &sig), SAR_INVALIDPARAMERR},
      {"sign: null signature", SKF_ExtECCSign(dev, key.pri.get(), data.data(), 32, nullptr), SAR_INVALIDPARAMERR},
      {"sign: 0 bits", SKF_ExtECCSign(dev, pri_0.get(), data.data(), 32, &sig), SAR_INVALIDPARAMERR},
      {"sign: 512 bits", SKF_ExtECCSign(dev, pri_512.get(), data.data(), 32, &sig), SAR_FAIL},
      {"verify: null device", SKF_ExtECCVerify(nullptr, key.pub.get(), data.data(), 32, &sig), SAR_INVALIDPARAMERR},
      {"verify: null signature", SKF_ExtECCVerify(dev, key.pub.get(), data.data(), 32, nullptr), SAR_INVALIDPARAMERR},
      {"verify: zero length", SKF_ECCVerify(dev, key.pub.get(), data.data(), 0, &sig), SAR_INVALIDPARAMERR},
      {"verify: 255 bits", SKF_ECCVerify(dev, pub_255.get(), data.data(), 32, &sig), SAR_INVALIDPARAMERR},
      {"verify: 512 bits", SKF_ExtECCVerify(dev, pub_512.get(), data.data(), 32, &sig), SAR_FAIL},
      {"encrypt: null key", SKF_ExtECCEncrypt(dev, nullptr, data.data(), 32, c), SAR_INVALIDPARAMERR},
      {"encrypt: null plaintext", SKF_ExtECCEncrypt(dev, key.pub.get(), nullptr, 32, c), SAR_INVALIDPARAMERR},
      {"encrypt: zero length", SKF_ExtECCEncrypt(dev, key.pub.get(), data.data(), 0, c), SAR_INVALIDPARAMERR},
      {"encrypt: null blob", SKF_ExtECCEncrypt(dev, key.pub.get(), data.data(), 32, nullptr), SAR_INVALIDPARAMERR},
      {"encrypt: 512 bits", SKF_ExtECCEncrypt(dev, pub_512.get(), data.data(), 32, c), SAR_FAIL},
      {"decrypt: null device", SKF_ExtECCDecrypt(nullptr, key.pri.get(), c, plain.data(), &len), SAR_INVALIDPARAMERR},
      {"decrypt: null blob", SKF_ExtECCDecrypt(dev, key.pri.get(), nullptr, plain.data(), &len), SAR_INVALIDPARAMERR},
      {"decrypt: null length", SKF_ExtECCDecrypt(dev, key.pri.get(), c, plain.data(), nullptr), SAR_INVALIDPARAMERR},
      {"decrypt: 0 bits", SKF_ExtECCDecrypt(dev, pri_0.get(), c, plain.data(), &len), SAR_INVALIDPARAMERR},
      {"decrypt: 512 bits", SKF_ExtECCDecrypt(dev, pri_512.get(), c, plain.data(), &len), SAR_FAIL},
      {"decrypt: CipherLen FFFFFFFF", SKF_ExtECCDecrypt(dev, key.pri.get(), AsCipherBlob(overflow_max), plain.data(), &len),
       SAR_INVALIDPARAMERR},
      {"decrypt: CipherLen + 97 = 2^32", SKF_ExtECCDecrypt(dev, key.pri.get(), AsCipherBlob(overflow_edge), plain.data(), &len),
       SAR_INVALIDPARAMERR},
      {"decrypt: no C2", SKF_ExtECCDecrypt(dev, key.pri.get(), AsCipherBlob(empty), plain.data(), &len), SAR_FAIL},
  };
  for (const Case &k : cases) EXPECT_EQ(k.got, k.want) << k.label;
}

}  // namespace
}  // namespace skf
