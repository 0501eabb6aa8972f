// The SM2 engine against a reference built on OpenSSL's big-number and
// point arithmetic: random cases of signing, verification, encryption,
// decryption and Z, and the edge cases of scalars, keys and point encodings.
//
// SKF_SM2_DIFF_CASES sets the number of random cases (each operation
// counts one), default 5000; SKF_SM2_DIFF_SEED fixes the random seed, which
// a failure prints. The long run: SKF_SM2_DIFF_CASES=1000000 ctest -L
// sm2_differential.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engines/sm2.h"
#include "engines/sm2_point.h"
#include "support/openssl_owned.h"
#include "engines/sm3.h"

namespace {

using Bytes = std::vector<BYTE>;

using namespace skf::support;  // BnFree, PointFree, CtxFree, Bn, Point

// --- the reference --------------------------------------------------------

class Reference {
 public:
  Reference() : group_(EC_GROUP_new_by_curve_name(NID_sm2)), ctx_(BN_CTX_new()) {}
  ~Reference() { EC_GROUP_free(group_); }
  Reference(const Reference &) = delete;
  Reference &operator=(const Reference &) = delete;

  const BIGNUM *n() const { return EC_GROUP_get0_order(group_); }
  const EC_GROUP *group() const { return group_; }

  Bn Num(const Bytes &b) const { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
  static Bytes Out(const BIGNUM *v, size_t len = 32) {
    Bytes b(len);
    EXPECT_EQ(BN_bn2binpad(v, b.data(), static_cast<int>(len)), static_cast<int>(len));
    return b;
  }

  // [k]G + [t]P (either may be null); empty when the result is infinity.
  Bytes Mul(const BIGNUM *k, const EC_POINT *p, const BIGNUM *t) {
    Point r(EC_POINT_new(group_));
    EXPECT_EQ(EC_POINT_mul(group_, r.get(), k, p, t, ctx_.get()), 1);
    return Affine(r.get());
  }
  Bytes Affine(const EC_POINT *p) {
    if (EC_POINT_is_at_infinity(group_, p)) return {};
    Bn x(BN_new()), y(BN_new());
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group_, p, x.get(), y.get(), ctx_.get()), 1);
    Bytes out = Out(x.get());
    const Bytes yb = Out(y.get());
    out.insert(out.end(), yb.begin(), yb.end());
    return out;
  }
  Point Decode(const Bytes &xy) {
    Bytes enc = {0x04};
    enc.insert(enc.end(), xy.begin(), xy.end());
    Point p(EC_POINT_new(group_));
    EXPECT_EQ(EC_POINT_oct2point(group_, p.get(), enc.data(), enc.size(), ctx_.get()), 1);
    return p;
  }

  // r || s for digest e, key d and nonce k in [1, n - 1]; empty when this k
  // must be drawn again (r = 0, r + k = n, s = 0).
  Bytes Sign(const Bytes &e, const Bytes &d, const Bytes &k) {
    Bn bk = Num(k), be = Num(e), bd = Num(d), r(BN_new()), s(BN_new()), t(BN_new());
    const Bytes kg = Mul(bk.get(), nullptr, nullptr);
    Bn x1 = Num(Bytes(kg.begin(), kg.begin() + 32));
    BN_mod_add(r.get(), be.get(), x1.get(), n(), ctx_.get());
    BN_mod_add(t.get(), r.get(), bk.get(), n(), ctx_.get());
    if (BN_is_zero(r.get()) || BN_is_zero(t.get())) return {};
    // s = (1 + d)^-1 (k - r d)
    BN_add_word(bd.get(), 1);
    BN_mod_inverse(t.get(), bd.get(), n(), ctx_.get());
    BN_sub_word(bd.get(), 1);
    BN_mod_mul(s.get(), r.get(), bd.get(), n(), ctx_.get());
    BN_mod_sub(s.get(), bk.get(), s.get(), n(), ctx_.get());
    BN_mod_mul(s.get(), s.get(), t.get(), n(), ctx_.get());
    if (BN_is_zero(s.get())) return {};
    Bytes out = Out(r.get());
    const Bytes sb = Out(s.get());
    out.insert(out.end(), sb.begin(), sb.end());
    return out;
  }

