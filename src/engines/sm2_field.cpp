// SM2 field and order arithmetic.
//
// p = 2^256 - 2^224 - 2^96 + 2^64 - 1. Since p = -1 mod 2^64, the Montgomery
// factor of each reduction round is the low word m itself, and m * p needs
// no multiplication: adding m * p to a value whose low word is m and
// dropping that word adds m * (2^192 - 2^160 - 2^32 + 1) to the rest, that
// is the words (m, 0, 0, m) minus (m << 32, m >> 32, m << 32, m >> 32).
// The order n has no such form and takes the word-by-word Montgomery
// reduction with its factor -n^-1 mod 2^64.
#include "engines/sm2_field.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

// Vector moves between the limb chains only add latency here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

namespace sm2 {
namespace {

constexpr uint64_t kP[4] = {0xffffffffffffffffULL, 0xffffffff00000000ULL, 0xffffffffffffffffULL,
                            0xfffffffeffffffffULL};
constexpr uint64_t kN[4] = {0x53bbf40939d54123ULL, 0x7203df6b21c6052bULL, 0xffffffffffffffffULL,
                            0xfffffffeffffffffULL};
constexpr uint64_t kN0 = 0x327f9e8872350975ULL;  // -n^-1 mod 2^64
constexpr uint64_t kPR2[4] = {0x0000000200000003ULL, 0x00000002ffffffffULL, 0x0000000100000001ULL,
                              0x0000000400000002ULL};  // 2^512 mod p
constexpr uint64_t kNR2[4] = {0x901192af7c114f20ULL, 0x3464504ade6fa2faULL, 0x620fc84c3affe0d4ULL,
                              0x1eb5e412a22b3d3bULL};  // 2^512 mod n
// Exponents of the fixed powers, least significant limb first.
constexpr uint64_t kSqrtExp[4] = {0x4000000000000000ULL, 0xffffffffc0000000ULL, 0xffffffffffffffffULL,
                                  0x3fffffffbfffffffULL};  // (p + 1) / 4
constexpr uint64_t kNMinus2[4] = {0x53bbf40939d54121ULL, 0x7203df6b21c6052bULL, 0xffffffffffffffffULL,
                                  0xfffffffeffffffffULL};

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;
// a * b + c + d, which always fits in 128 bits: low word returned, high in hi.
inline uint64_t MulAcc(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t &hi) {
  const u128 t = static_cast<u128>(a) * b + c + d;
  hi = static_cast<uint64_t>(t >> 64);
  return static_cast<uint64_t>(t);
}
#else
// The same without a 128-bit type, from 32-bit halves.
inline uint64_t MulAcc(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t &hi) {
  const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  uint64_t lo = (mid << 32) | (p00 & 0xffffffffu);
  uint64_t h = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  lo += c;
  h += lo < c;
  lo += d;
  h += lo < d;
  hi = h;
  return lo;
}
#endif

#if defined(__x86_64__)
// a + b + carry (0 or 1); carry becomes the carry out.
inline uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t &carry) {
  unsigned long long out;
  carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &out);
  return out;
}
// a - b - borrow (0 or 1); borrow becomes the borrow out.
inline uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t &borrow) {
  unsigned long long out;
  borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &out);
  return out;
}
#else
inline uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t &carry) {
  const uint64_t s = a + carry;
  uint64_t c = s < carry;
  const uint64_t t = s + b;
  c += t < b;
  carry = c;
  return t;
}
inline uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t &borrow) {
  const uint64_t d = a - b;
  uint64_t out = a < b;
  const uint64_t e = d - borrow;
  out |= d < borrow;
  borrow = out;
  return e;
}
#endif

// r = a + top * 2^256, reduced once by m: needs a + top * 2^256 < 2m.
[[gnu::always_inline]] inline void ReduceOnce(uint64_t r[4], const uint64_t a[4], uint64_t top,
                                              const uint64_t m[4]) {
  uint64_t d[4], borrow = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) d[i] = SubBorrow(a[i], m[i], borrow);
  // Keep the difference unless it borrowed past the top word.
  const uint64_t keep_a = 0 - (borrow & (top ^ 1));
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) r[i] = (a[i] & keep_a) | (d[i] & ~keep_a);
}

void AddMod(uint64_t r[4], const uint64_t a[4], const uint64_t b[4], const uint64_t m[4]) {
  uint64_t s[4], carry = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) s[i] = AddCarry(a[i], b[i], carry);
  ReduceOnce(r, s, carry, m);
}

void SubMod(uint64_t r[4], const uint64_t a[4], const uint64_t b[4], const uint64_t m[4]) {
  uint64_t d[4], borrow = 0, carry = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) d[i] = SubBorrow(a[i], b[i], borrow);
  const uint64_t mask = 0 - borrow;
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) r[i] = AddCarry(d[i], m[i] & mask, carry);
}

