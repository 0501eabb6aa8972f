// SM2 point arithmetic and scalar multiplication.
//
// Scalars are read in signed windows of five bits (Booth recoding): window
// i holds a digit in [-16, 16] from bits 5i - 1 to 5i + 4, and the digits
// sum, weighted by 2^(5i), to the scalar. A digit's size picks one of 16
// multiples and its sign negates Y, both by masks over the whole row.
//
// Additions on secret data pick, by masks, the other operand when one
// operand is the point at infinity; a sum of opposite points has H = 0 and
// so Z = 0, the point at infinity. Equal operands need the doubling
// formula instead. For a scalar k below n that cannot happen in BaseMul:
// before row i the partial sum m has |m| < 2^(5i) and the row adds
// d * 2^(5i) with 1 <= |d| <= 16, so equality needs m - d * 2^(5i) to be a
// nonzero multiple of n, which is too large below row 51; in row 51, d is
// 1 or 2 and m + d * 2^255 = k, so m = 2^256 - n with d = 2 would make
// k = 2^257 - n, and m = 2^255 - n (negative, so bit 254 of k is set) with
// d = 1 would make k = 2^256 - n, below 2^254. In
// ScalarMul (from the top, acc = 32 m + d) equality needs 32 m = d + c n,
// impossible before the last window, and in the last one it happens for
// k = n - 6 (n = 3 mod 32), so that one addition also forms the doubling
// and picks it by mask.
#include "engines/sm2_point.h"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sm2 {
namespace {

#include "engines/sm2_table.inc"

constexpr int kWindow = 5;
constexpr int kWindows = 52;  // 5 * 52 > 256: the top window's high bit is 0

void FeDouble(Fe &r, const Fe &a) { FeAdd(r, a, a); }

void SelectPoint(JacobianPoint &r, uint64_t mask, const JacobianPoint &a) {
  FeSelect(r.x, mask, a.x);
  FeSelect(r.y, mask, a.y);
  FeSelect(r.z, mask, a.z);
}

JacobianPoint Lift(const AffinePoint &p) { return {p.x, p.y, kFeOne}; }

// r = 2a for a = -3 (4M + 4S) from y2 = 2Y: y2^2 = 4 gamma gives
// 4 beta = X y2^2 and 8 gamma^2 = (y2^2)^2 / 2, and Z3 = 2YZ = y2 Z, five
// field sums fewer than forming them from gamma (3M + 5S) takes; products
// that do not wait on each other stand side by side so that they overlap.
// The point at infinity stays there (Z3 = 0).
void Double(JacobianPoint &r, const JacobianPoint &a) {
  Fe delta, y2, s, beta4, alpha, t, u;
  JacobianPoint out;
  FeSqr(delta, a.z);
  FeDouble(y2, a.y);
  FeSub(t, a.x, delta);
  FeAdd(u, a.x, delta);
  FeSqr(s, y2);  // 4 gamma, beside the product on the longest path
  FeMul(t, t, u);
  FeMul(beta4, a.x, s);
  FeDouble(alpha, t);
  FeAdd(alpha, alpha, t);  // 3 (X - delta)(X + delta)
  FeSqr(s, s);
  FeSqr(out.x, alpha);
  FeMul(out.z, y2, a.z);
  FeHalf(s, s);  // 8 gamma^2
  FeDouble(t, beta4);
  FeSub(out.x, out.x, t);
  FeSub(t, beta4, out.x);
  FeMul(t, alpha, t);
  FeSub(out.y, t, s);
  r = out;
}

// The sum's formulas from U1, S1 (of a), U2, S2 (of b) and the product of
// the Z coordinates; h = U2 - U1 and rr = S2 - S1 tell the special cases.
void SumFromParts(JacobianPoint &r, const Fe &u1, const Fe &s1, const Fe &u2, const Fe &s2, const Fe &zz, Fe &h,
                  Fe &rr) {
  Fe hh, hhh, v, t;
  FeSub(h, u2, u1);
  FeSub(rr, s2, s1);
  FeSqr(hh, h);
  FeMul(hhh, h, hh);
  FeMul(v, u1, hh);
  FeSqr(r.x, rr);
  FeSub(r.x, r.x, hhh);
  FeDouble(t, v);
  FeSub(r.x, r.x, t);
  FeSub(t, v, r.x);
  FeMul(t, rr, t);
  FeMul(v, s1, hhh);
  FeSub(r.y, t, v);
  FeMul(r.z, zz, h);
}

// a + b for an affine b (8M + 3S), special cases left to the caller.
void AddMixedRaw(JacobianPoint &r, const JacobianPoint &a, const AffinePoint &b, Fe &h, Fe &rr) {
  Fe z1z1, u2, s2;
  FeSqr(z1z1, a.z);
  FeMul(u2, b.x, z1z1);
  FeMul(s2, b.y, a.z);
  FeMul(s2, s2, z1z1);
  SumFromParts(r, a.x, a.y, u2, s2, a.z, h, rr);
}

// a + b (12M + 4S), special cases left to the caller.
void AddRaw(JacobianPoint &r, const JacobianPoint &a, const JacobianPoint &b, Fe &h, Fe &rr) {
  Fe z1z1, z2z2, u1, u2, s1, s2, zz;
  FeSqr(z1z1, a.z);
  FeSqr(z2z2, b.z);
  FeMul(u1, a.x, z2z2);
  FeMul(u2, b.x, z1z1);
  FeMul(s1, a.y, b.z);
  FeMul(s1, s1, z2z2);
  FeMul(s2, b.y, a.z);
  FeMul(s2, s2, z1z1);
  FeMul(zz, a.z, b.z);
  SumFromParts(r, u1, s1, u2, s2, zz, h, rr);
}

// Picks the other operand by mask when one is the point at infinity.
void SumOrOperand(JacobianPoint &r, JacobianPoint &sum, const JacobianPoint &a, const JacobianPoint &b,
                  uint64_t b_inf) {
  SelectPoint(sum, FeMaskIsZero(a.z), b);
  SelectPoint(sum, b_inf, a);
  r = sum;
}

// r = a + b for a != b, constant time; b_inf (a mask) says b stands for
// infinity.
void AddMixedCt(JacobianPoint &r, const JacobianPoint &a, const AffinePoint &b, uint64_t b_inf) {
  JacobianPoint sum;
  Fe h, rr;
  AddMixedRaw(sum, a, b, h, rr);
  SumOrOperand(r, sum, a, Lift(b), b_inf);
}

void AddCt(JacobianPoint &r, const JacobianPoint &a, const JacobianPoint &b) {
  JacobianPoint sum;
  Fe h, rr;
  AddRaw(sum, a, b, h, rr);
  SumOrOperand(r, sum, a, b, FeMaskIsZero(b.z));
}

// r = a + b for any a and b, constant time: also forms 2b and picks it by
// mask when a = b.
void AddCompleteCt(JacobianPoint &r, const JacobianPoint &a, const JacobianPoint &b) {
  JacobianPoint sum, twice;
  Fe h, rr;
  AddRaw(sum, a, b, h, rr);
  Double(twice, b);
  const uint64_t a_inf = FeMaskIsZero(a.z), b_inf = FeMaskIsZero(b.z);
  SelectPoint(sum, FeMaskIsZero(h) & FeMaskIsZero(rr) & ~a_inf & ~b_inf, twice);
  SumOrOperand(r, sum, a, b, b_inf);
}

// The same with branches, for public points.
void FinishPublic(JacobianPoint &r, const JacobianPoint &sum, const Fe &h, const Fe &rr, const JacobianPoint &b) {
  if (FeMaskIsZero(h) == 0) {
    r = sum;
  } else if (FeMaskIsZero(rr) != 0) {
    Double(r, b);
  } else {
    r = JacobianPoint{};
  }
}

void AddMixedPublic(JacobianPoint &r, const AffinePoint &b) {
  if (FeMaskIsZero(r.z) != 0) {
    r = Lift(b);
    return;
  }
  JacobianPoint sum;
  Fe h, rr;
  AddMixedRaw(sum, r, b, h, rr);
  FinishPublic(r, sum, h, rr, Lift(b));
}

void AddPublic(JacobianPoint &r, const JacobianPoint &b) {
  if (FeMaskIsZero(b.z) != 0) return;
  if (FeMaskIsZero(r.z) != 0) {
    r = b;
    return;
  }
  JacobianPoint sum;
  Fe h, rr;
  AddRaw(sum, r, b, h, rr);
  FinishPublic(r, sum, h, rr, b);
}

// The six bits of window i: bits 5i - 1 to 5i + 4 of k (bit -1 is 0).
uint64_t WindowBits(const Scalar &k, int i) {
  const int pos = kWindow * i - 1;
  if (pos < 0) return (k.w[0] << 1) & 63;
  const int limb = pos / 64, shift = pos % 64;
  uint64_t v = k.w[limb] >> shift;
  if (shift > 58 && limb < 3) v |= k.w[limb + 1] << (64 - shift);
  return v & 63;
}

// The signed digit of six window bits: its size (0..16) and a mask that
// is all-ones when it is negative.
void Recode(uint64_t bits, uint64_t &size, uint64_t &negative) {
  negative = 0 - (bits >> 5);
  const uint64_t half = (bits + 1) >> 1;
  size = (half & ~negative) | ((32 - half) & negative);
}

// r = row[size - 1], or zero for size 0, reading every entry: each entry,
// masked by whether it is the one, is ORed into the result, sixteen bytes
// at a time where SSE2 is there.
template <typename Point>
void Lookup(Point &r, const Point *row, uint64_t size) {
#if defined(__SSE2__)
  static_assert(sizeof(Point) % 16 == 0, "points are whole 16-byte blocks");
  constexpr int kBlocks = sizeof(Point) / 16;
  __m128i acc[kBlocks];
#pragma GCC unroll 8
  for (auto &block : acc) block = _mm_setzero_si128();
  for (int j = 0; j < kBaseRowLen; ++j) {
    const auto mask = _mm_set1_epi64x(static_cast<long long>(MaskEqualWord(static_cast<uint64_t>(j + 1), size)));
    const auto *entry = reinterpret_cast<const __m128i *>(&row[j]);
#pragma GCC unroll 8
    for (int b = 0; b < kBlocks; ++b) acc[b] = _mm_or_si128(acc[b], _mm_and_si128(mask, _mm_loadu_si128(entry + b)));
  }
  auto *out = reinterpret_cast<__m128i *>(&r);
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) _mm_storeu_si128(out + b, acc[b]);
#else
  constexpr int kWords = sizeof(Point) / 8;
  uint64_t acc[kWords] = {};
  for (int j = 0; j < kBaseRowLen; ++j) {
    const uint64_t mask = MaskEqualWord(static_cast<uint64_t>(j + 1), size);
    const auto *entry = reinterpret_cast<const uint64_t *>(&row[j]);
    for (int w = 0; w < kWords; ++w) acc[w] |= entry[w] & mask;
  }
  std::memcpy(&r, acc, sizeof acc);
  OPENSSL_cleanse(acc, sizeof acc);
#endif
}