  bool Verify(const Bytes &e, const Bytes &sig, const EC_POINT *p) {
    Bn r = Num(Bytes(sig.begin(), sig.begin() + 32)), s = Num(Bytes(sig.begin() + 32, sig.end()));
    Bn be = Num(e), t(BN_new());
    for (const BIGNUM *v : {r.get(), s.get()}) {
      if (BN_is_zero(v) || BN_cmp(v, n()) >= 0) return false;
    }
    BN_mod_add(t.get(), r.get(), s.get(), n(), ctx_.get());
    if (BN_is_zero(t.get())) return false;
    const Bytes xy = Mul(s.get(), p, t.get());
    if (xy.empty()) return false;
    Bn x1 = Num(Bytes(xy.begin(), xy.begin() + 32));
    BN_mod_add(x1.get(), be.get(), x1.get(), n(), ctx_.get());
    return BN_cmp(x1.get(), r.get()) == 0;
  }

  // C1 || C2 || C3; empty when this k must be drawn again.
  Bytes Encrypt(const EC_POINT *p, const Bytes &msg, const Bytes &k) {
    Bn bk = Num(k);
    const Bytes c1 = Mul(bk.get(), nullptr, nullptr), xy = Mul(nullptr, p, bk.get());
    Bytes t(msg.size());
    Sm3Kdf(static_cast<int32_t>(t.size()), t.data(), xy.data());
    Bytes out = {0x04};
    out.insert(out.end(), c1.begin(), c1.end());
    bool all_zero = true;
    for (size_t i = 0; i < msg.size(); ++i) {
      out.push_back(msg[i] ^ t[i]);
      all_zero = all_zero && t[i] == 0;
    }
    if (all_zero) return {};
    Bytes pre(xy.begin(), xy.begin() + 32);
    pre.insert(pre.end(), msg.begin(), msg.end());
    pre.insert(pre.end(), xy.begin() + 32, xy.end());
    Bytes c3(32);
    Sm3Digest(pre.data(), static_cast<ULONG>(pre.size()), c3.data());
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
  }

  Bytes Z(const Bytes &id, const Bytes &xy) {
    Bytes pre = {static_cast<BYTE>(id.size() * 8 >> 8), static_cast<BYTE>(id.size() * 8)};
    pre.insert(pre.end(), id.begin(), id.end());
    Bn a(BN_new()), b(BN_new());
    EC_GROUP_get_curve(group_, nullptr, a.get(), b.get(), ctx_.get());
    for (const BIGNUM *v : {a.get(), b.get()}) {
      const Bytes vb = Out(v);
      pre.insert(pre.end(), vb.begin(), vb.end());
    }
    const Bytes g = Affine(EC_GROUP_get0_generator(group_));
    pre.insert(pre.end(), g.begin(), g.end());
    pre.insert(pre.end(), xy.begin(), xy.end());
    Bytes z(32);
    Sm3Digest(pre.data(), static_cast<ULONG>(pre.size()), z.data());
    return z;
  }

 private:
  EC_GROUP *group_;
  std::unique_ptr<BN_CTX, CtxFree> ctx_;
};

// Hands out the given nonces in turn; drawing past them fails.
struct Nonces {
  std::vector<Bytes> ks;
  size_t next = 0;
  static bool Draw(BIGNUM *out, const BIGNUM *, void *arg) {
    auto *self = static_cast<Nonces *>(arg);
    if (self->next == self->ks.size()) return false;
    const Bytes &k = self->ks[self->next++];
    return BN_bin2bn(k.data(), static_cast<int>(k.size()), out) != nullptr;
  }
  Sm2NonceSource Source() { return {Draw, this}; }
};

// --- engine calls ---------------------------------------------------------