#if !defined(SKF_SM2_X86_ASM)
// The column sums of the portable product and square.

// (c0, c1, c2) += (hi, lo).
[[gnu::always_inline]] inline void AddProduct(uint64_t lo, uint64_t hi, uint64_t &c0, uint64_t &c1, uint64_t &c2) {
  uint64_t carry = 0;
  c0 = AddCarry(c0, lo, carry);
  c1 = AddCarry(c1, hi, carry);
  c2 += carry;
}

// (c0, c1, c2) += x * y, a column sum of the schoolbook product.
[[gnu::always_inline]] inline void MulAdd(uint64_t x, uint64_t y, uint64_t &c0, uint64_t &c1, uint64_t &c2) {
  uint64_t hi;
  const uint64_t lo = MulAcc(x, y, 0, 0, hi);
  AddProduct(lo, hi, c0, c1, c2);
}

// (c0, c1, c2) += 2 * x * y.
[[gnu::always_inline]] inline void MulAdd2(uint64_t x, uint64_t y, uint64_t &c0, uint64_t &c1, uint64_t &c2) {
  uint64_t hi;
  const uint64_t lo = MulAcc(x, y, 0, 0, hi);
  AddProduct(lo, hi, c0, c1, c2);
  AddProduct(lo, hi, c0, c1, c2);
}

// Moves to the next column: out = c0, (c0, c1, c2) = (c1, c2, 0).
[[gnu::always_inline]] inline uint64_t NextColumn(uint64_t &c0, uint64_t &c1, uint64_t &c2) {
  const uint64_t out = c0;
  c0 = c1;
  c1 = c2;
  c2 = 0;
  return out;
}
#endif

#if defined(SKF_SM2_X86_ASM)
// t = a * b, eight words: a row of four products per word of b, the carry
// of each product kept in a register.
[[gnu::always_inline]] inline void MulWide(uint64_t t[8], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, c;
  __asm__(
      // row 0
      SKF_SM2_PRODUCT
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [c] "=&r"(c)
      : [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const uint64_t(*)[4]>(a)),
        "m"(*reinterpret_cast<const uint64_t(*)[4]>(b))
      : "rax", "rdx", "cc");
  t[0] = t0;
  t[1] = t1;
  t[2] = t2;
  t[3] = t3;
  t[4] = t4;
  t[5] = t5;
  t[6] = t6;
  t[7] = t7;
}
#else
// t = a * b, eight words, column by column.
[[gnu::always_inline]] inline void MulWide(uint64_t t[8], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 7
  for (int k = 0; k < 7; ++k) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      if (k - i >= 0 && k - i < 4) MulAdd(a[i], b[k - i], c0, c1, c2);
    }
    t[k] = NextColumn(c0, c1, c2);
  }
  t[7] = c0;
}
#endif

#if !defined(SKF_SM2_X86_ASM)
// t = a^2, eight words: each cross product once, doubled, plus the squares.
[[gnu::always_inline]] inline void SqrWide(uint64_t t[8], const uint64_t a[4]) {
  uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 7
  for (int k = 0; k < 7; ++k) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const int j = k - i;
      if (j > i && j < 4) MulAdd2(a[i], a[j], c0, c1, c2);
      if (j == i) MulAdd(a[i], a[i], c0, c1, c2);
    }
    t[k] = NextColumn(c0, c1, c2);
  }
  t[7] = c0;
}

// r = t / 2^256 mod p for t < p * 2^256.
[[gnu::always_inline]] inline void ReduceP(uint64_t r[4], const uint64_t t[8]) {
  uint64_t w0 = t[0], w1 = t[1], w2 = t[2], w3 = t[3];
#pragma GCC unroll 4
  for (int round = 0; round < 4; ++round) {
    const uint64_t m = w0, lo = m << 32, hi = m >> 32;
    uint64_t borrow = 0;
    const uint64_t d0 = SubBorrow(m, lo, borrow);
    const uint64_t d1 = SubBorrow(0, hi, borrow);
    const uint64_t d2 = SubBorrow(0, lo, borrow);
    const uint64_t d3 = SubBorrow(m, hi, borrow);
    // (w + m * p) / 2^64 stays below 2^256, so no carry leaves the top.
    uint64_t carry = 0;
    w0 = AddCarry(w1, d0, carry);
    w1 = AddCarry(w2, d1, carry);
    w2 = AddCarry(w3, d2, carry);
    w3 = d3 + carry;
  }
  const uint64_t w[4] = {w0, w1, w2, w3};
  uint64_t s[4], carry = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) s[i] = AddCarry(t[4 + i], w[i], carry);
  ReduceOnce(r, s, carry, kP);
}
#endif