void NegateIf(Fe &y, uint64_t mask) {
  Fe neg;
  FeNeg(neg, y);
  FeSelect(y, mask, neg);
}

// wNAF digits of k with window w: odd digits in (-2^(w-1), 2^(w-1)), at
// most one nonzero digit in any w consecutive ones; 257 positions.
void Wnaf(int8_t digits[257], const Scalar &k, int w) {
  uint64_t v[5] = {k.w[0], k.w[1], k.w[2], k.w[3], 0};
  const int64_t full = int64_t{1} << w, half = full >> 1;
  for (int i = 0; i < 257; ++i) {
    int64_t d = 0;
    if (v[0] & 1) {
      d = static_cast<int64_t>(v[0] & static_cast<uint64_t>(full - 1));
      if (d >= half) d -= full;
      // v -= d
      uint64_t carry = 0;
      if (d > 0) {
        uint64_t borrow = static_cast<uint64_t>(d);
        for (auto &limb : v) {
          const uint64_t next = limb < borrow;
          limb -= borrow;
          borrow = next;
        }
      } else {
        carry = static_cast<uint64_t>(-d);
        for (auto &limb : v) {
          limb += carry;
          carry = limb < carry;
        }
      }
    }
    digits[i] = static_cast<int8_t>(d);
    for (int j = 0; j < 4; ++j) v[j] = (v[j] >> 1) | (v[j + 1] << 63);
    v[4] >>= 1;
  }
}

}  // namespace

