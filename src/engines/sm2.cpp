// SM2 engine.
//
// The curve group is built once, the first time it is set up, and kept
// immutable (with the generator's precomputed multiples, which only the
// public two-scalar multiplication of verification uses). The current-group
// pointer still exists only between Sm2CurveSetup and Sm2CurveRelease.
//
// Secrets stay out of timing as far as this code decides it: secret scalars
// are multiplied only alone (EC_POINT_mul's one-scalar form, OpenSSL's
// ladder), 1 + d is inverted by Fermat's little theorem with
// BN_mod_exp_mont_consttime, products modulo n use Montgomery
// multiplication, secret numbers carry BN_FLG_CONSTTIME and live in the
// operation's BN_CTX (whose numbers are cleared when it is freed), byte
// strings of secrets are wiped.
#include "engines/sm2.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "engines/sm3.h"

namespace {

// The recommended curve: p, a, b, Gx, Gy, n.
constexpr char kCurveP[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
constexpr char kCurveA[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
constexpr char kCurveB[] = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
constexpr char kCurveGx[] = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
constexpr char kCurveGy[] = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
constexpr char kCurveN[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

struct BnCtxFree {
  void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
struct PointFree {
  void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
struct MontFree {
  void operator()(BN_MONT_CTX *m) const { BN_MONT_CTX_free(m); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// The built curve and what the operations derive from it once: n - 2 for
// the Fermat inversion and Montgomery arithmetic modulo n.
struct Curve {
  std::unique_ptr<EC_GROUP, GroupFree> group;
  std::unique_ptr<BIGNUM, BnFree> order_minus_2;
  std::unique_ptr<BN_MONT_CTX, MontFree> order_mont;
};

const EC_GROUP *g_current = nullptr;

BIGNUM *HexNumber(const char *hex, BN_CTX *ctx) {
  BIGNUM *bn = BN_CTX_get(ctx);
  return bn != nullptr && BN_hex2bn(&bn, hex) != 0 ? bn : nullptr;
}

// Stores multiples of G in the group for the two-scalar multiplication of
// verification. (OpenSSL marks the call deprecated but keeps it working; a
// single secret scalar never uses the table, it goes through the ladder.)
bool PrecomputeGenerator(EC_GROUP *group, BN_CTX *ctx) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return EC_GROUP_precompute_mult(group, ctx) == 1;
#pragma GCC diagnostic pop
}

// Builds the group from the six strings, requiring G on the curve.
std::unique_ptr<EC_GROUP, GroupFree> BuildGroup() {
  BnCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr) return nullptr;
  BN_CTX_start(ctx.get());
  std::unique_ptr<EC_GROUP, GroupFree> group;
  BIGNUM *p = HexNumber(kCurveP, ctx.get()), *a = HexNumber(kCurveA, ctx.get());
  BIGNUM *b = HexNumber(kCurveB, ctx.get()), *gx = HexNumber(kCurveGx, ctx.get());
  BIGNUM *gy = HexNumber(kCurveGy, ctx.get()), *n = HexNumber(kCurveN, ctx.get());
  // A curve over GF(p) with OpenSSL's Montgomery field arithmetic.
  if (p && a && b && gx && gy && n) group.reset(EC_GROUP_new_curve_GFp(p, a, b, ctx.get()));
  bool ok = group != nullptr;
  PointPtr g(ok ? EC_POINT_new(group.get()) : nullptr);
  ok = g != nullptr && EC_POINT_set_affine_coordinates(group.get(), g.get(), gx, gy, ctx.get()) == 1 &&
       EC_POINT_is_on_curve(group.get(), g.get(), ctx.get()) == 1 &&
       EC_GROUP_set_generator(group.get(), g.get(), n, BN_value_one()) == 1 && PrecomputeGenerator(group.get(), ctx.get());
  BN_CTX_end(ctx.get());
  if (!ok) group.reset();
  return group;
}

bool BuildCurve(Curve &curve) {
  curve.group = BuildGroup();
  if (curve.group == nullptr) return false;
  const BIGNUM *n = EC_GROUP_get0_order(curve.group.get());
  curve.order_minus_2.reset(BN_dup(n));
  curve.order_mont.reset(BN_MONT_CTX_new());
  BnCtxPtr ctx(BN_CTX_new());
  return curve.order_minus_2 != nullptr && curve.order_mont != nullptr && ctx != nullptr &&
         BN_sub_word(curve.order_minus_2.get(), 2) == 1 &&
         BN_MONT_CTX_set(curve.order_mont.get(), n, ctx.get()) == 1;
}

// The curve, built on first use and then never changed. A failed build is
// tried again on the next set-up.
const Curve *CachedCurve() {
  static std::mutex build_lock;
  static Curve curve;
  static bool built = false;
  std::lock_guard<std::mutex> hold(build_lock);
  if (!built) built = BuildCurve(curve);
  return built ? &curve : nullptr;
}

const Curve &CurrentCurve() { return *CachedCurve(); }

// BN_CTX_start/BN_CTX_end around one operation's numbers.
class Frame {
 public:
  explicit Frame(BN_CTX *ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  ~Frame() { BN_CTX_end(ctx_); }
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;
  // A fresh number, null when allocation fails.
  BIGNUM *Number() { return BN_CTX_get(ctx_); }
  BIGNUM *Secret() {
    BIGNUM *bn = BN_CTX_get(ctx_);
    if (bn != nullptr) BN_set_flags(bn, BN_FLG_CONSTTIME);
    return bn;
  }

 private:
  BN_CTX *ctx_;
};

// The size-query rule shared by encryption, decryption and signing; true
// when the caller's buffer takes the result.
bool OutputFits(const BYTE *out, ULONG *out_len, ULONG needed, ULONG &code) {
  const bool query = out == nullptr;
  code = !query && *out_len < needed ? SAR_BUFFER_TOO_SMALL : SAR_OK;
  if (query || code != SAR_OK) {
    *out_len = needed;
    return false;
  }
  return true;
}

// Wiped heap work area for secret bytes.
struct SecretBuffer {
  explicit SecretBuffer(size_t n) : size(n), data(static_cast<BYTE *>(OPENSSL_malloc(n))) {}
  ~SecretBuffer() { OPENSSL_clear_free(data, size); }
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;
  size_t size;
  BYTE *data;
};

// x || y of an affine point, 32 bytes each; false if a coordinate is longer.
bool CoordinateBytes(const BIGNUM *x, const BIGNUM *y, BYTE out[2 * kSm2CoordLen]) {
  return BN_bn2binpad(x, out, kSm2CoordLen) == static_cast<int>(kSm2CoordLen) &&
         BN_bn2binpad(y, out + kSm2CoordLen, kSm2CoordLen) == static_cast<int>(kSm2CoordLen);
}

// Whether all n bytes are zero, without branching on their values.
bool AllZero(const BYTE *p, size_t n) {
  BYTE acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// C3 or the check value: SM3(x || msg || y) from the 64-byte x || y.
void CheckValue(const BYTE xy[2 * kSm2CoordLen], const BYTE *msg, ULONG msg_len, BYTE out[32]) {
  Sm3Context ctx;
  Sm3Init(&ctx);
  Sm3Update(&ctx, xy, kSm2CoordLen);
  Sm3Update(&ctx, msg, msg_len);
  Sm3Update(&ctx, xy + kSm2CoordLen, kSm2CoordLen);
  Sm3Final(&ctx, out);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

bool DrawPrivate(BIGNUM *k, const BIGNUM *order, void *) { return BN_priv_rand_range(k, order) == 1; }

constexpr Sm2NonceSource kRandomNonce = {DrawPrivate, nullptr};

// k in [1, n - 1] from the source.
bool DrawNonce(const Sm2NonceSource &nonce, BIGNUM *k, const BIGNUM *n) {
  do {
    if (!nonce.draw(k, n, nonce.arg)) return false;
  } while (BN_is_zero(k));
  return true;
}

ULONG DecodeCompressed(const EC_GROUP *group, const BYTE *in, ULONG len, BN_CTX *ctx, EC_POINT *point) {
  if (len - 1 > kSm2CoordLen) return SAR_INVALIDPARAMERR;
  Frame frame(ctx);
  BIGNUM *x = frame.Number();
  if (x == nullptr || BN_bin2bn(in + 1, static_cast<int>(len - 1), x) == nullptr) return SAR_MEMORYERR;
  return EC_POINT_set_compressed_coordinates(group, point, x, in[0] & 1, ctx) == 1 ? SAR_OK : SAR_UNKNOWNERR;
}

ULONG DecodeUncompressed(const EC_GROUP *group, const BYTE *in, ULONG len, BN_CTX *ctx, EC_POINT *point) {
  const ULONG half = (len - 1) / 2;
  if (half > kSm2CoordLen) return SAR_INVALIDPARAMERR;
  Frame frame(ctx);
  BIGNUM *x = frame.Number(), *y = frame.Number();
  if (y == nullptr || BN_bin2bn(in + 1, static_cast<int>(half), x) == nullptr ||
      BN_bin2bn(in + 1 + half, static_cast<int>(half), y) == nullptr) {
    return SAR_MEMORYERR;
  }
  // Hybrid forms carry the parity of Y in the form byte: 06 even, 07 odd.
  if (in[0] != 0x04 && BN_is_odd(y) != (in[0] & 1)) return SAR_INVALIDPARAMERR;
  return EC_POINT_set_affine_coordinates(group, point, x, y, ctx) == 1 ? SAR_OK : SAR_UNKNOWNERR;
}

// The affine x coordinate of p.
bool AffineX(const EC_GROUP *group, const EC_POINT *p, BIGNUM *x, BN_CTX *ctx) {
  return EC_POINT_get_affine_coordinates(group, p, x, nullptr, ctx) == 1;
}

// x2 || y2 of [k]P.
ULONG SharedPointBytes(const EC_GROUP *group, const EC_POINT *p, BIGNUM *x, BIGNUM *y, BN_CTX *ctx,
                       BYTE xy[2 * kSm2CoordLen]) {
  if (EC_POINT_get_affine_coordinates(group, p, x, y, ctx) != 1) return SAR_UNKNOWNERR;
  return CoordinateBytes(x, y, xy) ? SAR_OK : SAR_UNKNOWNERR;
}

// C1 = [k]G and the key stream t = KDF([k]PB) for a fresh k, drawn again
// while t is all zero.
ULONG EncryptionPoints(const Sm2NonceSource &nonce, const EC_GROUP *group, const EC_POINT *pb, BN_CTX *ctx,
                       ULONG msg_len, BYTE c1[kSm2PointLen], BYTE xy[2 * kSm2CoordLen], BYTE *t) {
  Frame frame(ctx);
  BIGNUM *k = frame.Secret(), *x = frame.Secret(), *y = frame.Secret();
  PointPtr kg(EC_POINT_new(group)), kp(EC_POINT_new(group));
  if (y == nullptr || kg == nullptr || kp == nullptr) return SAR_MEMORYERR;
  const BIGNUM *n = EC_GROUP_get0_order(group);
  do {
    if (!DrawNonce(nonce, k, n)) return SAR_UNKNOWNERR;
    if (EC_POINT_mul(group, kg.get(), k, nullptr, nullptr, ctx) != 1 ||
        EC_POINT_mul(group, kp.get(), nullptr, pb, k, ctx) != 1) {
      return SAR_UNKNOWNERR;
    }
    if (const ULONG rc = SharedPointBytes(group, kp.get(), x, y, ctx, xy); rc != SAR_OK) return rc;
    if (Sm3Kdf(static_cast<int32_t>(msg_len), t, xy) != SAR_OK) return SAR_UNKNOWNERR;
  } while (AllZero(t, msg_len));
  ULONG c1_len = 0;
  return Sm2EncodePoint(kg.get(), ctx, c1, &c1_len);
}

// r and s for a fresh k; k is drawn again while r = 0, r + k = n or s = 0.
ULONG SignatureValues(const Sm2NonceSource &nonce, const Curve &curve, const BIGNUM *e, const BIGNUM *dinv_mont,
                      BN_CTX *ctx, BIGNUM *r, BIGNUM *s) {
  const EC_GROUP *group = curve.group.get();
  const BIGNUM *n = EC_GROUP_get0_order(group);
  Frame frame(ctx);
  BIGNUM *k = frame.Secret(), *x1 = frame.Number(), *sum = frame.Secret();
  PointPtr kg(EC_POINT_new(group));
  if (sum == nullptr || kg == nullptr) return SAR_MEMORYERR;
  for (;;) {
    if (!DrawNonce(nonce, k, n)) return SAR_UNKNOWNERR;
    if (EC_POINT_mul(group, kg.get(), k, nullptr, nullptr, ctx) != 1 || !AffineX(group, kg.get(), x1, ctx) ||
        BN_mod_add(r, e, x1, n, ctx) != 1 || BN_mod_add_quick(sum, k, r, n) != 1) {
      return SAR_UNKNOWNERR;
    }
    if (BN_is_zero(r) || BN_is_zero(sum)) continue;
    // s = (1 + d)^-1 (k - r d) = (1 + d)^-1 (k + r) - r  (mod n)
    if (BN_mod_mul_montgomery(s, dinv_mont, sum, curve.order_mont.get(), ctx) != 1 ||
        BN_mod_sub_quick(s, s, r, n) != 1) {
      return SAR_UNKNOWNERR;
    }
    if (!BN_is_zero(s)) return SAR_OK;
  }
}

// (1 + d)^-1 mod n in Montgomery form; SAR_UNKNOWNERR when 1 + d = 0 mod n.
ULONG InvertOnePlusKey(const Curve &curve, const BYTE *key, ULONG key_len, BN_CTX *ctx, BIGNUM *dinv_mont) {
  Frame frame(ctx);
  BIGNUM *d = frame.Secret(), *dinv = frame.Secret();
  if (dinv == nullptr) return SAR_MEMORYERR;
  if (BN_bin2bn(key, static_cast<int>(key_len), d) == nullptr) return SAR_MEMORYERR;
  const BIGNUM *n = EC_GROUP_get0_order(curve.group.get());
  if (BN_add_word(d, 1) != 1 || BN_nnmod(d, d, n, ctx) != 1 ||
      BN_mod_exp_mont_consttime(dinv, d, curve.order_minus_2.get(), n, ctx, curve.order_mont.get()) != 1 ||
      BN_is_zero(dinv) || BN_to_montgomery(dinv_mont, dinv, curve.order_mont.get(), ctx) != 1) {
    return SAR_UNKNOWNERR;
  }
  return SAR_OK;
}

// A number in [1, n - 1].
bool InOrderRange(const BIGNUM *v, const BIGNUM *n) { return !BN_is_zero(v) && BN_cmp(v, n) < 0; }

}  // namespace

bool Sm2PrivateKeyInRange(const BYTE *key, ULONG key_len) {
  if (key == nullptr || key_len == 0 || key_len > kSm2CoordLen) return false;
  BYTE d[kSm2CoordLen] = {};
  BYTE limit[kSm2CoordLen];  // n - 1; n is odd, so only its last byte changes
  std::memcpy(d + kSm2CoordLen - key_len, key, key_len);
  if (Sm2HexToBytes(2 * kSm2CoordLen, limit, kCurveN) != SAR_OK) return false;
  limit[kSm2CoordLen - 1] -= 1;
  // d < n - 1 exactly when d - (n - 1) borrows; no branch on d's bytes.
  unsigned borrow = 0, any = 0;
  for (size_t i = kSm2CoordLen; i-- > 0;) {
    unsigned diff = unsigned(d[i]) - limit[i] - borrow;
    borrow = (diff >> 8) & 1u;
    any |= d[i];
  }
  OPENSSL_cleanse(d, sizeof d);
  return (any != 0) & (borrow == 1);
}

std::mutex &Sm2EngineLock() {
  static std::mutex lock;
  return lock;
}

ULONG Sm2CurveSetup() {
  if (g_current != nullptr) return SAR_OK;
  const Curve *curve = CachedCurve();
  if (curve == nullptr) return SAR_UNKNOWNERR;
  g_current = curve->group.get();
  return SAR_OK;
}

ULONG Sm2CurveRelease() {
  g_current = nullptr;
  return SAR_OK;
}

const EC_GROUP *Sm2CurrentGroup() { return g_current; }

ULONG Sm2DecodePoint(const BYTE *in, ULONG len, BN_CTX *ctx, EC_POINT *point) {
  const EC_GROUP *group = g_current;
  if (group == nullptr) return SAR_NOTINITIALIZEERR;
  if (in == nullptr || ctx == nullptr || point == nullptr || len == 0 || len % 2 == 0) return SAR_INVALIDPARAMERR;
  switch (in[0]) {
    case 0x02:
    case 0x03:
      return DecodeCompressed(group, in, len, ctx, point);
    case 0x04:
    case 0x06:
    case 0x07:
      return DecodeUncompressed(group, in, len, ctx, point);
    default:
      return SAR_INVALIDPARAMERR;
  }
}

ULONG Sm2EncodePoint(const EC_POINT *point, BN_CTX *ctx, BYTE out[kSm2PointLen], ULONG *out_len) {
  const EC_GROUP *group = g_current;
  if (group == nullptr) return SAR_NOTINITIALIZEERR;
  if (point == nullptr || ctx == nullptr || out == nullptr || out_len == nullptr) return SAR_INVALIDPARAMERR;
  Frame frame(ctx);
  BIGNUM *x = frame.Number(), *y = frame.Number();
  if (y == nullptr) return SAR_MEMORYERR;
  if (EC_POINT_get_affine_coordinates(group, point, x, y, ctx) != 1) return SAR_UNKNOWNERR;
  BYTE xy[2 * kSm2CoordLen];
  if (!CoordinateBytes(x, y, xy)) return SAR_INVALIDPARAMERR;
  out[0] = 0x04;
  std::memcpy(out + 1, xy, sizeof xy);
  *out_len = kSm2PointLen;
  return SAR_OK;
}

ULONG Sm2HexToBytes(ULONG count, BYTE *out, const char *hex) {
  if (out == nullptr || hex == nullptr || count % 2 != 0) return SAR_INVALIDPARAMERR;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (ULONG i = 0; i < count; i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = hi < 0 ? -1 : nibble(hex[i + 1]);
    if (lo < 0) return SAR_INDATAERR;
    out[i / 2] = static_cast<BYTE>(hi << 4 | lo);
  }
  return SAR_OK;
}

ULONG Sm2Encrypt(const BYTE *point, ULONG point_len, const BYTE *msg, ULONG msg_len, BYTE *out, ULONG *out_len) {
  return Sm2EncryptWithNonce(kRandomNonce, point, point_len, msg, msg_len, out, out_len);
}

ULONG Sm2EncryptWithNonce(const Sm2NonceSource &nonce, const BYTE *point, ULONG point_len, const BYTE *msg,
                          ULONG msg_len, BYTE *out, ULONG *out_len) {
  const EC_GROUP *group = g_current;
  if (group == nullptr) return SAR_NOTINITIALIZEERR;
  // The key derivation takes a signed 32-bit length.
  constexpr ULONG kMaxMessage = 0x7FFFFFFFu - kSm2CipherOverhead;
  if (msg == nullptr || msg_len == 0 || msg_len > kMaxMessage || point == nullptr || point_len == 0 ||
      point_len % 2 == 0 || out_len == nullptr) {
    return SAR_INVALIDPARAMERR;
  }
  ULONG code = SAR_OK;
  if (!OutputFits(out, out_len, msg_len + kSm2CipherOverhead, code)) return code;
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr pb(ctx ? EC_POINT_new(group) : nullptr);
  if (pb == nullptr) return SAR_MEMORYERR;
  if (const ULONG rc = Sm2DecodePoint(point, point_len, ctx.get(), pb.get()); rc != SAR_OK) return rc;
  SecretBuffer t(msg_len);
  if (t.data == nullptr) return SAR_MEMORYERR;
  // The cofactor is 1, so S = [h]PB is PB itself.
  if (EC_POINT_is_at_infinity(group, pb.get())) return SAR_UNKNOWNERR;
  BYTE c1[kSm2PointLen], xy[2 * kSm2CoordLen], c3[32];
  ULONG rc = EncryptionPoints(nonce, group, pb.get(), ctx.get(), msg_len, c1, xy, t.data);
  if (rc == SAR_OK) {
    CheckValue(xy, msg, msg_len, c3);
    std::memcpy(out, c1, kSm2PointLen);
    for (ULONG i = 0; i < msg_len; ++i) out[kSm2PointLen + i] = msg[i] ^ t.data[i];
    std::memcpy(out + kSm2PointLen + msg_len, c3, sizeof c3);
    *out_len = msg_len + kSm2CipherOverhead;
  }
  OPENSSL_cleanse(xy, sizeof xy);
  return rc;
}

ULONG Sm2Decrypt(const BYTE *cipher, ULONG cipher_len, const BYTE *key, ULONG key_len, BYTE *out,
                 ULONG *out_len) {
  const EC_GROUP *group = g_current;
  if (group == nullptr) return SAR_NOTINITIALIZEERR;
  if (cipher == nullptr || cipher_len <= kSm2CipherOverhead || key == nullptr || key_len == 0 ||
      key_len > kSm2CoordLen || out_len == nullptr) {
    return SAR_INVALIDPARAMERR;
  }
  const ULONG m = cipher_len - kSm2CipherOverhead;
  ULONG code = SAR_OK;
  if (!OutputFits(out, out_len, m, code)) return code;
  const BYTE form = cipher[0];
  if (form != 0x04 && form != 0x06 && form != 0x07) return SAR_INVALIDPARAMERR;
  BnCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr) return SAR_MEMORYERR;
  Frame frame(ctx.get());
  BIGNUM *d = frame.Secret(), *x = frame.Secret(), *y = frame.Secret();
  PointPtr c1(EC_POINT_new(group)), shared(EC_POINT_new(group));
  SecretBuffer plain(m);
  if (y == nullptr || c1 == nullptr || shared == nullptr || plain.data == nullptr) return SAR_MEMORYERR;
  if (BN_bin2bn(key, static_cast<int>(key_len), d) == nullptr) return SAR_MEMORYERR;
  if (const ULONG rc = Sm2DecodePoint(cipher, kSm2PointLen, ctx.get(), c1.get()); rc != SAR_OK) return rc;
  // The cofactor is 1: [h]C1 is C1, and a decoded affine point is finite.
  if (EC_POINT_is_at_infinity(group, c1.get())) return SAR_UNKNOWNERR;
  if (EC_POINT_mul(group, shared.get(), nullptr, c1.get(), d, ctx.get()) != 1) return SAR_UNKNOWNERR;
  BYTE xy[2 * kSm2CoordLen], u[32];
  ULONG rc = SharedPointBytes(group, shared.get(), x, y, ctx.get(), xy);
  if (rc == SAR_OK && (Sm3Kdf(static_cast<int32_t>(m), plain.data, xy) != SAR_OK || AllZero(plain.data, m))) {
    rc = SAR_UNKNOWNERR;
  }
  if (rc == SAR_OK) {
    const BYTE *c2 = cipher + kSm2PointLen;
    for (ULONG i = 0; i < m; ++i) plain.data[i] ^= c2[i];
    CheckValue(xy, plain.data, m, u);
    if (CRYPTO_memcmp(u, c2 + m, sizeof u) != 0) rc = SAR_INDATAERR;
  }
  if (rc == SAR_OK) {
    std::memcpy(out, plain.data, m);
    *out_len = m;
  }
  OPENSSL_cleanse(xy, sizeof xy);
  return rc;
}

ULONG Sm2Sign(const BYTE *digest, ULONG digest_len, const BYTE *key, ULONG key_len, BYTE *out, ULONG *out_len) {
  return Sm2SignWithNonce(kRandomNonce, digest, digest_len, key, key_len, out, out_len);
}

ULONG Sm2SignWithNonce(const Sm2NonceSource &nonce, const BYTE *digest, ULONG digest_len, const BYTE *key,
                       ULONG key_len, BYTE *out, ULONG *out_len) {
  if (g_current == nullptr) return SAR_NOTINITIALIZEERR;
  if (digest == nullptr || digest_len == 0 || key == nullptr || key_len == 0 || out_len == nullptr ||
      digest_len > 0x7FFFFFFFu || key_len > 0x7FFFFFFFu) {
    return SAR_INVALIDPARAMERR;
  }
  ULONG code = SAR_OK;
  if (!OutputFits(out, out_len, kSm2SignatureLen, code)) return code;
  const Curve &curve = CurrentCurve();
  BnCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr) return SAR_MEMORYERR;
  Frame frame(ctx.get());
  BIGNUM *e = frame.Number(), *dinv_mont = frame.Secret(), *r = frame.Number(), *s = frame.Number();
  if (s == nullptr) return SAR_MEMORYERR;
  if (BN_bin2bn(digest, static_cast<int>(digest_len), e) == nullptr) return SAR_MEMORYERR;
  ULONG rc = InvertOnePlusKey(curve, key, key_len, ctx.get(), dinv_mont);
  if (rc == SAR_OK) rc = SignatureValues(nonce, curve, e, dinv_mont, ctx.get(), r, s);
  if (rc != SAR_OK) return rc;
  BN_bn2binpad(r, out, kSm2CoordLen);
  BN_bn2binpad(s, out + kSm2CoordLen, kSm2CoordLen);
  *out_len = kSm2SignatureLen;
  return SAR_OK;
}

ULONG Sm2Verify(const BYTE *digest, ULONG digest_len, const BYTE *signature, const BYTE *point, ULONG point_len) {
  const EC_GROUP *group = g_current;
  if (group == nullptr) return SAR_NOTINITIALIZEERR;
  if (digest == nullptr || digest_len == 0 || digest_len > 0x7FFFFFFFu || signature == nullptr ||
      point == nullptr || point_len == 0) {
    return SAR_INVALIDPARAMERR;
  }
  BnCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr) return SAR_MEMORYERR;
  Frame frame(ctx.get());
  BIGNUM *e = frame.Number(), *r = frame.Number(), *s = frame.Number(), *t = frame.Number();
  BIGNUM *x1 = frame.Number();
  if (x1 == nullptr || BN_bin2bn(digest, static_cast<int>(digest_len), e) == nullptr ||
      BN_bin2bn(signature, kSm2CoordLen, r) == nullptr ||
      BN_bin2bn(signature + kSm2CoordLen, kSm2CoordLen, s) == nullptr) {
    return SAR_MEMORYERR;
  }
  const BIGNUM *n = EC_GROUP_get0_order(group);
  if (!InOrderRange(r, n) || !InOrderRange(s, n)) return SAR_INDATAERR;
  if (BN_mod_add_quick(t, r, s, n) != 1) return SAR_UNKNOWNERR;
  if (BN_is_zero(t)) return SAR_INDATAERR;
  PointPtr pa(EC_POINT_new(group)), sum(EC_POINT_new(group));
  if (pa == nullptr || sum == nullptr) return SAR_MEMORYERR;
  if (const ULONG rc = Sm2DecodePoint(point, point_len, ctx.get(), pa.get()); rc != SAR_OK) return rc;
  if (EC_POINT_mul(group, sum.get(), s, pa.get(), t, ctx.get()) != 1 || !AffineX(group, sum.get(), x1, ctx.get()) ||
      BN_mod_add(x1, e, x1, n, ctx.get()) != 1) {
    return SAR_UNKNOWNERR;
  }
  return BN_cmp(x1, r) == 0 ? SAR_OK : SAR_INDATAERR;
}

ULONG Sm2ComputeZ(const BYTE *id, ULONG id_len, const BYTE *point, ULONG point_len, BYTE z[32]) {
  const EC_GROUP *group = g_current;
  if (group == nullptr) return SAR_NOTINITIALIZEERR;
  if (id == nullptr || id_len == 0 || id_len > kSm2MaxIdLen || point == nullptr || point_len == 0 ||
      z == nullptr) {
    return SAR_INVALIDPARAMERR;
  }
  const BYTE entl[2] = {static_cast<BYTE>((id_len * 8) >> 8), static_cast<BYTE>(id_len * 8)};
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr pa(ctx ? EC_POINT_new(group) : nullptr);
  if (pa == nullptr) return SAR_MEMORYERR;
  BYTE encoded[kSm2PointLen];
  ULONG encoded_len = 0;
  if (Sm2DecodePoint(point, point_len, ctx.get(), pa.get()) != SAR_OK ||
      Sm2EncodePoint(pa.get(), ctx.get(), encoded, &encoded_len) != SAR_OK) {
    return SAR_UNKNOWNERR;
  }
  BYTE curve[4 * kSm2CoordLen];
  const char *const strings[4] = {kCurveA, kCurveB, kCurveGx, kCurveGy};
  for (int i = 0; i < 4; ++i) {
    if (const ULONG rc = Sm2HexToBytes(2 * kSm2CoordLen, curve + i * kSm2CoordLen, strings[i]); rc != SAR_OK) {
      return rc;
    }
  }
  Sm3Context sm3;
  Sm3Init(&sm3);
  Sm3Update(&sm3, entl, sizeof entl);
  Sm3Update(&sm3, id, id_len);
  Sm3Update(&sm3, curve, sizeof curve);
  Sm3Update(&sm3, encoded + 1, 2 * kSm2CoordLen);
  Sm3Final(&sm3, z);
  return SAR_OK;
}