Bytes Cat(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

ULONG EngineSign(const Bytes &e, const Bytes &d, std::vector<Bytes> ks, Bytes &sig) {
  Nonces nonces{std::move(ks)};
  sig.assign(64, 0);
  ULONG len = 64;
  return Sm2SignWithNonce(nonces.Source(), e.data(), ULONG(e.size()), d.data(), ULONG(d.size()), sig.data(), &len);
}

ULONG EngineEncrypt(const Bytes &point, const Bytes &msg, std::vector<Bytes> ks, Bytes &out) {
  Nonces nonces{std::move(ks)};
  out.assign(msg.size() + 97, 0);
  ULONG len = ULONG(out.size());
  return Sm2EncryptWithNonce(nonces.Source(), point.data(), ULONG(point.size()), msg.data(), ULONG(msg.size()),
                             out.data(), &len);
}

ULONG EngineDecrypt(const Bytes &cipher, const Bytes &d, Bytes &plain) {
  plain.assign(cipher.size() - 97, 0);
  ULONG len = ULONG(plain.size());
  return Sm2Decrypt(cipher.data(), ULONG(cipher.size()), d.data(), ULONG(d.size()), plain.data(), &len);
}

ULONG EngineVerify(const Bytes &e, const Bytes &sig, const Bytes &point) {
  return Sm2Verify(e.data(), ULONG(e.size()), sig.data(), point.data(), ULONG(point.size()));
}

// --- random cases -----------------------------------------------------------

size_t EnvCount(const char *name, size_t fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
}

class Cases {
 public:
  explicit Cases(uint64_t seed) : rng_(seed) {}
  Bytes Random(size_t len) {
    Bytes b(len);
    for (auto &x : b) x = static_cast<BYTE>(rng_());
    return b;
  }
  // A number in [1, n - 2], sometimes with leading zero bytes.
  Bytes Scalar(Reference &ref) {
    Bn v(BN_new()), range(BN_dup(ref.n()));
    BN_sub_word(range.get(), 2);
    Bn raw = ref.Num(Random(40));
    BN_mod(v.get(), raw.get(), range.get(), BnCtx());
    BN_add_word(v.get(), 1);
    if (rng_() % 8 == 0) BN_rshift(v.get(), v.get(), 8 * (1 + rng_() % 3));
    if (BN_is_zero(v.get())) BN_one(v.get());
    return Reference::Out(v.get());
  }
  size_t Below(size_t n) { return rng_() % n; }

 private:
  BN_CTX *BnCtx() {
    if (!ctx_) ctx_.reset(BN_CTX_new());
    return ctx_.get();
  }
  std::mt19937_64 rng_;
  std::unique_ptr<BN_CTX, CtxFree> ctx_;
};

// Some encoding of the point with coordinates xy: uncompressed, compressed
// or hybrid.
Bytes Encoding(const Bytes &xy, size_t form) {
  const BYTE y_odd = xy[63] & 1;
  switch (form % 3) {
    case 0:
      return Cat({0x04}, xy);
    case 1:
      return Cat({static_cast<BYTE>(0x02 | y_odd)}, Bytes(xy.begin(), xy.begin() + 32));
    default:
      return Cat({static_cast<BYTE>(0x06 | y_odd)}, xy);
  }
}

// One round: a key, a signature and a ciphertext, each checked against the
// reference, and a damaged copy of each; five cases.
void RandomRound(Reference &ref, Cases &cases, uint64_t seed, size_t round) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
  const Bytes d = cases.Scalar(ref), k = cases.Scalar(ref);
  Bn bd = ref.Num(d);
  const Bytes xy = ref.Mul(bd.get(), nullptr, nullptr);
  const Bytes point = Encoding(xy, cases.Below(3));
  Point p = ref.Decode(xy);
  // Z
  Bytes z(32);
  const Bytes id = cases.Random(1 + cases.Below(40));
  ASSERT_EQ(Sm2ComputeZ(id.data(), ULONG(id.size()), point.data(), ULONG(point.size()), z.data()), SAR_OK);
  EXPECT_EQ(z, ref.Z(id, xy));
  // sign
  const Bytes e = cases.Random(cases.Below(4) == 0 ? 1 + cases.Below(64) : 32);
  const Bytes expected = ref.Sign(e, d, k);
  Bytes sig;
  const ULONG sign_rc = EngineSign(e, d, {k}, sig);
  if (expected.empty()) {
    EXPECT_EQ(sign_rc, SAR_UNKNOWNERR);
    return;
  }
  ASSERT_EQ(sign_rc, SAR_OK);
  EXPECT_EQ(sig, expected);
  // verify, the signature as made and damaged
  EXPECT_EQ(EngineVerify(e, sig, point), SAR_OK);
  Bytes bad = sig;
  bad[cases.Below(64)] ^= static_cast<BYTE>(1 + cases.Below(255));
  EXPECT_EQ(EngineVerify(e, bad, point) == SAR_OK, ref.Verify(e, bad, p.get()));
  // encrypt and decrypt
  const Bytes msg = cases.Random(1 + cases.Below(100));
  const Bytes cipher_ref = ref.Encrypt(p.get(), msg, k);
  Bytes cipher, plain;
  ASSERT_EQ(EngineEncrypt(Encoding(xy, cases.Below(3)), msg, {k}, cipher), cipher_ref.empty() ? SAR_UNKNOWNERR : SAR_OK);
  if (cipher_ref.empty()) return;
  EXPECT_EQ(cipher, cipher_ref);
  ASSERT_EQ(EngineDecrypt(cipher, d, plain), SAR_OK);
  EXPECT_EQ(plain, msg);
  Bytes damaged = cipher;
  damaged[65 + cases.Below(damaged.size() - 65)] ^= 0x01;
  EXPECT_EQ(EngineDecrypt(damaged, d, plain), SAR_INDATAERR);
}