void CurveRhs(Fe &r, const Fe &x) {
  Fe x3, t;
  FeSqr(x3, x);
  FeMul(x3, x3, x);
  FeDouble(t, x);
  FeAdd(t, t, x);
  FeSub(x3, x3, t);
  FeAdd(r, x3, kFeB);
}

uint64_t OnCurveMask(const AffinePoint &p) {
  Fe lhs, rhs;
  FeSqr(lhs, p.y);
  CurveRhs(rhs, p.x);
  return FeMaskEqual(lhs, rhs);
}

const AffinePoint &BaseTableEntry(int row, int j) { return kBaseTable[row][j]; }
const AffinePoint &BaseOddEntry(int j) { return kBaseOdd[j]; }

void BaseMul(JacobianPoint &r, const Scalar &k) {
  JacobianPoint acc = {};
  AffinePoint q;
  for (int i = 0; i < kWindows; ++i) {
    uint64_t size, negative;
    Recode(WindowBits(k, i), size, negative);
    Lookup(q, kBaseTable[i], size);
    NegateIf(q.y, negative);
    AddMixedCt(acc, acc, q, MaskIsZeroWord(size));
  }
  r = acc;
  OPENSSL_cleanse(&acc, sizeof acc);
  OPENSSL_cleanse(&q, sizeof q);
}

