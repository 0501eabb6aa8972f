// SM2 engine: the calling protocol, published examples, agreement with
// OpenSSL's SM2 in both directions, and the argument and failure rules.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <functional>
#include <memory>
#include <thread>

#include "engines/sm2.h"
#include "engines/sm3.h"
#include "engines_vectors.h"

namespace {

// Holds the engine for one test body, as every caller does.
class Sm2Test : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the scope is held from before SetUp until
  // after the body's locals are destroyed. A failed status in SetUp keeps the body from running.
  Sm2CurveScope scope_;
  void SetUp() override { ASSERT_EQ(scope_.status(), SAR_OK); }
};

// Joins the parts in the order given. It builds points (04 || X || Y), signatures (r || s) and
// ciphertexts, where a one-byte part such as {0x04} supplies the form byte.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fixed k, handed out once; a retry fails the operation.
struct FixedNonce {
  // Big-endian bytes of the nonce, as BN_bin2bn reads them.
  Bytes k;
  bool used = false;
  // The second argument is ignored because the value is fixed. Returning false on a second draw
  // makes an engine that rejects k fail, where handing out the same k again could loop without
  // end.
  static bool Draw(BIGNUM *out, const BIGNUM *, void *arg) {
    auto *self = static_cast<FixedNonce *>(arg);
    if (self->used) return false;
    self->used = true;
    return BN_bin2bn(self->k.data(), static_cast<int>(self->k.size()), out) != nullptr;
  }
  // The source carries a pointer to this object, so the object must stay in place and alive until
  // the engine call returns.
  Sm2NonceSource Source() { return {Draw, this}; }
};

// Signs with the engine's own nonce source, so two calls with the same input may differ. EXPECT is
// used because GoogleTest's fatal assertions need a void function; after a failure the caller
// still receives 64 bytes.
Bytes Sign(const Bytes &e, const Bytes &d) {
  Bytes sig(64);
  ULONG len = 64;
  EXPECT_EQ(Sm2Sign(e.data(), ULONG(e.size()), d.data(), ULONG(d.size()), sig.data(), &len), SAR_OK);
  EXPECT_EQ(len, 64u);
  return sig;
}

// Returns the engine's code so that callers can expect success or a given refusal. The signature's
// length is not passed on, so sig must hold 64 bytes.
ULONG Verify(const Bytes &e, const Bytes &sig, const Bytes &point) {
  return Sm2Verify(e.data(), ULONG(e.size()), sig.data(), point.data(), ULONG(point.size()));
}

// The ciphertext is 97 bytes longer than the message: one form byte, 64 bytes of C1 coordinates
// and the 32-byte C3. A 100-byte message gives 197.
Bytes Encrypt(const Bytes &point, const Bytes &msg) {
  Bytes out(msg.size() + 97);
  ULONG len = ULONG(out.size());
  EXPECT_EQ(Sm2Encrypt(point.data(), ULONG(point.size()), msg.data(), ULONG(msg.size()), out.data(), &len), SAR_OK);
  EXPECT_EQ(len, out.size());
  return out;
}

ULONG Decrypt(const Bytes &cipher, const Bytes &d, Bytes &plain) {
  // The 0xEE filling lets a caller see whether a refused decryption touched the output. An input
  // of 97 bytes or fewer still gets a one-byte buffer, so the engine receives a non-null pointer.
  plain.assign(cipher.size() > 97 ? cipher.size() - 97 : 1, 0xEE);
  ULONG len = ULONG(plain.size());
  const ULONG rc = Sm2Decrypt(cipher.data(), ULONG(cipher.size()), d.data(), ULONG(d.size()), plain.data(), &len);
  // The length is checked on success only; after a refusal the caller judges the code and the
  // buffer.
  if (rc == SAR_OK) {
    EXPECT_EQ(len, plain.size());
  }
  return rc;
}

// --- DER forms used by OpenSSL -----------------------------------------

void PutLength(Bytes &out, size_t n) {
  // DER writes lengths below 128 as a single byte. A one-byte message gives a SEQUENCE body of
  // about 105 bytes and stays in this form.
  if (n < 0x80) {
    out.push_back(BYTE(n));
  } else if (n < 0x100) {
    // 0x81 announces one length byte: a body of 204 bytes becomes 81 CC.
    out.insert(out.end(), {0x81, BYTE(n)});
  } else {
    // 0x82 announces two length bytes, high byte first: 1000 becomes 82 03 E8. This form reaches
    // 65535, well above the 1000-byte message that is the longest encoded here.
    out.insert(out.end(), {0x82, BYTE(n >> 8), BYTE(n)});
  }
}

