// Arithmetic of the SM2 curve's field GF(p) and of its group order n, on
// four 64-bit limbs, least significant first.
//
// Field elements are kept in Montgomery form (x * 2^256 mod p) and fully
// reduced. Scalars modulo n are kept in plain form, fully reduced. Nothing
// here branches on, or indexes memory by, the value of an operand: masks
// are all-ones or all-zero words and selections are made with them.
#ifndef SKF_ENGINES_SM2_FIELD_H
#define SKF_ENGINES_SM2_FIELD_H

#include <cstddef>
#include <cstdint>

// The x86-64 assembly of the field products keeps its operands and partial
// sums in registers; an unoptimised build holds every variable in memory
// and leaves too few registers free for it, so it computes with the
// portable code instead.
#if defined(__x86_64__) && defined(__OPTIMIZE__)
#define SKF_SM2_X86_ASM 1
#endif

namespace sm2 {

struct Fe {
  uint64_t w[4];
};

struct Scalar {
  uint64_t w[4];
};

// All-ones when v is zero, else zero.
inline uint64_t MaskIsZeroWord(uint64_t v) { return ((v | (0 - v)) >> 63) - 1; }
// All-ones when a equals b, else zero.
inline uint64_t MaskEqualWord(uint64_t a, uint64_t b) { return MaskIsZeroWord(a ^ b); }

// --- field -----------------------------------------------------------------

extern const Fe kFeOne;  // 1 in Montgomery form
extern const Fe kFeB;    // the curve coefficient b in Montgomery form

// r = a * b, r = a^2, r = a + b, r = a - b (inline on x86-64, below).
void FeMul(Fe &r, const Fe &a, const Fe &b);
void FeSqr(Fe &r, const Fe &a);
void FeAdd(Fe &r, const Fe &a, const Fe &b);
void FeSub(Fe &r, const Fe &a, const Fe &b);
// On x86-64, FeMul and FeSqr use MULX and ADCX/ADOX when the processor has
// them. Tests turn that off to check the other form on the same machine;
// not to be called while other threads compute.
void FeSetMulxAdx(bool on);
void FeNeg(Fe &r, const Fe &a);
// r = a / 2 mod p (inline on x86-64, below).
void FeHalf(Fe &r, const Fe &a);
// r = a^-1 (0 for 0), by Fermat's little theorem with a fixed chain.
void FeInv(Fe &r, const Fe &a);
// r = a^((p + 1) / 4), a square root of a when a is a square (p = 3 mod 4).
void FeSqrtCandidate(Fe &r, const Fe &a);
// r = mask ? a : r.
inline void FeSelect(Fe &r, uint64_t mask, const Fe &a) {
  for (int i = 0; i < 4; ++i) r.w[i] = (a.w[i] & mask) | (r.w[i] & ~mask);
}
inline uint64_t FeMaskIsZero(const Fe &a) { return MaskIsZeroWord(a.w[0] | a.w[1] | a.w[2] | a.w[3]); }
inline uint64_t FeMaskEqual(const Fe &a, const Fe &b) {
  return MaskIsZeroWord((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3]));
}

// 32 big-endian bytes to Montgomery form; a value >= p is reduced by p.
void FeFromBytes(Fe &r, const uint8_t in[32]);
// Montgomery form to 32 big-endian bytes of the plain value.
void FeToBytes(uint8_t out[32], const Fe &a);
// The plain value's limbs (out of Montgomery form).
void FeToPlain(uint64_t out[4], const Fe &a);
// From plain limbs below p to Montgomery form.
void FeFromPlain(Fe &r, const uint64_t in[4]);

// --- scalars modulo n -------------------------------------------------------

void ScAdd(Scalar &r, const Scalar &a, const Scalar &b);
void ScSub(Scalar &r, const Scalar &a, const Scalar &b);
// r = a * b / 2^256 mod n (Montgomery product).
void ScMontMul(Scalar &r, const Scalar &a, const Scalar &b);
// r = a^-1 * 2^256 mod n (the inverse in Montgomery form, so that
// ScMontMul(r, x) = x / a), 0 for 0.
void ScInvMont(Scalar &r, const Scalar &a);
uint64_t ScMaskIsZero(const Scalar &a);
// Any number of big-endian bytes, reduced modulo n; time depends on the
// length only.
void ScFromBytes(Scalar &r, const uint8_t *in, size_t len);
void ScToBytes(uint8_t out[32], const Scalar &a);
// Plain limbs below 2^256, reduced modulo n.
void ScFromLimbs(Scalar &r, const uint64_t in[4]);
// 32 big-endian bytes to plain limbs, without reduction.
void LimbsFromBytes(uint64_t r[4], const uint8_t in[32]);
// Whether plain limbs a (below 2^256) are at least the order n.
bool LimbsAtLeastOrder(const uint64_t a[4]);
// a + n when that stays below p (for the comparisons of verification).
bool LimbsPlusOrderBelowP(uint64_t r[4], const uint64_t a[4]);

#if defined(SKF_SM2_X86_ASM)
}  // namespace sm2

#include "engines/sm2_field_x86.h"

namespace sm2 {

[[gnu::always_inline]] inline void FeMul(Fe &r, const Fe &a, const Fe &b) {
  if (x86::g_mulx_adx) {
    x86::MontMulPAdx(r.w, a.w, b.w);
  } else {
    x86::MontMulP(r.w, a.w, b.w);
  }
}
[[gnu::always_inline]] inline void FeSqr(Fe &r, const Fe &a) {
  if (x86::g_mulx_adx) {
    x86::MontSqrPAdx(r.w, a.w);
  } else {
    x86::MontSqrP(r.w, a.w);
  }
}
[[gnu::always_inline]] inline void FeAdd(Fe &r, const Fe &a, const Fe &b) { x86::AddP(r.w, a.w, b.w); }
[[gnu::always_inline]] inline void FeSub(Fe &r, const Fe &a, const Fe &b) { x86::SubP(r.w, a.w, b.w); }
[[gnu::always_inline]] inline void FeHalf(Fe &r, const Fe &a) { x86::HalfP(r.w, a.w); }
#endif

}  // namespace sm2

#endif  // SKF_ENGINES_SM2_FIELD_H