TEST(Sm2Differential, RandomCasesAgreeWithReference) {
  const size_t total = EnvCount("SKF_SM2_DIFF_CASES", 5000);
  const uint64_t seed = EnvCount("SKF_SM2_DIFF_SEED", std::random_device{}());
  const size_t threads = std::max<size_t>(1, std::min<size_t>(8, std::thread::hardware_concurrency() / 2));
  const size_t rounds = (total + 4) / 5;
  std::printf("seed %llu, %zu rounds in %zu threads\n", static_cast<unsigned long long>(seed), rounds, threads);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      Sm2CurveScope scope;
      ASSERT_EQ(scope.status(), SAR_OK);
      Reference ref;
      Cases cases(seed + w);
      for (size_t i = w; i < rounds && !testing::Test::HasFailure(); i += threads) RandomRound(ref, cases, seed + w, i);
    });
  }
  for (auto &t : workers) t.join();
}

// The field product without MULX/ADX, which processors without them run.
TEST(Sm2Differential, RandomCasesWithoutMulxAdx) {
  const uint64_t seed = EnvCount("SKF_SM2_DIFF_SEED", std::random_device{}());
  Sm2CurveScope scope;
  ASSERT_EQ(scope.status(), SAR_OK);
  Reference ref;
  Cases cases(seed);
  sm2::FeSetMulxAdx(false);
  for (size_t i = 0; i < 100 && !HasFailure(); ++i) RandomRound(ref, cases, seed, i);
  sm2::FeSetMulxAdx(true);
}

// --- edge cases -------------------------------------------------------------

class Sm2Edges : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(scope_.status(), SAR_OK); }
  // n + delta (delta may be negative), as 32 bytes.
  Bytes OrderPlus(long delta) {
    Bn v(BN_dup(ref_.n()));
    if (delta < 0) {
      BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
    } else {
      BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
    }
    return Reference::Out(v.get());
  }
  static Bytes Small(BYTE v) {
    Bytes b(32, 0);
    b[31] = v;
    return b;
  }
  Bytes PublicOf(const Bytes &d) {
    Bn bd = ref_.Num(d);
    return ref_.Mul(bd.get(), nullptr, nullptr);
  }
  Sm2CurveScope scope_;
  Reference ref_;
};

// Nonces at the ends of [1, n - 1] and around the window boundaries give
// the reference's signature and ciphertext; 0 and n give no point.
TEST_F(Sm2Edges, NonceEdgesAgreeWithReference) {
  const Bytes d = Small(7), xy = PublicOf(d);
  Point p = ref_.Decode(xy);
  const Bytes e(32, 0x5A), msg = {1, 2, 3};
  // 2^256 - n and 2^255: the top row of the fixed-base table after partial
  // sums near its edge.
  Bn w(BN_new());
  BN_set_bit(w.get(), 256);
  BN_sub(w.get(), w.get(), ref_.n());
  const Bytes wrap = Reference::Out(w.get());
  Bytes half(32, 0);
  half[0] = 0x80;
  const Bytes ks[] = {Small(1), Small(2), Small(16), Small(17), Small(31), Small(32), Small(33), wrap, half,
                      OrderPlus(-1), OrderPlus(-2), OrderPlus(-6), OrderPlus(-16), OrderPlus(-33)};
  for (const Bytes &k : ks) {
    SCOPED_TRACE(testing::PrintToString(k));
    Bytes sig, cipher;
    ASSERT_EQ(EngineSign(e, d, {k}, sig), SAR_OK);
    EXPECT_EQ(sig, ref_.Sign(e, d, k));
    ASSERT_EQ(EngineEncrypt(Cat({0x04}, xy), msg, {k}, cipher), SAR_OK);
    EXPECT_EQ(cipher, ref_.Encrypt(p.get(), msg, k));
  }
  Bytes out;
  EXPECT_EQ(EngineSign(e, d, {OrderPlus(0)}, out), SAR_UNKNOWNERR);
  EXPECT_EQ(EngineEncrypt(Cat({0x04}, xy), msg, {OrderPlus(0)}, out), SAR_UNKNOWNERR);
  EXPECT_EQ(EngineSign(e, d, {Small(0)}, out), SAR_UNKNOWNERR) << "0 is drawn again; the source has no more";
}