void PutTlv(Bytes &out, BYTE tag, const Bytes &value) {
  out.push_back(tag);
  PutLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Writes an unsigned big-endian value as a minimal DER INTEGER. Leading zeros go until one is
// needed as the sign byte: 00 00 7F becomes 7F, while 00 80 stays as it is. The value must have at
// least one byte, and a value of all zeros ends as a single 00.
void PutInteger(Bytes &out, Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  // A set top bit would read as a negative number, so 80 is written as 00 80.
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  PutTlv(out, 0x02, v);
}

// C1 || C2 || C3 to SEQUENCE {x, y, OCTET STRING C3, OCTET STRING C2}.
Bytes CipherToDer(const Bytes &c) {
  // The input must be at least 97 bytes long, or this unsigned subtraction wraps.
  const size_t m = c.size() - 97;
  Bytes body;
  PutInteger(body, Bytes(c.begin() + 1, c.begin() + 33));
  PutInteger(body, Bytes(c.begin() + 33, c.begin() + 65));
  // C3 goes before C2 in the SEQUENCE although it comes last in the raw form, so it is cut from
  // the end first.
  PutTlv(body, 0x04, Bytes(c.end() - 32, c.end()));
  PutTlv(body, 0x04, Bytes(c.begin() + 65, c.begin() + 65 + m));
  Bytes out;
  PutTlv(out, 0x30, body);
  return out;
}

// A bounded DER reader, enough for the two forms above.
struct DerReader {
  // Held by reference, so the encoded bytes must outlive the reader.
  const Bytes &der;
  // Offset of the next element's tag; each Take moves it forward.
  size_t at = 0;
  // Checks the tag, decodes the length and returns the value bytes. The checks are non-fatal, but
  // der.at throws when a tag or length byte lies past the end, which ends the test instead of
  // reading stray memory.
  Bytes Take(BYTE tag) {
    EXPECT_LT(at + 2, der.size() + 1);
    EXPECT_EQ(der.at(at), tag);
    size_t n = der.at(at + 1);
    at += 2;
    // In the long form the low seven bits count the length bytes that follow. For 82 03 E8 the
    // loop reads two bytes and n goes 0, 3, 1000.
    if (n & 0x80) {
      const size_t bytes = n & 0x7F;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = (n << 8) | der.at(at++);
    }
    EXPECT_LE(at + n, der.size());
    Bytes v(der.begin() + at, der.begin() + at + n);
    // After a SEQUENCE the offset rests on its first member, so the next Take reads that member;
    // after other tags it skips the value.
    at += tag == 0x30 ? 0 : n;  // step into a SEQUENCE
    return v;
  }
  // Brings an INTEGER back to the engine's fixed width. A 33-byte value with a sign byte loses its
  // first byte, and a 31-byte value gains one leading zero.
  Bytes Integer32() {
    Bytes v = Take(0x02);
    while (v.size() > 32) v.erase(v.begin());
    v.insert(v.begin(), 32 - v.size(), 0);
    return v;
  }
};

Bytes DerToCipher(const Bytes &der) {
  DerReader r{der};
  r.Take(0x30);
  // The declarators are evaluated from left to right, so the reads follow the order in the
  // SEQUENCE: x, y, C3, C2. The return line then puts C2 before C3.
  const Bytes x = r.Integer32(), y = r.Integer32(), c3 = r.Take(0x04), c2 = r.Take(0x04);
  return Concat({{0x04}, x, y, c2, c3});
}

Bytes DerToSignature(const Bytes &der) {
  DerReader r{der};
  r.Take(0x30);
  // r is stored before s is read, because each call advances the reader.
  const Bytes rr = r.Integer32();
  return Concat({rr, r.Integer32()});
}

// Inverse of DerToSignature for 64-byte input. PutInteger drops leading zeros and adds sign bytes,
// so the result's length varies with r and s.
Bytes SignatureToDer(const Bytes &sig) {
  Bytes body;
  PutInteger(body, Bytes(sig.begin(), sig.begin() + 32));
  PutInteger(body, Bytes(sig.begin() + 32, sig.end()));
  Bytes out;
  PutTlv(out, 0x30, body);
  return out;
}

// --- OpenSSL's SM2 -------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// One key in two shapes: the OpenSSL object for its calls, and the raw private number and public
// point that the engine takes.
struct KeyPair {
  Pkey pkey;
  Bytes d;      // 32 bytes
  Bytes point;  // 04 || X || Y
};

KeyPair NewKeyPair() {
  KeyPair kp;
  kp.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  EXPECT_NE(kp.pkey, nullptr);
  BIGNUM *d = nullptr;
  // With d null on entry OpenSSL allocates the number, which is why it is freed below.
  EXPECT_EQ(EVP_PKEY_get_bn_param(kp.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  kp.d.resize(32);
  // Pads on the left to 32 bytes, so a private key with leading zero bytes keeps its full width.
  BN_bn2binpad(d, kp.d.data(), 32);
  BN_clear_free(d);
  kp.point.resize(65);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(kp.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, kp.point.data(), 65, &len), 1);
  // A length of 65 confirms the uncompressed form, which tests that cut X and Y out of the point
  // by offset depend on.
  EXPECT_EQ(len, 65u);
  return kp;
}

using PkeyOp = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);

// One EVP_PKEY call (sign, encrypt or decrypt) with its size query.
Bytes PkeyRun(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *), PkeyOp op, const Bytes &in, bool expect_ok = true) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(init(ctx.get()), 1);
  size_t len = 0;
  // With a null output OpenSSL reports an upper bound for the size, not the exact one.
  EXPECT_EQ(op(ctx.get(), nullptr, &len, in.data(), in.size()), 1);
  Bytes out(len);
  const int rc = op(ctx.get(), out.data(), &len, in.data(), in.size());
  EXPECT_EQ(rc == 1, expect_ok);
  // The second call sets the true length. A DER signature can be shorter than the bound, and bytes
  // left at the end would not belong to it. A failed call yields an empty result.
  out.resize(rc == 1 ? len : 0);
  return out;
}