// r = t / 2^256 mod n for t < n * 2^256.
void ReduceN(uint64_t r[4], uint64_t t[8]) {
  uint64_t top = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = t[i] * kN0;
    uint64_t carry = 0;
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) t[i + j] = MulAcc(m, kN[j], t[i + j], carry, carry);
    uint64_t c = 0;
    t[i + 4] = AddCarry(t[i + 4], carry, c);
#pragma GCC unroll 8
    for (int j = i + 5; j < 8; ++j) t[j] = AddCarry(t[j], 0, c);
    top += c;
  }
  ReduceOnce(r, t + 4, top, kN);
}

#if defined(SKF_SM2_X86_ASM)
// Whether the processor has MULX (BMI2) and ADCX/ADOX (ADX).
bool HasMulxAdx() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;
}

using x86::MontMulP;
#else
void MontMulP(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[8];
  MulWide(t, a, b);
  ReduceP(r, t);
}
void AddP(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) { AddMod(r, a, b, kP); }
void SubP(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) { SubMod(r, a, b, kP); }
#endif

void MontMulN(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[8];
  MulWide(t, a, b);
  ReduceN(r, t);
}

// r = a^(2^count) in the field.
void FeSqrTimes(Fe &r, const Fe &a, int count) {
  r = a;
  for (int i = 0; i < count; ++i) FeSqr(r, r);
}

// r = a^(2^count) * b.
void SqrThenMul(Fe &r, const Fe &a, int count, const Fe &b) {
  FeSqrTimes(r, a, count);
  FeMul(r, r, b);
}

// x^e for a fixed public exponent, four bits at a time; `one` is 1 in the
// chosen Montgomery domain. The exponent's digits choose the table entry,
// never the base.
template <typename Mul>
void FixedPow(uint64_t r[4], const uint64_t x[4], const uint64_t e[4], const uint64_t one[4], Mul mul) {
  uint64_t table[16][4];
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    table[0][i] = one[i];
    table[1][i] = x[i];
  }
  for (int i = 2; i < 16; ++i) mul(table[i], table[i - 1], x);
  uint64_t acc[4];
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) acc[i] = one[i];
  for (int nibble = 63; nibble >= 0; --nibble) {
    for (int s = 0; s < 4; ++s) mul(acc, acc, acc);
    const unsigned digit = (e[nibble / 16] >> (4 * (nibble % 16))) & 15;
    mul(acc, acc, table[digit]);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) r[i] = acc[i];
}

void LimbsToBytes(uint8_t out[32], const uint64_t a[4]) {
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = static_cast<uint8_t>(a[i] >> (56 - 8 * j));
  }
}

uint64_t MaskIsZero4(const uint64_t a[4]) { return MaskIsZeroWord(a[0] | a[1] | a[2] | a[3]); }

}  // namespace

const Fe kFeOne = {{0x0000000000000001ULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0x0000000100000000ULL}};
const Fe kFeB = {{0x90d230632bc0dd42ULL, 0x71cf379ae9b537abULL, 0x527981505ea51c3cULL, 0x240fe188ba20e2c8ULL}};

#if defined(SKF_SM2_X86_ASM)
bool x86::g_mulx_adx = HasMulxAdx();

void FeSetMulxAdx(bool on) { x86::g_mulx_adx = on && HasMulxAdx(); }
#else
void FeSetMulxAdx(bool) {}

void FeMul(Fe &r, const Fe &a, const Fe &b) { MontMulP(r.w, a.w, b.w); }

void FeSqr(Fe &r, const Fe &a) {
  uint64_t t[8];
  SqrWide(t, a.w);
  ReduceP(r.w, t);
}

void FeAdd(Fe &r, const Fe &a, const Fe &b) { AddP(r.w, a.w, b.w); }
void FeSub(Fe &r, const Fe &a, const Fe &b) { SubP(r.w, a.w, b.w); }

// a, plus p when a is odd (by mask), shifted right by one bit with the sum's
// carry as the new top bit.
void FeHalf(Fe &r, const Fe &a) {
  const uint64_t odd = 0 - (a.w[0] & 1);
  uint64_t s[4], carry = 0;
  for (int i = 0; i < 4; ++i) s[i] = AddCarry(a.w[i], kP[i] & odd, carry);
  for (int i = 0; i < 3; ++i) r.w[i] = (s[i] >> 1) | (s[i + 1] << 63);
  r.w[3] = (s[3] >> 1) | (carry << 63);
}
#endif

void FeNeg(Fe &r, const Fe &a) {
  const Fe zero = {};
  FeSub(r, zero, a);
}

