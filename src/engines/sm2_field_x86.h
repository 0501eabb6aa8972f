// The x86-64 forms of the field product, square, sum and difference modulo
// p, inline so that the point formulas keep their operands in registers
// across calls. Included by sm2_field.h only.
#ifndef SKF_ENGINES_SM2_FIELD_X86_H
#define SKF_ENGINES_SM2_FIELD_X86_H

#include <cstdint>

namespace sm2 {
namespace x86 {

// Set once from CPUID: whether FeMul and FeSqr take the MULX/ADX forms.
extern bool g_mulx_adx;

// One row of the product: (r0..r4) += a * b[off / 8], r4 fresh.
#define SKF_SM2_ROW(off, r0, r1, r2, r3, r4)                                                    \
  "movq " off "(%[b]), %%rax\n\t mulq 0(%[a])\n\t addq %%rax, %[" r0 "]\n\t adcq $0, %%rdx\n\t" \
  "movq %%rdx, %[c]\n\t"                                                                        \
  "movq " off "(%[b]), %%rax\n\t mulq 8(%[a])\n\t addq %[c], %[" r1 "]\n\t adcq $0, %%rdx\n\t"  \
  "addq %%rax, %[" r1 "]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[c]\n\t"                           \
  "movq " off "(%[b]), %%rax\n\t mulq 16(%[a])\n\t addq %[c], %[" r2 "]\n\t adcq $0, %%rdx\n\t" \
  "addq %%rax, %[" r2 "]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[c]\n\t"                           \
  "movq " off "(%[b]), %%rax\n\t mulq 24(%[a])\n\t addq %[c], %[" r3 "]\n\t adcq $0, %%rdx\n\t" \
  "addq %%rax, %[" r3 "]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[" r4 "]\n\t"

// t0..t7 = a * b: the first row, then three more.
#define SKF_SM2_PRODUCT                                                                                     \
  "movq 0(%[b]), %%rax\n\t mulq 0(%[a])\n\t movq %%rax, %[t0]\n\t movq %%rdx, %[t1]\n\t"                       \
  "movq 0(%[b]), %%rax\n\t mulq 8(%[a])\n\t addq %%rax, %[t1]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[t2]\n\t"  \
  "movq 0(%[b]), %%rax\n\t mulq 16(%[a])\n\t addq %%rax, %[t2]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[t3]\n\t" \
  "movq 0(%[b]), %%rax\n\t mulq 24(%[a])\n\t addq %%rax, %[t3]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[t4]\n\t" \
  SKF_SM2_ROW("8", "t1", "t2", "t3", "t4", "t5")                                                             \
  SKF_SM2_ROW("16", "t2", "t3", "t4", "t5", "t6")                                                            \
  SKF_SM2_ROW("24", "t3", "t4", "t5", "t6", "t7")

// One reduction round on the words (w0, w1, w2, w3) with m = w0: m * p is
// m * 2^256 - m * 2^224 - m * 2^96 + m * 2^64 - m, so with lo = m << 32,
// hi = m >> 32 and u = m * 2^32 - m = (lo - m, hi - borrow), adding it and
// dropping the zero low word gives (w1, w2, w3, m - hi) - (u0, u1, lo, 0),
// never negative; the result goes to (w1, w2, w3, w0).
#define SKF_SM2_ROUND(w0, w1, w2, w3)                                                                  \
  "movq %[" w0 "], %%rax\n\t shlq $32, %%rax\n\t movq %[" w0 "], %%rdx\n\t shrq $32, %%rdx\n\t"        \
  "movq %%rax, %[c]\n\t subq %[" w0 "], %[c]\n\t movq %%rdx, %[a]\n\t sbbq $0, %[a]\n\t"               \
  "subq %%rdx, %[" w0 "]\n\t"                                                                          \
  "subq %[c], %[" w1 "]\n\t sbbq %[a], %[" w2 "]\n\t sbbq %%rax, %[" w3 "]\n\t sbbq $0, %[" w0 "]\n\t"

// (t1..t6) doubled into t1..t7: the cross products of a square.
#define SKF_SM2_DOUBLE_CROSS                                                             \
  "movq $0, %[t7]\n\t addq %[t1], %[t1]\n\t adcq %[t2], %[t2]\n\t adcq %[t3], %[t3]\n\t" \
  "adcq %[t4], %[t4]\n\t adcq %[t5], %[t5]\n\t adcq %[t6], %[t6]\n\t adcq $0, %[t7]\n\t"

// Montgomery reduction of t0..t7 into t0..t3, fully reduced: four rounds,
// then the high half added.
#define SKF_SM2_REDUCE                  \
  SKF_SM2_ROUND("t0", "t1", "t2", "t3") \
  SKF_SM2_ROUND("t1", "t2", "t3", "t0") \
  SKF_SM2_ROUND("t2", "t3", "t0", "t1") \
  SKF_SM2_ROUND("t3", "t0", "t1", "t2") \
  SKF_SM2_ADD_HIGH_REDUCED

// t0..t3 = (t0..t3) + (t4..t7) mod p for a sum below 2p: the sum, with
// c = -carry, then s = sum + 2^256 - p, whose carry is added to c; s is kept
// (by cmov) when c is not zero, that is when the sum is at least p (the two
// carries never come together: that would need a sum of 2^256 + p or more).
#define SKF_SM2_ADD_HIGH_REDUCED                                                                        \
  "addq %[t4], %[t0]\n\t adcq %[t5], %[t1]\n\t adcq %[t6], %[t2]\n\t adcq %[t7], %[t3]\n\t"             \
  "sbbq %[c], %[c]\n\t"                                                                                 \
  "movq %[t0], %[t4]\n\t addq $1, %[t4]\n\t"                                                            \
  "movl $0xffffffff, %k[t5]\n\t adcq %[t1], %[t5]\n\t"                                                  \
  "movq %[t2], %[t6]\n\t adcq $0, %[t6]\n\t"                                                            \
  "movabsq $0x100000000, %[t7]\n\t adcq %[t3], %[t7]\n\t"                                               \
  "adcq $0, %[c]\n\t"                                                                                   \
  "cmovnzq %[t4], %[t0]\n\t cmovnzq %[t5], %[t1]\n\t cmovnzq %[t6], %[t2]\n\t cmovnzq %[t7], %[t3]\n\t"

// r = a * b / 2^256 mod p in one block: the product as in MulWide, then
// ReduceP's four rounds and final subtraction with the words in registers.
// A round takes m from the lowest word w0 and leaves the sum in the next
// four, so the roles of the registers turn by one word per round. The
// operands are read through a memory clobber: with two memory operands the
// block needs more registers than instrumented builds have.
[[gnu::always_inline]] inline void MontMulP(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, c;
  const uint64_t *pa = a, *pb = b;
  __asm__(SKF_SM2_PRODUCT SKF_SM2_REDUCE
          : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
            [t6] "=&r"(t6), [t7] "=&r"(t7), [c] "=&r"(c), [a] "+r"(pa), [b] "+r"(pb)
          :
          : "rax", "rdx", "cc", "memory");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}
// One row with MULX into a five-word sum: (r0..r4) += a * b[off / 8], the
// low halves up the carry chain, the high halves up the overflow chain.
// The sum stays below 2^320 (see MontMulPAdx), so nothing carries out.
#define SKF_SM2_ADX_ROW5(off, r0, r1, r2, r3, r4)                                        \
  "xorl %k[z], %k[z]\n\t movq " off "(%[b]), %%rdx\n\t"                                  \
  "mulxq 0(%[a]), %%rax, %[c]\n\t adcxq %%rax, %[" r0 "]\n\t adoxq %[c], %[" r1 "]\n\t"  \
  "mulxq 8(%[a]), %%rax, %[c]\n\t adcxq %%rax, %[" r1 "]\n\t adoxq %[c], %[" r2 "]\n\t"  \
  "mulxq 16(%[a]), %%rax, %[c]\n\t adcxq %%rax, %[" r2 "]\n\t adoxq %[c], %[" r3 "]\n\t" \
  "mulxq 24(%[a]), %%rax, %[c]\n\t adcxq %%rax, %[" r3 "]\n\t adoxq %[c], %[" r4 "]\n\t" \
  "adcxq %[z], %[" r4 "]\n\t"

// One reduction round folded in after a row: with m = w0, (w0..w4) + m * p
// divided by 2^64 is (w1..w4) + m * (2^192 - 2^160 - 2^32 + 1), that is
// (w1..w4) + (m, 0, 0, m) - (m << 32, m >> 32, m << 32, m >> 32), never
// negative; its carry word (0 or 1) takes w0's register, so the sum moves
// up one word.
#define SKF_SM2_FOLD(w0, w1, w2, w3, w4)                                                        \
  "movq %[" w0 "], %%rax\n\t shlq $32, %%rax\n\t movq %[" w0 "], %%rdx\n\t shrq $32, %%rdx\n\t" \
  "addq %[" w0 "], %[" w1 "]\n\t adcq $0, %[" w2 "]\n\t adcq $0, %[" w3 "]\n\t"                 \
  "adcq %[" w0 "], %[" w4 "]\n\t movl $0, %k[" w0 "]\n\t adcq $0, %[" w0 "]\n\t"                \
  "subq %%rax, %[" w1 "]\n\t sbbq %%rdx, %[" w2 "]\n\t sbbq %%rax, %[" w3 "]\n\t"               \
  "sbbq %%rdx, %[" w4 "]\n\t sbbq $0, %[" w0 "]\n\t"

// The same product with MULX and two carry chains (ADCX on the carry flag,
// ADOX on the overflow flag), for processors that have BMI2 and ADX, with
// each reduction round right after its row so that the rounds overlap the
// products still to come. Before a row the sum is below 2^257 (a round
// leaves (w + m p) / 2^64 < (2^320 + 2^320) / 2^64), so after one it is
// below 2^257 + p * 2^64 < 2^320; the result is below 2p and one
// conditional subtraction of p (adding 2^256 - p and keeping the sum when
// that carries out of the top word) reduces it.
[[gnu::always_inline]] inline void MontMulPAdx(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t0, t1, t2, t3, t4, c, z;
  const uint64_t *pa = a, *pb = b;
  __asm__(
      "movq 0(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[t0], %[t1]\n\t"
      "mulxq 8(%[a]), %%rax, %[t2]\n\t addq %%rax, %[t1]\n\t"
      "mulxq 16(%[a]), %%rax, %[t3]\n\t adcq %%rax, %[t2]\n\t"
      "mulxq 24(%[a]), %%rax, %[t4]\n\t adcq %%rax, %[t3]\n\t adcq $0, %[t4]\n\t"
      SKF_SM2_FOLD("t0", "t1", "t2", "t3", "t4")
      SKF_SM2_ADX_ROW5("8", "t1", "t2", "t3", "t4", "t0")
      SKF_SM2_FOLD("t1", "t2", "t3", "t4", "t0")
      SKF_SM2_ADX_ROW5("16", "t2", "t3", "t4", "t0", "t1")
      SKF_SM2_FOLD("t2", "t3", "t4", "t0", "t1")
      SKF_SM2_ADX_ROW5("24", "t3", "t4", "t0", "t1", "t2")
      SKF_SM2_FOLD("t3", "t4", "t0", "t1", "t2")
      // the result is (t4, t0, t1, t2) with top word t3
      "movq %[t4], %%rax\n\t addq $1, %%rax\n\t"
      "movl $0xffffffff, %k[c]\n\t adcq %[t0], %[c]\n\t"
      "movq %[t1], %%rdx\n\t adcq $0, %%rdx\n\t"
      "movabsq $0x100000000, %[z]\n\t adcq %[t2], %[z]\n\t"
      "adcq $0, %[t3]\n\t"
      "cmovnzq %%rax, %[t4]\n\t cmovnzq %[c], %[t0]\n\t cmovnzq %%rdx, %[t1]\n\t cmovnzq %[z], %[t2]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [c] "=&r"(c), [z] "=&r"(z),
        [a] "+r"(pa), [b] "+r"(pb)
      : "m"(*reinterpret_cast<const uint64_t(*)[4]>(a)), "m"(*reinterpret_cast<const uint64_t(*)[4]>(b))
      : "rax", "rdx", "cc");
  r[0] = t4;
  r[1] = t0;
  r[2] = t1;
  r[3] = t2;
}

// The same squaring with MULX, which leaves the flags alone, so that each
// sum is one carry chain.
[[gnu::always_inline]] inline void MontSqrPAdx(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, c, scratch;
  const uint64_t *pa = a;
  __asm__(
      // the cross products a0a1, a0a2, a0a3, a1a3, a2a3, then a1a2
      "movq 0(%[a]), %%rdx\n\t mulxq 8(%[a]), %[t1], %[t2]\n\t"
      "mulxq 16(%[a]), %%rax, %[t3]\n\t addq %%rax, %[t2]\n\t"
      "mulxq 24(%[a]), %%rax, %[t4]\n\t adcq %%rax, %[t3]\n\t"
      "movq 8(%[a]), %%rdx\n\t mulxq 24(%[a]), %%rax, %[t5]\n\t adcq %%rax, %[t4]\n\t"
      "movq 16(%[a]), %%rdx\n\t mulxq 24(%[a]), %%rax, %[t6]\n\t adcq %%rax, %[t5]\n\t adcq $0, %[t6]\n\t"
      "movq 8(%[a]), %%rdx\n\t mulxq 16(%[a]), %%rax, %[c]\n\t"
      "addq %%rax, %[t3]\n\t adcq %[c], %[t4]\n\t adcq $0, %[t5]\n\t adcq $0, %[t6]\n\t"
      SKF_SM2_DOUBLE_CROSS
      // plus the squares
      "movq 0(%[a]), %%rdx\n\t mulxq %%rdx, %[t0], %[c]\n\t"
      "movq 8(%[a]), %%rdx\n\t mulxq %%rdx, %%rax, %[b]\n\t"
      "addq %[c], %[t1]\n\t adcq %%rax, %[t2]\n\t adcq %[b], %[t3]\n\t"
      "movq 16(%[a]), %%rdx\n\t mulxq %%rdx, %%rax, %[c]\n\t adcq %%rax, %[t4]\n\t adcq %[c], %[t5]\n\t"
      "movq 24(%[a]), %%rdx\n\t mulxq %%rdx, %%rax, %[c]\n\t adcq %%rax, %[t6]\n\t adcq %[c], %[t7]\n\t"
      SKF_SM2_REDUCE
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5), [t6] "=&r"(t6),
        [t7] "=&r"(t7), [c] "=&r"(c), [a] "+r"(pa), [b] "=&r"(scratch)
      : "m"(*reinterpret_cast<const uint64_t(*)[4]>(a))
      : "rax", "rdx", "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}

// r = a^2 / 2^256 mod p: the six cross products once, doubled, plus the four
// squares, then the same reduction.
[[gnu::always_inline]] inline void MontSqrP(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, c, scratch;
  const uint64_t *pa = a;
  __asm__(
      "movq 8(%[a]), %%rax\n\t mulq 0(%[a])\n\t movq %%rax, %[t1]\n\t movq %%rdx, %[t2]\n\t"
      "movq 16(%[a]), %%rax\n\t mulq 0(%[a])\n\t addq %%rax, %[t2]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[t3]\n\t"
      "movq 24(%[a]), %%rax\n\t mulq 0(%[a])\n\t addq %%rax, %[t3]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[t4]\n\t"
      "movq 16(%[a]), %%rax\n\t mulq 8(%[a])\n\t addq %%rax, %[t3]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[c]\n\t"
      "movq 24(%[a]), %%rax\n\t mulq 8(%[a])\n\t addq %[c], %[t4]\n\t adcq $0, %%rdx\n\t"
      "addq %%rax, %[t4]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[t5]\n\t"
      "movq 24(%[a]), %%rax\n\t mulq 16(%[a])\n\t addq %%rax, %[t5]\n\t adcq $0, %%rdx\n\t movq %%rdx, %[t6]\n\t"
      SKF_SM2_DOUBLE_CROSS
      // add the squares, the carry between them kept in c
      "movq 0(%[a]), %%rax\n\t mulq %%rax\n\t movq %%rax, %[t0]\n\t movq %%rdx, %[c]\n\t"
      "movq 8(%[a]), %%rax\n\t mulq %%rax\n\t addq %[c], %[t1]\n\t adcq %%rax, %[t2]\n\t adcq %%rdx, %[t3]\n\t"
      "movq $0, %[c]\n\t adcq $0, %[c]\n\t"
      "movq 16(%[a]), %%rax\n\t mulq %%rax\n\t addq %[c], %%rax\n\t adcq $0, %%rdx\n\t"
      "addq %%rax, %[t4]\n\t adcq %%rdx, %[t5]\n\t movq $0, %[c]\n\t adcq $0, %[c]\n\t"
      "movq 24(%[a]), %%rax\n\t mulq %%rax\n\t addq %[c], %%rax\n\t adcq $0, %%rdx\n\t"
      "addq %%rax, %[t6]\n\t adcq %%rdx, %[t7]\n\t"
      SKF_SM2_REDUCE
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5), [t6] "=&r"(t6),
        [t7] "=&r"(t7), [c] "=&r"(c), [a] "+r"(pa), [b] "=&r"(scratch)
      : "m"(*reinterpret_cast<const uint64_t(*)[4]>(a))
      : "rax", "rdx", "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}
// r = a + b mod p.
[[gnu::always_inline]] inline void AddP(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t0 = a[0], t1 = a[1], t2 = a[2], t3 = a[3], t4 = b[0], t5 = b[1], t6 = b[2], t7 = b[3], c;
  __asm__(SKF_SM2_ADD_HIGH_REDUCED
          : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5), [t6] "+r"(t6),
            [t7] "+r"(t7), [c] "=&r"(c)
          :
          : "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}

// r = a - b mod p: the difference, plus p under the mask of its borrow.
[[gnu::always_inline]] inline void SubP(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t0 = a[0], t1 = a[1], t2 = a[2], t3 = a[3], mask, p1, p3;
  __asm__(
      "subq %[b0], %[t0]\n\t sbbq %[b1], %[t1]\n\t sbbq %[b2], %[t2]\n\t sbbq %[b3], %[t3]\n\t"
      "sbbq %[mask], %[mask]\n\t"
      "movabsq $0xffffffff00000000, %[p1]\n\t andq %[mask], %[p1]\n\t"
      "movabsq $0xfffffffeffffffff, %[p3]\n\t andq %[mask], %[p3]\n\t"
      "addq %[mask], %[t0]\n\t adcq %[p1], %[t1]\n\t adcq %[mask], %[t2]\n\t adcq %[p3], %[t3]\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [mask] "=&r"(mask), [p1] "=&r"(p1), [p3] "=&r"(p3)
      : [b0] "rm"(b[0]), [b1] "rm"(b[1]), [b2] "rm"(b[2]), [b3] "rm"(b[3])
      : "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}

// r = a / 2 mod p: a, plus p under the mask of its low bit, so that the sum
// is even, then shifted right by one bit through the carry, which becomes
// the top bit; below p for a below p.
[[gnu::always_inline]] inline void HalfP(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t0 = a[0], t1 = a[1], t2 = a[2], t3 = a[3], mask, p1, p3;
  __asm__(
      "movq %[t0], %[mask]\n\t andq $1, %[mask]\n\t negq %[mask]\n\t"
      "movabsq $0xffffffff00000000, %[p1]\n\t andq %[mask], %[p1]\n\t"
      "movabsq $0xfffffffeffffffff, %[p3]\n\t andq %[mask], %[p3]\n\t"
      "addq %[mask], %[t0]\n\t adcq %[p1], %[t1]\n\t adcq %[mask], %[t2]\n\t adcq %[p3], %[t3]\n\t"
      "rcrq $1, %[t3]\n\t rcrq $1, %[t2]\n\t rcrq $1, %[t1]\n\t rcrq $1, %[t0]\n\t"
      : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [mask] "=&r"(mask), [p1] "=&r"(p1), [p3] "=&r"(p3)
      :
      : "cc");
  r[0] = t0;
  r[1] = t1;
  r[2] = t2;
  r[3] = t3;
}
}  // namespace x86
}  // namespace sm2

#endif  // SKF_ENGINES_SM2_FIELD_X86_H