// EVP_PKEY_verify takes e as the finished digest, so neither Z nor a message hash is added here.
// Comparing with 1 turns both a mismatch and an error into false.
bool OpensslVerify(EVP_PKEY *key, const Bytes &e, const Bytes &der) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

// --- Tests ---------------------------------------------------------------

TEST(Sm2Protocol, CurveEqualsOpensslsSm2Curve) {
  Sm2CurveScope scope;
  ASSERT_EQ(scope.status(), SAR_OK);
  std::unique_ptr<EC_GROUP, void (*)(EC_GROUP *)> reference(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
  // EC_GROUP_cmp returns 0 for equal groups.
  EXPECT_EQ(EC_GROUP_cmp(Sm2CurrentGroup(), reference.get(), nullptr), 0);
}

// Outside setup/release every operation answers SAR_NOTINITIALIZEERR, even
// with arguments it would otherwise refuse.
TEST(Sm2Protocol, OperationsOutsideTheProtocolAreRefused) {
  // The test is meaningful only if no curve is set up at the start, so it stops here otherwise.
  ASSERT_EQ(Sm2CurrentGroup(), nullptr);
  Bytes buf(200, 1);
  ULONG len = 200;
  // Each operation takes its input pointer as a parameter, so the same table runs once with a real
  // buffer and once with null.
  const std::pair<const char *, std::function<ULONG(const BYTE *)>> ops[] = {
      {"encrypt", [&](const BYTE *p) { return Sm2Encrypt(p, 65, p, 10, buf.data(), &len); }},
      {"decrypt", [&](const BYTE *p) { return Sm2Decrypt(p, 120, p, 32, buf.data(), &len); }},
      {"sign", [&](const BYTE *p) { return Sm2Sign(p, 32, p, 32, buf.data(), &len); }},
      {"verify", [&](const BYTE *p) { return Sm2Verify(p, 32, p, p, 65); }},
      {"z", [&](const BYTE *p) { return Sm2ComputeZ(p, 16, p, 65, buf.data()); }},
  };
  for (const auto &[name, op] : ops) {
    EXPECT_EQ(op(buf.data()), SAR_NOTINITIALIZEERR) << name;
    // Null would earn SAR_INVALIDPARAMERR inside the protocol; this answer shows that the set-up
    // is checked before the arguments.
    EXPECT_EQ(op(nullptr), SAR_NOTINITIALIZEERR) << name;
  }
  EXPECT_EQ(Sm2CurveSetup(), SAR_OK);
  // A repeated set-up succeeds but is not counted: the single release below already drops the
  // group.
  EXPECT_EQ(Sm2CurveSetup(), SAR_OK);
  EXPECT_NE(Sm2CurrentGroup(), nullptr);
  EXPECT_EQ(Sm2CurveRelease(), SAR_OK);
  EXPECT_EQ(Sm2CurrentGroup(), nullptr);
  // Row 2 is the signing call, refused again once the curve is released.
  EXPECT_EQ(ops[2].second(buf.data()), SAR_NOTINITIALIZEERR);
}

TEST(Sm2Protocol, CallRunsOneOperationUnderTheLock) {
  KeyPair kp = NewKeyPair();
  const Bytes id = {'1', '2', '3'};
  Bytes z(32);
  bool lock_held = false;
  const ULONG rc = Sm2Call([&] {
    // Another thread makes the attempt because try_lock by the owner is undefined for a std::mutex
    // and succeeds for a recursive one. The join below comes before lock_held is used.
    std::thread probe([&] { lock_held = !Sm2EngineLock().try_lock(); });
    probe.join();
    // No set-up precedes this in the test, so its success shows that Sm2Call prepares the curve
    // around the operation; the null group checked afterwards shows that it releases it too.
    return Sm2ComputeZ(id.data(), ULONG(id.size()), kp.point.data(), 65, z.data());
  });
  EXPECT_EQ(rc, SAR_OK);
  EXPECT_TRUE(lock_held);
  EXPECT_EQ(Sm2CurrentGroup(), nullptr);
  // Fatal on failure, so the unlock below runs only when this thread holds the lock.
  ASSERT_TRUE(Sm2EngineLock().try_lock()) << "released after the call";
  Sm2EngineLock().unlock();
}

// Expects the curve to be set up by the calling fixture. A fatal assertion leaves only this
// function, so KnownAnswers goes on with the next case.
void CheckSignatureCase(VectorCase &c) {
  const Bytes point = Concat({{0x04}, c.Get("px"), c.Get("py")});
  const Bytes e = c.Get("e"), r = c.Get("r"), s = c.Get("s");
  const Bytes sig = Concat({r, s});
  EXPECT_EQ(DerToSignature(c.Get("sig_der")), sig);
  // Cases with an identity are followed from the start: Z from the identity and public point, then
  // e as the SM3 digest of Z || msg. The others begin at e.
  if (c.Has("id")) {
    const Bytes id = c.Get("id"), msg = c.Get("msg"), za = c.Get("za");
    Bytes z(32), digest(32);
    ASSERT_EQ(Sm2ComputeZ(id.data(), ULONG(id.size()), point.data(), 65, z.data()), SAR_OK);
    EXPECT_EQ(z, za);
    const Bytes preimage = Concat({za, msg});
    Sm3Digest(preimage.data(), ULONG(preimage.size()), digest.data());
    EXPECT_EQ(digest, e);
  }
  const Bytes d = c.Has("d") ? c.Get("d") : Bytes();
  // With a published k the signature is reproducible and must match byte for byte. Without one it
  // can only be verified.
  if (c.Has("k")) {
    FixedNonce k{c.Get("k")};
    Bytes out(64);
    ULONG len = 64;
    ASSERT_EQ(Sm2SignWithNonce(k.Source(), e.data(), 32, d.data(), ULONG(d.size()), out.data(), &len), SAR_OK);
    EXPECT_EQ(out, sig);
  }
  EXPECT_EQ(Verify(e, sig, point), SAR_OK);
  Bytes flipped = e;
  // One changed bit in the digest must turn the same signature into SAR_INDATAERR.
  flipped.back() ^= 1;
  EXPECT_EQ(Verify(flipped, sig, point), SAR_INDATAERR);
  if (!d.empty()) {
    EXPECT_EQ(Verify(e, Sign(e, d), point), SAR_OK) << "d matches P";
  }
  // The kernel's lenient encoding of r (negative in strict DER) carries the
  // same r and s as sig_der; the engine takes r || s, not DER.
  c.Skip("sig_der_source");
}

void CheckEncryptionCase(VectorCase &c) {
  const Bytes d = c.Get("d"), point = Concat({{0x04}, c.Get("px"), c.Get("py")}), msg = c.Get("msg");
  const Bytes c1c2c3 = c.Get("c1c2c3"), c2 = c.Get("c2"), c3 = c.Get("c3");
  // The vector's own fields are compared first, in raw, C1 || C3 || C2 and DER form, so a damaged
  // vector shows up apart from an engine error.
  EXPECT_EQ(c1c2c3, Concat({{0x04}, c.Get("c1x"), c.Get("c1y"), c2, c3}));
  EXPECT_EQ(c.Get("c1c3c2"), Concat({Bytes(c1c2c3.begin(), c1c2c3.begin() + 65), c3, c2}));
  EXPECT_EQ(DerToCipher(c.Get("der")), c1c2c3);
  if (c.Has("k")) {
    FixedNonce k{c.Get("k")};
    Bytes out(msg.size() + 97);
    ULONG len = ULONG(out.size());
    ASSERT_EQ(Sm2EncryptWithNonce(k.Source(), point.data(), 65, msg.data(), ULONG(msg.size()), out.data(), &len),
              SAR_OK);
    EXPECT_EQ(out, c1c2c3);
    // The published intermediate point: C2 = M ^ KDF(x2 || y2).
    const Bytes xy = Concat({c.Get("x2"), c.Get("y2")});
    Bytes t(msg.size());
    // No length is passed for the input, so xy must hold the 64 bytes of x2 || y2.
    ASSERT_EQ(Sm3Kdf(int32_t(t.size()), t.data(), xy.data()), SAR_OK);
    for (size_t i = 0; i < t.size(); ++i) t[i] ^= msg[i];
    EXPECT_EQ(t, c2);
  }
  Bytes plain;
  // Runs for each case, with or without k, since decryption needs no nonce.
  ASSERT_EQ(Decrypt(c1c2c3, d, plain), SAR_OK);
  EXPECT_EQ(plain, msg);
}

TEST_F(Sm2Test, KnownAnswers) {
  auto cases = LoadVectors("sm2.txt");
  // An empty vector list would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (auto &c : cases) {
    SCOPED_TRACE(c.label());
    // The part field selects the check: 02 for signatures, 04 for encryption, other values for key
    // exchange.
    const Bytes part = c.Get("part");
    if (part == Bytes{0x02}) {
      CheckSignatureCase(c);
    } else if (part == Bytes{0x04}) {
      CheckEncryptionCase(c);
    } else {
      // Key exchange: the engine contributes Z for both sides; the exchange
      // itself is checked with the agreement functions.
      for (const char *side : {"a", "b"}) {
        // The side letter completes the field names: "a" reads ida, pax, pay and za.
        const std::string s(side);
        const Bytes id = c.Get("id" + s);
        const Bytes point = Concat({{0x04}, c.Get("p" + s + "x"), c.Get("p" + s + "y")});
        Bytes z(32);
        ASSERT_EQ(Sm2ComputeZ(id.data(), ULONG(id.size()), point.data(), 65, z.data()), SAR_OK);
        EXPECT_EQ(z, c.Get("z" + s));
      }
      for (const char *f : {"klen", "da", "ra", "rax", "ray", "db", "rb", "rbx", "rby", "k", "xu", "yu", "s1", "s2"}) {
        c.Skip(f);
      }
    }
    c.ExpectAllRead();
  }
}