// Private keys at the edges: decryption needs [d]C1 for d up to n - 1 (n - 6
// is where the last window's addition meets equal points), d = n gives the
// point at infinity; signing refuses n - 1 (1 + d = n).
TEST_F(Sm2Edges, KeyEdgesAgreeWithReference) {
  const Bytes msg = {9, 8, 7, 6};
  const Bytes keys[] = {Small(1), Small(2), Small(6), OrderPlus(-2), OrderPlus(-6), OrderPlus(-7), OrderPlus(-1),
                        Bytes{0x00, 0x00, 0x05}, Bytes{0x05}};
  for (const Bytes &d : keys) {
    SCOPED_TRACE(testing::PrintToString(d));
    const Bytes xy = PublicOf(d);
    Point p = ref_.Decode(xy);
    const Bytes cipher = ref_.Encrypt(p.get(), msg, Small(3));
    Bytes plain;
    ASSERT_EQ(EngineDecrypt(cipher, d, plain), SAR_OK);
    EXPECT_EQ(plain, msg);
    Bytes sig;
    const Bytes e(32, 0x11);
    if (d == OrderPlus(-1)) {
      EXPECT_EQ(EngineSign(e, d, {Small(5)}, sig), SAR_UNKNOWNERR);
      continue;
    }
    ASSERT_EQ(EngineSign(e, d, {Small(5)}, sig), SAR_OK);
    EXPECT_EQ(sig, ref_.Sign(e, d, Small(5)));
    EXPECT_EQ(EngineVerify(e, sig, Cat({0x04}, xy)), SAR_OK);
  }
  Bytes plain;
  const Bytes xy = PublicOf(Small(3));
  Point p = ref_.Decode(xy);
  EXPECT_EQ(EngineDecrypt(ref_.Encrypt(p.get(), msg, Small(3)), OrderPlus(0), plain), SAR_UNKNOWNERR);
}

// r + k = n makes signing draw again: the signature is the one of the next
// nonce.
TEST_F(Sm2Edges, RPlusKEqualToOrderDrawsAgain) {
  const Bytes d = Small(9), k = Small(77), k2 = Small(78);
  // e = n - k - x1 (mod n), so that r = n - k.
  Bn bk = ref_.Num(k), e(BN_new()), tmp(BN_new());
  const Bytes kg = ref_.Mul(bk.get(), nullptr, nullptr);
  Bn x1 = ref_.Num(Bytes(kg.begin(), kg.begin() + 32));
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  BN_mod_add(tmp.get(), bk.get(), x1.get(), ref_.n(), ctx.get());
  BN_mod_sub(e.get(), ref_.n(), tmp.get(), ref_.n(), ctx.get());
  const Bytes digest = Reference::Out(e.get());
  EXPECT_TRUE(ref_.Sign(digest, d, k).empty());
  Bytes sig;
  ASSERT_EQ(EngineSign(digest, d, {k, k2}, sig), SAR_OK);
  EXPECT_EQ(sig, ref_.Sign(digest, d, k2));
  EXPECT_EQ(EngineSign(digest, d, {k}, sig), SAR_UNKNOWNERR);
}