void ScalarMul(JacobianPoint &r, const AffinePoint &p, const Scalar &k) {
  JacobianPoint table[kBaseRowLen];
  table[0] = Lift(p);
  Double(table[1], table[0]);
  for (int j = 2; j < kBaseRowLen; ++j) AddMixedCt(table[j], table[j - 1], p, 0);
  JacobianPoint acc, q;
  uint64_t size, negative;
  Recode(WindowBits(k, kWindows - 1), size, negative);
  Lookup(acc, table, size);
  NegateIf(acc.y, negative);
  for (int i = kWindows - 2; i >= 0; --i) {
    for (int d = 0; d < kWindow; ++d) Double(acc, acc);
    Recode(WindowBits(k, i), size, negative);
    Lookup(q, table, size);
    NegateIf(q.y, negative);
    if (i > 0) {
      AddCt(acc, acc, q);
    } else {
      AddCompleteCt(acc, acc, q);
    }
  }
  r = acc;
  OPENSSL_cleanse(&acc, sizeof acc);
  OPENSSL_cleanse(&q, sizeof q);
  OPENSSL_cleanse(table, sizeof table);
}

void DoubleMulPublic(JacobianPoint &r, const Scalar &s, const Scalar &t, const AffinePoint &p) {
  constexpr int kWindowG = 7, kWindowP = 5, kOddP = 8;
  int8_t ds[257], dt[257];
  Wnaf(ds, s, kWindowG);
  Wnaf(dt, t, kWindowP);
  JacobianPoint odd[kOddP], twice;
  odd[0] = Lift(p);
  Double(twice, odd[0]);
  for (int j = 1; j < kOddP; ++j) {
    odd[j] = odd[j - 1];
    AddPublic(odd[j], twice);
  }
  JacobianPoint acc = {};
  for (int i = 256; i >= 0; --i) {
    if (FeMaskIsZero(acc.z) == 0) Double(acc, acc);
    if (ds[i] != 0) {
      AffinePoint g = kBaseOdd[(ds[i] < 0 ? -ds[i] : ds[i]) / 2];
      if (ds[i] < 0) FeNeg(g.y, g.y);
      AddMixedPublic(acc, g);
    }
    if (dt[i] != 0) {
      JacobianPoint q = odd[(dt[i] < 0 ? -dt[i] : dt[i]) / 2];
      if (dt[i] < 0) FeNeg(q.y, q.y);
      AddPublic(acc, q);
    }
  }
  r = acc;
}

namespace {

// (X / Z^2, Y / Z^3) from zinv = 1 / Z.
void ScaleToAffine(AffinePoint &r, const JacobianPoint &p, const Fe &zinv) {
  Fe zinv2, zinv3;
  FeSqr(zinv2, zinv);
  FeMul(r.x, p.x, zinv2);
  FeMul(zinv3, zinv2, zinv);
  FeMul(r.y, p.y, zinv3);
}

}  // namespace

uint64_t ToAffine(AffinePoint &r, const JacobianPoint &p) {
  Fe zinv;
  FeInv(zinv, p.z);
  ScaleToAffine(r, p, zinv);
  return ~FeMaskIsZero(p.z);
}

uint64_t ToAffinePair(AffinePoint &r, AffinePoint &s, const JacobianPoint &p, const JacobianPoint &q) {
  Fe both, inv, zinv;
  FeMul(both, p.z, q.z);
  FeInv(inv, both);
  FeMul(zinv, inv, q.z);  // 1 / Zp
  ScaleToAffine(r, p, zinv);
  FeMul(zinv, inv, p.z);  // 1 / Zq
  ScaleToAffine(s, q, zinv);
  return ~FeMaskIsZero(both);
}

}  // namespace sm2
