// SM2 engine.
//
// The arithmetic is the engine's own (engines/sm2_field, engines/sm2_point):
// [k]G from a fixed table, [d]P by constant-time signed windows, and the
// public two-scalar multiplication of verification by interleaved wNAF.
// Secret values (d, k, 1 + d and its inverse, the shared point) take no
// branch and choose no memory address; the few yes/no facts that the
// caller learns anyway (a retry, a failed check value) are marked public
// before they are branched on. Secrets are wiped after use.
//
// The OpenSSL curve group is built once, the first time it is set up, and
// kept immutable: it serves Sm2CurrentGroup, Sm2DecodePoint and
// Sm2EncodePoint, and its order goes to the nonce source. A thread's
// current-group pointer exists only between its Sm2CurveSetup and
// Sm2CurveRelease.
#include "engines/sm2.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "engines/sm2_point.h"
#include "engines/sm3.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define SKF_SM2_MARK_PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define SKF_SM2_MARK_PUBLIC(p, n) ((void)(p), (void)(n))
#endif

namespace {

using sm2::AffinePoint;
using sm2::Fe;
using sm2::JacobianPoint;
using sm2::Scalar;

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
struct SecretBnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

thread_local const EC_GROUP *g_current = nullptr;

BIGNUM *HexNumber(const char *hex, BN_CTX *ctx) {
  BIGNUM *bn = BN_CTX_get(ctx);
  return bn != nullptr && BN_hex2bn(&bn, hex) != 0 ? bn : nullptr;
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
       EC_GROUP_set_generator(group.get(), g.get(), n, BN_value_one()) == 1;
  BN_CTX_end(ctx.get());
  if (!ok) group.reset();
  return group;
}

// The group, built on first use and then never changed. A failed build is
// tried again on the next set-up; once built, set-up takes no lock.
const EC_GROUP *CachedGroup() {
  static std::atomic<const EC_GROUP *> built{nullptr};
  if (const EC_GROUP *group = built.load(std::memory_order_acquire)) return group;
  static std::mutex build_lock;
  static std::unique_ptr<EC_GROUP, GroupFree> group;
  std::lock_guard<std::mutex> hold(build_lock);
  if (group == nullptr) {
    group = BuildGroup();
    built.store(group.get(), std::memory_order_release);
  }
  return group.get();
}

// A yes/no fact about secrets that the caller learns anyway (a retry, a
// failed check), marked public for the constant-time check before it is
// branched on.
bool Revealed(uint64_t mask) {
  SKF_SM2_MARK_PUBLIC(&mask, sizeof mask);
  return mask != 0;
}

template <typename T>
void Wipe(T &value) {
  OPENSSL_cleanse(&value, sizeof value);
}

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

// All-ones when all n bytes are zero, without branching on their values.
uint64_t MaskAllZero(const BYTE *p, size_t n) {
  uint64_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return sm2::MaskIsZeroWord(acc);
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

// k from the source (drawn again while 0), reduced modulo n.
ULONG DrawNonce(const Sm2NonceSource &nonce, Scalar &k) {
  std::unique_ptr<BIGNUM, SecretBnFree> bn(BN_new());
  if (bn == nullptr) return SAR_MEMORYERR;
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  const BIGNUM *n = EC_GROUP_get0_order(CachedGroup());
  do {
    if (!nonce.draw(bn.get(), n, nonce.arg)) return SAR_UNKNOWNERR;
  } while (BN_is_zero(bn.get()));
  BYTE bytes[kSm2CoordLen];
  const bool fits = BN_bn2binpad(bn.get(), bytes, kSm2CoordLen) == static_cast<int>(kSm2CoordLen);
  if (fits) sm2::ScFromBytes(k, bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return fits ? SAR_OK : SAR_UNKNOWNERR;
}

// --- points in the engine's own form ------------------------------------

// A coordinate of at most 32 bytes, right-aligned in 32.
void Coordinate(const BYTE *in, ULONG len, BYTE out[kSm2CoordLen]) {
  std::memset(out, 0, kSm2CoordLen - len);
  if (len != 0) std::memcpy(out + kSm2CoordLen - len, in, len);
}

// Y from X and the wanted parity; fails when X^3 - 3X + b has no root, or
// the root is 0 and odd is asked for.
ULONG LiftX(AffinePoint &p, unsigned odd) {
  Fe rhs, check;
  sm2::CurveRhs(rhs, p.x);
  sm2::FeSqrtCandidate(p.y, rhs);
  sm2::FeSqr(check, p.y);
  if (sm2::FeMaskEqual(check, rhs) == 0) return SAR_UNKNOWNERR;
  if (sm2::FeMaskIsZero(p.y) != 0 && odd != 0) return SAR_UNKNOWNERR;
  BYTE y[kSm2CoordLen];
  sm2::FeToBytes(y, p.y);
  if ((y[kSm2CoordLen - 1] & 1u) != odd) sm2::FeNeg(p.y, p.y);
  return SAR_OK;
}

// Decodes 02/03 || X or 04/06/07 || X || Y into an affine point on the
// curve, with Sm2DecodePoint's rules and codes: coordinates of at most 32
// bytes, taken modulo p; for 06/07 the parity of Y as given must match.
ULONG DecodeAffine(const BYTE *in, ULONG len, AffinePoint &p) {
  if (in == nullptr || len == 0 || len % 2 == 0) return SAR_INVALIDPARAMERR;
  BYTE x[kSm2CoordLen], y[kSm2CoordLen];
  const BYTE form = in[0];
  if (form == 0x02 || form == 0x03) {
    if (len - 1 > kSm2CoordLen) return SAR_INVALIDPARAMERR;
    Coordinate(in + 1, len - 1, x);
    sm2::FeFromBytes(p.x, x);
    return LiftX(p, form & 1u);
  }
  if (form != 0x04 && form != 0x06 && form != 0x07) return SAR_INVALIDPARAMERR;
  const ULONG half = (len - 1) / 2;
  if (half > kSm2CoordLen) return SAR_INVALIDPARAMERR;
  const unsigned y_odd = half == 0 ? 0 : in[len - 1] & 1u;
  if (form != 0x04 && y_odd != (form & 1u)) return SAR_INVALIDPARAMERR;
  Coordinate(in + 1, half, x);
  Coordinate(in + 1 + half, half, y);
  sm2::FeFromBytes(p.x, x);
  sm2::FeFromBytes(p.y, y);
  return sm2::OnCurveMask(p) != 0 ? SAR_OK : SAR_UNKNOWNERR;
}

// x || y, 32 bytes each.
void PointBytes(const AffinePoint &p, BYTE out[2 * kSm2CoordLen]) {
  sm2::FeToBytes(out, p.x);
  sm2::FeToBytes(out + kSm2CoordLen, p.y);
}

// The affine form of a result that must be finite; the point at infinity
// (a scalar that is 0 modulo n) fails with SAR_UNKNOWNERR.
ULONG FiniteAffine(AffinePoint &out, const JacobianPoint &p) {
  return Revealed(sm2::ToAffine(out, p)) ? SAR_OK : SAR_UNKNOWNERR;
}

// C1 = [k]G and the key stream t = KDF([k]PB) for a fresh k, drawn again
// while t is all zero.
ULONG EncryptionPoints(const Sm2NonceSource &nonce, const AffinePoint &pb, ULONG msg_len, BYTE c1[kSm2PointLen],
                       BYTE xy[2 * kSm2CoordLen], BYTE *t) {
  Scalar k;
  JacobianPoint kg, kp;
  AffinePoint c1_point, shared;
  ULONG rc = SAR_OK;
  do {
    rc = DrawNonce(nonce, k);
    if (rc != SAR_OK) break;
    sm2::BaseMul(kg, k);
    sm2::ScalarMul(kp, pb, k);
    // Both are finite unless k = 0 (mod n).
    if (!Revealed(sm2::ToAffinePair(c1_point, shared, kg, kp))) {
      rc = SAR_UNKNOWNERR;
      break;
    }
    PointBytes(shared, xy);
    if (Sm3Kdf(static_cast<int32_t>(msg_len), t, xy) != SAR_OK) rc = SAR_UNKNOWNERR;
  } while (rc == SAR_OK && Revealed(MaskAllZero(t, msg_len)));
  if (rc == SAR_OK) {
    c1[0] = 0x04;
    PointBytes(c1_point, c1 + 1);
  }
  Wipe(k);
  Wipe(kg);
  Wipe(kp);
  Wipe(shared);
  return rc;
}

// r and s for a fresh k; k is drawn again while r = 0, r + k = n or s = 0.
// dinv is (1 + d)^-1 in Montgomery form.
ULONG SignatureValues(const Sm2NonceSource &nonce, const Scalar &e, const Scalar &dinv, Scalar &r, Scalar &s) {
  Scalar k, x1, sum;
  JacobianPoint kg;
  AffinePoint p;
  ULONG rc = SAR_OK;
  for (;;) {
    rc = DrawNonce(nonce, k);
    if (rc != SAR_OK) break;
    sm2::BaseMul(kg, k);
    rc = FiniteAffine(p, kg);
    if (rc != SAR_OK) break;
    uint64_t x[4];
    sm2::FeToPlain(x, p.x);
    sm2::ScFromLimbs(x1, x);
    sm2::ScAdd(r, e, x1);
    sm2::ScAdd(sum, k, r);
    if (Revealed(sm2::ScMaskIsZero(r) | sm2::ScMaskIsZero(sum))) continue;
    // s = (1 + d)^-1 (k - r d) = (1 + d)^-1 (k + r) - r  (mod n)
    sm2::ScMontMul(s, dinv, sum);
    sm2::ScSub(s, s, r);
    if (!Revealed(sm2::ScMaskIsZero(s))) break;
  }
  Wipe(k);
  Wipe(sum);
  Wipe(kg);
  return rc;
}

// A signature half in [1, n - 1].
bool InOrderRange(const uint64_t v[4]) { return (v[0] | v[1] | v[2] | v[3]) != 0 && !sm2::LimbsAtLeastOrder(v); }

// Whether the affine x of the Jacobian point (x, -, z), taken modulo n,
// equals target: x = target or x = target + n (when below p), compared as
// X = x * Z^2 without an inversion.
bool XModOrderIs(const JacobianPoint &p, const Scalar &target) {
  Fe zz, candidate;
  sm2::FeSqr(zz, p.z);
  sm2::FeFromPlain(candidate, target.w);
  sm2::FeMul(candidate, candidate, zz);
  if (sm2::FeMaskEqual(candidate, p.x) != 0) return true;
  uint64_t wrapped[4];
  if (!sm2::LimbsPlusOrderBelowP(wrapped, target.w)) return false;
  sm2::FeFromPlain(candidate, wrapped);
  sm2::FeMul(candidate, candidate, zz);
  return sm2::FeMaskEqual(candidate, p.x) != 0;
}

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

std::shared_mutex &Sm2EngineLock() {
  static std::shared_mutex lock;
  return lock;
}

ULONG Sm2CurveSetup() {
  if (g_current != nullptr) return SAR_OK;
  const EC_GROUP *group = CachedGroup();
  if (group == nullptr) return SAR_UNKNOWNERR;
  g_current = group;
  return SAR_OK;
}

ULONG Sm2CurveRelease() {
  g_current = nullptr;
  return SAR_OK;
}

const EC_GROUP *Sm2CurrentGroup() { return g_current; }

namespace {

// OpenSSL forms of the decoding, for Sm2DecodePoint.
// BN_CTX_start/BN_CTX_end around one decoding's numbers.
class Frame {
 public:
  explicit Frame(BN_CTX *ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  ~Frame() { BN_CTX_end(ctx_); }
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;
  // A fresh number, null when allocation fails.
  BIGNUM *Number() { return BN_CTX_get(ctx_); }

 private:
  BN_CTX *ctx_;
};

// x || y of an affine point, 32 bytes each; false if a coordinate is longer.
bool CoordinateBytes(const BIGNUM *x, const BIGNUM *y, BYTE out[2 * kSm2CoordLen]) {
  return BN_bn2binpad(x, out, kSm2CoordLen) == static_cast<int>(kSm2CoordLen) &&
         BN_bn2binpad(y, out + kSm2CoordLen, kSm2CoordLen) == static_cast<int>(kSm2CoordLen);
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

}  // namespace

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
  if (g_current == nullptr) return SAR_NOTINITIALIZEERR;
  // The key derivation takes a signed 32-bit length.
  constexpr ULONG kMaxMessage = 0x7FFFFFFFu - kSm2CipherOverhead;
  if (msg == nullptr || msg_len == 0 || msg_len > kMaxMessage || point == nullptr || point_len == 0 ||
      point_len % 2 == 0 || out_len == nullptr) {
    return SAR_INVALIDPARAMERR;
  }
  ULONG code = SAR_OK;
  if (!OutputFits(out, out_len, msg_len + kSm2CipherOverhead, code)) return code;
  // A decoded point is finite, and with cofactor 1 S = [h]PB is PB itself.
  AffinePoint pb;
  if (const ULONG rc = DecodeAffine(point, point_len, pb); rc != SAR_OK) return rc;
  SecretBuffer t(msg_len);
  if (t.data == nullptr) return SAR_MEMORYERR;
  BYTE c1[kSm2PointLen], xy[2 * kSm2CoordLen], c3[32];
  const ULONG rc = EncryptionPoints(nonce, pb, msg_len, c1, xy, t.data);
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
  if (g_current == nullptr) return SAR_NOTINITIALIZEERR;
  if (cipher == nullptr || cipher_len <= kSm2CipherOverhead || key == nullptr || key_len == 0 ||
      key_len > kSm2CoordLen || out_len == nullptr) {
    return SAR_INVALIDPARAMERR;
  }
  const ULONG m = cipher_len - kSm2CipherOverhead;
  ULONG code = SAR_OK;
  if (!OutputFits(out, out_len, m, code)) return code;
  const BYTE form = cipher[0];
  if (form != 0x04 && form != 0x06 && form != 0x07) return SAR_INVALIDPARAMERR;
  SecretBuffer plain(m);
  if (plain.data == nullptr) return SAR_MEMORYERR;
  // C1 must lie on the curve; decoded, it is finite, and [h]C1 is C1.
  AffinePoint c1;
  if (const ULONG rc = DecodeAffine(cipher, kSm2PointLen, c1); rc != SAR_OK) return rc;
  Scalar d;
  sm2::ScFromBytes(d, key, key_len);
  JacobianPoint shared;
  sm2::ScalarMul(shared, c1, d);
  AffinePoint s;
  BYTE xy[2 * kSm2CoordLen], u[32];
  ULONG rc = FiniteAffine(s, shared);
  if (rc == SAR_OK) {
    PointBytes(s, xy);
    if (Sm3Kdf(static_cast<int32_t>(m), plain.data, xy) != SAR_OK || Revealed(MaskAllZero(plain.data, m))) {
      rc = SAR_UNKNOWNERR;
    }
  }
  if (rc == SAR_OK) {
    const BYTE *c2 = cipher + kSm2PointLen;
    for (ULONG i = 0; i < m; ++i) plain.data[i] ^= c2[i];
    CheckValue(xy, plain.data, m, u);
    if (Revealed(static_cast<uint64_t>(CRYPTO_memcmp(u, c2 + m, sizeof u) != 0))) rc = SAR_INDATAERR;
  }
  if (rc == SAR_OK) {
    std::memcpy(out, plain.data, m);
    *out_len = m;
  }
  Wipe(d);
  Wipe(shared);
  Wipe(s);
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
  Scalar e, one_plus_d, dinv, r, s;
  sm2::ScFromBytes(e, digest, digest_len);
  sm2::ScFromBytes(one_plus_d, key, key_len);
  const Scalar one = {{1, 0, 0, 0}};
  sm2::ScAdd(one_plus_d, one_plus_d, one);
  // 1 + d = 0 mod n has no inverse.
  ULONG rc = Revealed(sm2::ScMaskIsZero(one_plus_d)) ? SAR_UNKNOWNERR : SAR_OK;
  if (rc == SAR_OK) {
    sm2::ScInvMont(dinv, one_plus_d);
    rc = SignatureValues(nonce, e, dinv, r, s);
  }
  Wipe(one_plus_d);
  Wipe(dinv);
  if (rc != SAR_OK) return rc;
  SKF_SM2_MARK_PUBLIC(&r, sizeof r);
  SKF_SM2_MARK_PUBLIC(&s, sizeof s);
  sm2::ScToBytes(out, r);
  sm2::ScToBytes(out + kSm2CoordLen, s);
  *out_len = kSm2SignatureLen;
  return SAR_OK;
}

ULONG Sm2Verify(const BYTE *digest, ULONG digest_len, const BYTE *signature, const BYTE *point, ULONG point_len) {
  if (g_current == nullptr) return SAR_NOTINITIALIZEERR;
  if (digest == nullptr || digest_len == 0 || digest_len > 0x7FFFFFFFu || signature == nullptr ||
      point == nullptr || point_len == 0) {
    return SAR_INVALIDPARAMERR;
  }
  uint64_t r_limbs[4], s_limbs[4];
  sm2::LimbsFromBytes(r_limbs, signature);
  sm2::LimbsFromBytes(s_limbs, signature + kSm2CoordLen);
  if (!InOrderRange(r_limbs) || !InOrderRange(s_limbs)) return SAR_INDATAERR;
  Scalar e, r, s, t;
  sm2::ScFromBytes(e, digest, digest_len);
  sm2::ScFromLimbs(r, r_limbs);
  sm2::ScFromLimbs(s, s_limbs);
  sm2::ScAdd(t, r, s);
  if (sm2::ScMaskIsZero(t) != 0) return SAR_INDATAERR;
  AffinePoint pa;
  if (const ULONG rc = DecodeAffine(point, point_len, pa); rc != SAR_OK) return rc;
  JacobianPoint sum;
  sm2::DoubleMulPublic(sum, s, t, pa);
  if (sm2::FeMaskIsZero(sum.z) != 0) return SAR_UNKNOWNERR;
  // R = (e + x1') mod n equals r exactly when x1' = r - e (mod n).
  Scalar target;
  sm2::ScSub(target, r, e);
  return XModOrderIs(sum, target) ? SAR_OK : SAR_INDATAERR;
}

ULONG Sm2ComputeZ(const BYTE *id, ULONG id_len, const BYTE *point, ULONG point_len, BYTE z[32]) {
  if (g_current == nullptr) return SAR_NOTINITIALIZEERR;
  if (id == nullptr || id_len == 0 || id_len > kSm2MaxIdLen || point == nullptr || point_len == 0 ||
      z == nullptr) {
    return SAR_INVALIDPARAMERR;
  }
  const BYTE entl[2] = {static_cast<BYTE>((id_len * 8) >> 8), static_cast<BYTE>(id_len * 8)};
  AffinePoint pa;
  if (DecodeAffine(point, point_len, pa) != SAR_OK) return SAR_UNKNOWNERR;
  BYTE xy[2 * kSm2CoordLen];
  PointBytes(pa, xy);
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
  Sm3Update(&sm3, xy, sizeof xy);
  Sm3Final(&sm3, z);
  return SAR_OK;
}