// Signatures and ciphertexts cross between the engine and OpenSSL in both
// directions, on random keys, digests and message lengths.
TEST_F(Sm2Test, InteroperatesWithOpenssl) {
  // The fixed seed repeats digests and messages from run to run; the keys come from OpenSSL and
  // differ.
  std::mt19937 rng(21);
  // 31, 32 and 33 lie around the 32-byte SM3 output from which the key stream is built, and 1000
  // needs 32 such blocks, the last one cut short. The sizes also exercise the three DER length
  // forms.
  for (size_t len : {1, 31, 32, 33, 64, 100, 1000}) {
    SCOPED_TRACE(len);
    KeyPair kp = NewKeyPair();
    const Bytes e = RandomBytes(rng, 32), msg = RandomBytes(rng, len);

    // The engine signs and OpenSSL verifies; the next two statements go the other way, and
    // encryption follows the same pattern.
    EXPECT_TRUE(OpensslVerify(kp.pkey.get(), e, SignatureToDer(Sign(e, kp.d))));
    const Bytes theirs = PkeyRun(kp.pkey.get(), EVP_PKEY_sign_init, EVP_PKEY_sign, e);
    EXPECT_EQ(Verify(e, DerToSignature(theirs), kp.point), SAR_OK);

    EXPECT_EQ(PkeyRun(kp.pkey.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, CipherToDer(Encrypt(kp.point, msg))),
              msg);
    Bytes plain;
    const Bytes der = PkeyRun(kp.pkey.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, msg);
    ASSERT_EQ(Decrypt(DerToCipher(der), kp.d, plain), SAR_OK);
    EXPECT_EQ(plain, msg);
  }
}