// p - 2 = 2^256 - 2^224 - 2^96 + 2^64 - 3; read from the top its bits are
// 31 ones, a zero, 128 ones, 32 zeros, 32 ones, 30 ones, a zero and a one.
// tK below is a^(2^K - 1).
void FeInv(Fe &r, const Fe &a) {
  Fe t2, t3, t6, t12, t15, t30, t31, t32, x;
  SqrThenMul(t2, a, 1, a);
  SqrThenMul(t3, t2, 1, a);
  SqrThenMul(t6, t3, 3, t3);
  SqrThenMul(t12, t6, 6, t6);
  SqrThenMul(t15, t12, 3, t3);
  SqrThenMul(t30, t15, 15, t15);
  SqrThenMul(t31, t30, 1, a);
  SqrThenMul(t32, t31, 1, a);
  FeSqr(x, t31);  // 31 ones and a zero
  for (int i = 0; i < 4; ++i) SqrThenMul(x, x, 32, t32);
  FeSqrTimes(x, x, 32);  // 32 zeros
  SqrThenMul(x, x, 32, t32);
  SqrThenMul(x, x, 30, t30);
  SqrThenMul(r, x, 2, a);
}

void FeSqrtCandidate(Fe &r, const Fe &a) { FixedPow(r.w, a.w, kSqrtExp, kFeOne.w, MontMulP); }

void LimbsFromBytes(uint64_t r[4], const uint8_t in[32]) {
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) v = (v << 8) | in[(3 - i) * 8 + j];
    r[i] = v;
  }
}

void FeFromBytes(Fe &r, const uint8_t in[32]) {
  uint64_t v[4];
  LimbsFromBytes(v, in);
  ReduceOnce(v, v, 0, kP);
  MontMulP(r.w, v, kPR2);
}

void FeToPlain(uint64_t out[4], const Fe &a) {
  const uint64_t one[4] = {1, 0, 0, 0};
  MontMulP(out, a.w, one);
}

void FeFromPlain(Fe &r, const uint64_t in[4]) { MontMulP(r.w, in, kPR2); }

void FeToBytes(uint8_t out[32], const Fe &a) {
  uint64_t v[4];
  FeToPlain(v, a);
  LimbsToBytes(out, v);
}

void ScAdd(Scalar &r, const Scalar &a, const Scalar &b) { AddMod(r.w, a.w, b.w, kN); }
void ScSub(Scalar &r, const Scalar &a, const Scalar &b) { SubMod(r.w, a.w, b.w, kN); }
void ScMontMul(Scalar &r, const Scalar &a, const Scalar &b) { MontMulN(r.w, a.w, b.w); }

void ScInvMont(Scalar &r, const Scalar &a) {
  uint64_t am[4], one[4];
  const uint64_t plain_one[4] = {1, 0, 0, 0};
  MontMulN(am, a.w, kNR2);        // a * 2^256
  MontMulN(one, plain_one, kNR2);  // 2^256 mod n
  FixedPow(r.w, am, kNMinus2, one, MontMulN);
}

uint64_t ScMaskIsZero(const Scalar &a) { return MaskIsZero4(a.w); }

void ScFromLimbs(Scalar &r, const uint64_t in[4]) { ReduceOnce(r.w, in, 0, kN); }

// Horner's rule over 32-byte blocks: acc = acc * 2^256 + block (mod n),
// where acc * 2^256 is the Montgomery product of acc and 2^512.
void ScFromBytes(Scalar &r, const uint8_t *in, size_t len) {
  Scalar acc = {};
  size_t first = len % 32;
  if (first == 0 && len != 0) first = 32;
  for (size_t at = 0; at < len;) {
    const size_t take = at == 0 ? first : 32;
    uint8_t block[32] = {};
    for (size_t i = 0; i < take; ++i) block[32 - take + i] = in[at + i];
    uint64_t v[4];
    LimbsFromBytes(v, block);
    Scalar part;
    ScFromLimbs(part, v);
    MontMulN(acc.w, acc.w, kNR2);
    ScAdd(acc, acc, part);
    for (auto &b : block) b = 0;
    for (auto &w : v) w = 0;
    at += take;
  }
  r = acc;
}

void ScToBytes(uint8_t out[32], const Scalar &a) { LimbsToBytes(out, a.w); }

bool LimbsAtLeastOrder(const uint64_t a[4]) {
  uint64_t borrow = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) SubBorrow(a[i], kN[i], borrow);
  return borrow == 0;
}

bool LimbsPlusOrderBelowP(uint64_t r[4], const uint64_t a[4]) {
  uint64_t carry = 0, borrow = 0;
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) r[i] = AddCarry(a[i], kN[i], carry);
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) SubBorrow(r[i], kP[i], borrow);
  return carry == 0 && borrow == 1;
}

}  // namespace sm2