// Coordinates at or above p are taken modulo p, as by OpenSSL; points off
// the curve and the encoding of infinity are refused.
TEST_F(Sm2Edges, PointInputsAgreeWithOpensslDecoding) {
  // x = 1 (mod p) lies on the curve for some y: find a small x with a root.
  Bytes xy;
  Bytes x_small(32, 0);
  for (BYTE v = 1; xy.empty(); ++v) {
    x_small[31] = v;
    Bytes enc = Cat({0x02}, x_small);
    Point p(EC_POINT_new(ref_.group()));
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    if (EC_POINT_oct2point(ref_.group(), p.get(), enc.data(), enc.size(), ctx.get()) == 1) xy = ref_.Affine(p.get());
  }
  // x + p still fits 32 bytes, as does y + p for a small enough y.
  Bn bx = ref_.Num(Bytes(xy.begin(), xy.begin() + 32)), field(BN_new());
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  EC_GROUP_get_curve(ref_.group(), field.get(), nullptr, nullptr, ctx.get());
  BN_add(bx.get(), bx.get(), field.get());
  const Bytes x_plus_p = Reference::Out(bx.get());
  const Bytes id = {'a'};
  Bytes z(32), z_ref(32);
  const Bytes plain_enc = Cat({0x04}, xy);
  ASSERT_EQ(Sm2ComputeZ(id.data(), 1, plain_enc.data(), 65, z_ref.data()), SAR_OK);
  const Bytes wide[] = {Cat(Cat({0x04}, x_plus_p), Bytes(xy.begin() + 32, xy.end())),
                        Cat({static_cast<BYTE>(0x02 | (xy[63] & 1))}, x_plus_p)};
  for (const Bytes &enc : wide) {
    EXPECT_EQ(Sm2ComputeZ(id.data(), 1, enc.data(), ULONG(enc.size()), z.data()), SAR_OK);
    EXPECT_EQ(z, z_ref);
    // The same through OpenSSL's decoding.
    Point p(EC_POINT_new(Sm2CurrentGroup()));
    std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
    EXPECT_EQ(Sm2DecodePoint(enc.data(), ULONG(enc.size()), c.get(), p.get()), SAR_OK);
  }
  Bytes off = plain_enc;
  off[64] ^= 1;
  const std::pair<Bytes, ULONG> refused[] = {
      {off, SAR_UNKNOWNERR},
      {Bytes{0x00}, SAR_INVALIDPARAMERR},
      {Bytes{0x04}, SAR_UNKNOWNERR},  // (0, 0) is not on the curve
      {Cat({0x05}, Bytes(xy)), SAR_INVALIDPARAMERR},
  };
  for (const auto &[enc, code] : refused) {
    SCOPED_TRACE(testing::PrintToString(enc));
    EXPECT_EQ(Sm2ComputeZ(id.data(), 1, enc.data(), ULONG(enc.size()), z.data()), SAR_UNKNOWNERR);
    EXPECT_EQ(EngineVerify(Bytes(32, 1), Bytes(64, 1), enc), code);
    Point p(EC_POINT_new(Sm2CurrentGroup()));
    std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
    EXPECT_EQ(Sm2DecodePoint(enc.data(), ULONG(enc.size()), c.get(), p.get()), code) << "same as OpenSSL's";
  }
}

// The checked-in table of multiples of G equals the one OpenSSL computes.
TEST_F(Sm2Edges, BaseTableMatchesOpenssl) {
  auto same = [&](const sm2::AffinePoint &entry, const BIGNUM *k) {
    const Bytes expected = ref_.Mul(k, nullptr, nullptr);
    Bytes got(64);
    sm2::FeToBytes(got.data(), entry.x);
    sm2::FeToBytes(got.data() + 32, entry.y);
    return got == expected;
  };
  Bn k(BN_new());
  for (int row = 0; row < sm2::kBaseRows; ++row) {
    for (int j = 0; j < sm2::kBaseRowLen; ++j) {
      BN_set_word(k.get(), static_cast<BN_ULONG>(j + 1));
      BN_lshift(k.get(), k.get(), 5 * row);
      ASSERT_TRUE(same(sm2::BaseTableEntry(row, j), k.get())) << "row " << row << " entry " << j;
    }
  }
  for (int j = 0; j < sm2::kBaseOddLen; ++j) {
    BN_set_word(k.get(), static_cast<BN_ULONG>(2 * j + 1));
    ASSERT_TRUE(same(sm2::BaseOddEntry(j), k.get())) << "odd " << j;
  }
}

}  // namespace