TEST_F(Sm2Test, SizeQueries) {
  KeyPair kp = NewKeyPair();
  const Bytes msg(100, 7), e(32, 9);
  Bytes out(300);
  ULONG len = 0;
  EXPECT_EQ(Sm2Encrypt(kp.point.data(), 65, msg.data(), 100, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 197u);
  // One byte short of the 197 needed (100 + 97). The refusal also writes the needed size, so the
  // caller can retry with it.
  len = 196;
  EXPECT_EQ(Sm2Encrypt(kp.point.data(), 65, msg.data(), 100, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 197u);
  const Bytes cipher = Encrypt(kp.point, msg);
  // The size follows from the ciphertext length alone: 197 - 97 = 100.
  EXPECT_EQ(Sm2Decrypt(cipher.data(), 197, kp.d.data(), 32, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 100u);
  len = 99;
  EXPECT_EQ(Sm2Decrypt(cipher.data(), 197, kp.d.data(), 32, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(Sm2Sign(e.data(), 32, kp.d.data(), 32, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 64u);
  len = 63;
  EXPECT_EQ(Sm2Sign(e.data(), 32, kp.d.data(), 32, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 64u);
  // 97 bytes are refused before the size query is answered.
  len = 5;
  EXPECT_EQ(Sm2Decrypt(cipher.data(), 97, kp.d.data(), 32, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(len, 5u);
}

// One byte is the shortest message allowed, since an empty one is refused; the ciphertext is 1 +
// 97 = 98 bytes.
TEST_F(Sm2Test, OneByteMessageRoundTrip) {
  KeyPair kp = NewKeyPair();
  const Bytes cipher = Encrypt(kp.point, {0x5A});
  EXPECT_EQ(cipher.size(), 98u);
  Bytes plain;
  ASSERT_EQ(Decrypt(cipher, kp.d, plain), SAR_OK);
  EXPECT_EQ(plain, Bytes{0x5A});
}

// Damaged ciphertexts: each row changes one byte and names the code.
TEST_F(Sm2Test, DamagedCiphertexts) {
  KeyPair kp = NewKeyPair();
  const Bytes good = Encrypt(kp.point, Bytes(40, 3));
  // Byte 64 is the last byte of Y. Its low bit decides which hybrid form byte is right: 06 for
  // even, 07 for odd.
  const bool y_odd = good[64] & 1;
  struct Row {
    const char *what;
    // Offset into the ciphertext: 0 is the form byte, 1 to 64 are C1, 65 to 104 are C2 and 105 to
    // 136 are C3 for this 40-byte message.
    size_t at;
    BYTE value;
    bool set;  // replace the byte (else XOR 1 into it)
    ULONG code;
  };
  const Row rows[] = {
      {"C2 first byte", 65, 0, false, SAR_INDATAERR},
      {"C2 last byte", 65 + 39, 0, false, SAR_INDATAERR},
      {"C3 last byte", good.size() - 1, 0, false, SAR_INDATAERR},
      {"form 02", 0, 0x02, true, SAR_INVALIDPARAMERR},
      {"form 03", 0, 0x03, true, SAR_INVALIDPARAMERR},
      {"form 05", 0, 0x05, true, SAR_INVALIDPARAMERR},
      {"form 00", 0, 0x00, true, SAR_INVALIDPARAMERR},
      {"hybrid, wrong parity", 0, BYTE(y_odd ? 0x06 : 0x07), true, SAR_INVALIDPARAMERR},
      {"C1 off the curve", 64, 0, false, SAR_UNKNOWNERR},
  };
  for (const auto &row : rows) {
    Bytes bad = good;
    bad[row.at] = row.set ? row.value : bad[row.at] ^ 1;
    Bytes plain;
    EXPECT_EQ(Decrypt(bad, kp.d, plain), row.code) << row.what;
    // The Decrypt helper filled the buffer with 0xEE, so finding it intact shows that no
    // unverified plaintext was released.
    EXPECT_EQ(plain, Bytes(40, 0xEE)) << row.what << ": output untouched";
  }
  Bytes hybrid = good;
  // The hybrid form with the right parity names the same point, so the ciphertext still decrypts.
  hybrid[0] = y_odd ? 0x07 : 0x06;
  Bytes plain;
  EXPECT_EQ(Decrypt(hybrid, kp.d, plain), SAR_OK);
  Bytes wrong_key = kp.d;
  // The changed key is still usable and C1 is still on the curve, so the mismatch shows only when
  // C3 is compared.
  wrong_key[31] ^= 1;
  EXPECT_EQ(Decrypt(good, wrong_key, plain), SAR_INDATAERR);
}

// Out-of-range signatures are refused before the public key is looked at:
// the point given here is not even decodable.
TEST_F(Sm2Test, SignatureRangeChecks) {
  // The order of the curve's group. Its last byte is 23, so subtracting 1 or 2 from that byte
  // needs no borrow.
  const Bytes n = HexBytes("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123");
  Bytes n_minus_1 = n;
  n_minus_1[31] -= 1;
  const Bytes one = Concat({Bytes(31, 0), {1}}), zero(32, 0), e(32, 1), bad_point = {0x05};
  Bytes n_minus_2 = n;
  n_minus_2[31] -= 2;
  const Bytes two = Concat({Bytes(31, 0), {2}});
  // Both r and s must lie in 1 to n - 1, and their sum must not be 0 mod n. The last two rows pass
  // the single checks but add up to n: 2 + (n - 2) and (n - 1) + 1.
  const std::pair<const char *, Bytes> rows[] = {
      {"r = 0", Concat({zero, one})},      {"s = 0", Concat({one, zero})},
      {"r = n", Concat({n, one})},         {"s = n", Concat({one, n})},
      {"r + s = n", Concat({two, n_minus_2})}, {"r = n - 1, s = 1", Concat({n_minus_1, one})},
  };
  for (const auto &[what, sig] : rows) {
    EXPECT_EQ(Sm2Verify(e.data(), 32, sig.data(), bad_point.data(), 1), SAR_INDATAERR) << what;
  }
}

TEST_F(Sm2Test, SignaturesKeepLeadingZeroBytes) {
  KeyPair kp = NewKeyPair();
  std::mt19937 rng(4);
  bool r_short = false, s_short = false;
  // A leading zero byte turns up in about one of 256 values, so 4000 tries miss it for r or for s
  // with a chance of roughly one in several million.
  for (int i = 0; i < 4000 && !(r_short && s_short); ++i) {
    const Bytes e = RandomBytes(rng, 32);
    const Bytes sig = Sign(e, kp.d);
    // Only the signatures of interest are verified, which keeps the loop short.
    if (sig[0] != 0 && sig[32] != 0) continue;
    r_short |= sig[0] == 0;
    s_short |= sig[32] == 0;
    EXPECT_EQ(Verify(e, sig, kp.point), SAR_OK);
    // The DER form drops the leading zeros, so OpenSSL checks the numbers while the engine checks
    // the fixed-width layout.
    EXPECT_TRUE(OpensslVerify(kp.pkey.get(), e, SignatureToDer(sig)));
  }
  EXPECT_TRUE(r_short && s_short);
}

TEST_F(Sm2Test, PublicPointForms) {
  KeyPair kp = NewKeyPair();
  const Bytes e(32, 3);
  const Bytes sig = Sign(e, kp.d);
  const bool y_odd = kp.point[64] & 1;
  const Bytes x(kp.point.begin() + 1, kp.point.begin() + 33);
  struct Row {
    const char *what;
    Bytes point;
    ULONG code;
  };
  // X with an extra leading zero is the same number, but the encoding is 34 bytes long and is
  // refused.
  Bytes long_x = Concat({{0x02, 0x00}, x});
  const Row rows[] = {
      {"uncompressed", kp.point, SAR_OK},
      {"compressed", Concat({{BYTE(y_odd ? 0x03 : 0x02)}, x}), SAR_OK},
      {"compressed, other root", Concat({{BYTE(y_odd ? 0x02 : 0x03)}, x}), SAR_INDATAERR},
      {"hybrid", Concat({{BYTE(y_odd ? 0x07 : 0x06)}, Bytes(kp.point.begin() + 1, kp.point.end())}), SAR_OK},
      {"hybrid, wrong parity", Concat({{BYTE(y_odd ? 0x06 : 0x07)}, Bytes(kp.point.begin() + 1, kp.point.end())}),
       SAR_INVALIDPARAMERR},
      {"form 05", Concat({{0x05}, Bytes(kp.point.begin() + 1, kp.point.end())}), SAR_INVALIDPARAMERR},
      {"even length", Bytes(kp.point.begin(), kp.point.end() - 1), SAR_INVALIDPARAMERR},
      {"33-byte X", long_x, SAR_INVALIDPARAMERR},
      {"off the curve", Concat({Bytes(kp.point.begin(), kp.point.end() - 1), {BYTE(kp.point[64] ^ 1)}}),
       SAR_UNKNOWNERR},
  };
  // The codes separate three kinds of failure: a malformed encoding, a point off the curve, and a
  // valid point that is the wrong key. The other root is the last kind, as it decodes to the
  // negated point.
  for (const auto &row : rows) EXPECT_EQ(Verify(e, sig, row.point), row.code) << row.what;
  // A 65-byte encoding round-trips through decode and encode.
  std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> ctx(BN_CTX_new(), BN_CTX_free);
  // The point belongs to the current group, so it needs the fixture's scope, which outlives this
  // local.
  std::unique_ptr<EC_POINT, void (*)(EC_POINT *)> p(EC_POINT_new(Sm2CurrentGroup()), EC_POINT_free);
  // Row 1 is the 33-byte compressed form, so decoding has to recover Y for the encoded result to
  // equal the original 65 bytes.
  ASSERT_EQ(Sm2DecodePoint(rows[1].point.data(), 33, ctx.get(), p.get()), SAR_OK);
  Bytes encoded(65);
  ULONG len = 0;
  ASSERT_EQ(Sm2EncodePoint(p.get(), ctx.get(), encoded.data(), &len), SAR_OK);
  EXPECT_EQ(len, 65u);
  EXPECT_EQ(encoded, kp.point);
}

TEST_F(Sm2Test, IdentityLengthLimit) {
  KeyPair kp = NewKeyPair();
  // Z covers the identity's length in bits as a 16-bit field: 8191 * 8 = 65528 fits, 8192 * 8 =
  // 65536 does not.
  const Bytes id(8192, 'a');
  Bytes z(32);
  EXPECT_EQ(Sm2ComputeZ(id.data(), 8191, kp.point.data(), 65, z.data()), SAR_OK);
  EXPECT_EQ(Sm2ComputeZ(id.data(), 8192, kp.point.data(), 65, z.data()), SAR_INVALIDPARAMERR);
  // A public point of the wrong length gives SAR_UNKNOWNERR here, whereas Sm2Verify answers
  // SAR_INVALIDPARAMERR for an even length.
  EXPECT_EQ(Sm2ComputeZ(id.data(), 16, kp.point.data(), 64, z.data()), SAR_UNKNOWNERR);
}

// Null and zero-length required arguments, one row per argument.
TEST_F(Sm2Test, RequiredArguments) {
  KeyPair kp = NewKeyPair();
  const BYTE *p = kp.point.data();
  const BYTE *d = kp.d.data();
  const Bytes data(200, 1);
  const BYTE *m = data.data();
  Bytes out(300);
  BYTE *o = out.data();
  // The lambdas capture this by reference, so one variable serves all rows and a refusal that
  // wrote to it would show below.
  ULONG len = 300;
  const std::pair<const char *, std::function<ULONG()>> rows[] = {
      {"enc point", [&] { return Sm2Encrypt(nullptr, 65, m, 10, o, &len); }},
      {"enc point len 0", [&] { return Sm2Encrypt(p, 0, m, 10, o, &len); }},
      {"enc point len even", [&] { return Sm2Encrypt(p, 64, m, 10, o, &len); }},
      {"enc msg", [&] { return Sm2Encrypt(p, 65, nullptr, 10, o, &len); }},
      {"enc msg len 0", [&] { return Sm2Encrypt(p, 65, m, 0, o, &len); }},
      {"enc len ptr", [&] { return Sm2Encrypt(p, 65, m, 10, o, nullptr); }},
      {"dec cipher", [&] { return Sm2Decrypt(nullptr, 120, d, 32, o, &len); }},
      {"dec key", [&] { return Sm2Decrypt(m, 120, nullptr, 32, o, &len); }},
      {"dec key len 0", [&] { return Sm2Decrypt(m, 120, d, 0, o, &len); }},
      {"dec key len 33", [&] { return Sm2Decrypt(m, 120, m, 33, o, &len); }},
      {"dec len ptr", [&] { return Sm2Decrypt(m, 120, d, 32, o, nullptr); }},
      {"sign digest", [&] { return Sm2Sign(nullptr, 32, d, 32, o, &len); }},
      {"sign digest len 0", [&] { return Sm2Sign(m, 0, d, 32, o, &len); }},
      {"sign key", [&] { return Sm2Sign(m, 32, nullptr, 32, o, &len); }},
      {"sign key len 0", [&] { return Sm2Sign(m, 32, d, 0, o, &len); }},
      {"sign len ptr", [&] { return Sm2Sign(m, 32, d, 32, o, nullptr); }},
      {"verify digest", [&] { return Sm2Verify(nullptr, 32, m, p, 65); }},
      {"verify digest len 0", [&] { return Sm2Verify(m, 0, m, p, 65); }},
      {"verify signature", [&] { return Sm2Verify(m, 32, nullptr, p, 65); }},
      {"verify point", [&] { return Sm2Verify(m, 32, m, nullptr, 65); }},
      {"verify point len 0", [&] { return Sm2Verify(m, 32, m, p, 0); }},
      {"z id", [&] { return Sm2ComputeZ(nullptr, 16, p, 65, o); }},
      {"z id len 0", [&] { return Sm2ComputeZ(m, 0, p, 65, o); }},
      {"z point", [&] { return Sm2ComputeZ(m, 16, nullptr, 65, o); }},
      {"z point len 0", [&] { return Sm2ComputeZ(m, 16, p, 0, o); }},
  };
  for (const auto &[what, call] : rows) {
    EXPECT_EQ(call(), SAR_INVALIDPARAMERR) << what;
    EXPECT_EQ(len, 300u) << what;
  }
  // Checked once after the loop: no refused call may have written to the shared output.
  EXPECT_EQ(out, Bytes(300, 0));
}

TEST_F(Sm2Test, KeyWithoutInverseFailsToSign) {
  // d = n - 1 makes 1 + d = 0 mod n.
  const Bytes d = HexBytes("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122");
  const Bytes e(32, 1);
  Bytes out(64);
  ULONG len = 64;
  // Signing multiplies by the inverse of 1 + d, which does not exist here, so a new nonce cannot
  // help and the call must end with an error.
  EXPECT_EQ(Sm2Sign(e.data(), 32, d.data(), 32, out.data(), &len), SAR_UNKNOWNERR);
}

// The range check every user of a caller's private key makes, outside the
// curve set-up, for keys of any length up to 32 bytes.
TEST(Sm2PrivateKey, RangeIsOneToOrderMinusTwo) {
  // The first 61 of the order's 64 hex digits; the rows append the last three. The order ends in
  // 123, so 121 gives n - 2, the largest key accepted.
  const std::string n = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54";
  struct Case {
    const char *label;
    Bytes d;
    bool in_range;
  } cases[] = {
      {"1", Bytes{0x01}, true},
      {"1 in 32 bytes", HexBytes(std::string(63, '0') + "1"), true},
      {"n - 2", HexBytes(n + "121"), true},
      {"n - 2 - 2^8", HexBytes(n.substr(0, 58) + "d54021"), true},
      {"31 bytes of FF", Bytes(31, 0xFF), true},
      {"0", Bytes(32, 0), false},
      {"0 in one byte", Bytes{0x00}, false},
      {"n - 1", HexBytes(n + "122"), false},
      {"n", HexBytes(n + "123"), false},
      {"n + 2^8", HexBytes(n.substr(0, 58) + "d54223"), false},
      {"2^256 - 1", Bytes(32, 0xFF), false},
      {"33 bytes", Concat({Bytes{0x00}, HexBytes(std::string(63, '0') + "1")}), false},
  };
  // The rows that differ by 2^8 change the second-lowest byte, so a check of the last byte alone
  // would not pass. 31 bytes of FF are below n because the value is shorter, and 33 bytes are
  // refused even though they encode 1.
  for (const Case &c : cases) {
    EXPECT_EQ(Sm2PrivateKeyInRange(c.d.data(), ULONG(c.d.size())), c.in_range) << c.label;
  }
  EXPECT_FALSE(Sm2PrivateKeyInRange(nullptr, 32));
  // The pointer is valid here and only the length is zero.
  EXPECT_FALSE(Sm2PrivateKeyInRange(cases[0].d.data(), 0));
}

TEST(Sm2Hex, Conversion) {
  BYTE out[4] = {0, 0, 0, 0};
  // The first argument counts hex digits, not bytes: 8 digits fill 4 bytes. Upper and lower case
  // may be mixed.
  EXPECT_EQ(Sm2HexToBytes(8, out, "0aFf10e9"), SAR_OK);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x0A, 0xFF, 0x10, 0xE9}));
  BYTE partial[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Sm2HexToBytes(6, partial, "12g456"), SAR_INDATAERR);
  // Conversion goes pair by pair and stops at "g4": the first byte is already written, and the
  // rest keep their 0xEE.
  EXPECT_EQ(Bytes(partial, partial + 3), (Bytes{0x12, 0xEE, 0xEE}));
  // An odd number of digits cannot form whole bytes.
  EXPECT_EQ(Sm2HexToBytes(3, out, "123"), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Sm2HexToBytes(2, nullptr, "12"), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Sm2HexToBytes(2, out, nullptr), SAR_INVALIDPARAMERR);
}

}  // namespace
