// SM4 on several blocks at once: four per 128-bit register with SSE and
// AES-NI, eight per 256-bit register with AVX2 and VAES. The rounds are in
// sm4_simd_rounds.inc, compiled once for each instruction set.
#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#include "engines/sm4_blocks.h"

namespace skf::sm4 {
namespace {

// Shuffle patterns and nibble tables, the same in every 128-bit lane.
alignas(16) constexpr uint8_t kPreLoBytes[16] = {0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07,
                                                 0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98};
alignas(16) constexpr uint8_t kPreHiBytes[16] = {0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37,
                                                 0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f};
alignas(16) constexpr uint8_t kPostLoBytes[16] = {0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20,
                                                  0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47};
alignas(16) constexpr uint8_t kPostHiBytes[16] = {0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d,
                                                  0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed};
alignas(16) constexpr uint8_t kInvShiftRowsBytes[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
alignas(16) constexpr uint8_t kByteSwap32Bytes[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

// rotl(x, 8 * n) on every word, after InvShiftRows: byte i of the result is
// byte kInvShiftRowsBytes[rot[i]] of the AES round's output.
struct Pattern16 {
  alignas(16) uint8_t bytes[16];
};
constexpr Pattern16 InvShiftRotate(int n) {
  Pattern16 p{};
  for (int i = 0; i < 16; ++i) p.bytes[i] = kInvShiftRowsBytes[(i & ~3) | ((i - n) & 3)];
  return p;
}
constexpr Pattern16 kInvShiftRot8 = InvShiftRotate(1);
constexpr Pattern16 kInvShiftRot16 = InvShiftRotate(2);
constexpr Pattern16 kInvShiftRot24 = InvShiftRotate(3);
constexpr const uint8_t *kInvShiftRot8Bytes = kInvShiftRot8.bytes;
constexpr const uint8_t *kInvShiftRot16Bytes = kInvShiftRot16.bytes;
constexpr const uint8_t *kInvShiftRot24Bytes = kInvShiftRot24.bytes;
alignas(16) constexpr uint8_t kLowNibbleBytes[16] = {15, 15, 15, 15, 15, 15, 15, 15,
                                                     15, 15, 15, 15, 15, 15, 15, 15};

// Everything the rounds call is inlined, whatever the compiler's size limits
// say, so that the groups' state stays in registers.
#define SKF_SM4_INLINE inline __attribute__((always_inline))

// Each instruction set's functions are compiled for it alone; which one
// runs is decided at run time.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,ssse3,sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,ssse3,sse4.1")
#endif
namespace sse {

using V = __m128i;
constexpr int kLanes = 4;

SKF_SM4_INLINE V Pattern(const uint8_t *bytes) { return _mm_load_si128(reinterpret_cast<const V *>(bytes)); }
SKF_SM4_INLINE V Xor(V a, V b) { return _mm_xor_si128(a, b); }
SKF_SM4_INLINE V Or(V a, V b) { return _mm_or_si128(a, b); }
SKF_SM4_INLINE V And(V a, V b) { return _mm_and_si128(a, b); }
SKF_SM4_INLINE V Shuffle(V table, V index) { return _mm_shuffle_epi8(table, index); }
SKF_SM4_INLINE V AesLastZeroKey(V x) { return _mm_aesenclast_si128(x, _mm_setzero_si128()); }
template <int N>
SKF_SM4_INLINE V ShiftRight32(V x) { return _mm_srli_epi32(x, N); }
template <int N>
SKF_SM4_INLINE V ShiftLeft32(V x) { return _mm_slli_epi32(x, N); }
SKF_SM4_INLINE V Broadcast32(uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }
SKF_SM4_INLINE void Transpose(V &a, V &b, V &c, V &d) {
  const V t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const V t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}
SKF_SM4_INLINE V LoadBlock(const uint8_t *in, int k) {
  return _mm_loadu_si128(reinterpret_cast<const V *>(in + 16 * k));
}
SKF_SM4_INLINE void StoreBlock(uint8_t *out, int k, V v) { _mm_storeu_si128(reinterpret_cast<V *>(out + 16 * k), v); }
SKF_SM4_INLINE __m128i LoadBlock128(const uint8_t *in) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
}
SKF_SM4_INLINE V WithFirstBlock(__m128i first, const uint8_t *) { return first; }

#include "engines/sm4_simd_rounds.inc"

// L'(S(x)) of the key schedule on one word, through the vector S-box.
inline uint32_t KeyTransform(uint32_t x) {
  const V y = Affine(AesLastZeroKey(Affine(_mm_cvtsi32_si128(static_cast<int>(x)), Pattern(kPreLoBytes),
                                           Pattern(kPreHiBytes))),
                     Pattern(kPostLoBytes), Pattern(kPostHiBytes));
  const auto s = static_cast<uint32_t>(_mm_cvtsi128_si32(Shuffle(y, Pattern(kInvShiftRowsBytes))));
  return s ^ ((s << 13) | (s >> 19)) ^ ((s << 23) | (s >> 9));
}

// One block as the first lane of a group; the other lanes carry zeros.
inline void CryptOneBlock(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) {
  alignas(16) uint8_t group[16 * kLanes] = {};
  for (int i = 0; i < 16; ++i) group[i] = in[i];
  __m128i unused{};
  CryptGroups<false, 1>(rk, unused, group, group);
  for (int i = 0; i < 16; ++i) out[i] = group[i];
  volatile uint8_t *wipe = group;
  for (size_t i = 0; i < sizeof group; ++i) wipe[i] = 0;
}

}  // namespace sse
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,aes,vaes"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,aes,vaes")
#endif
namespace avx {

// Block k of a group in the low lane, block k + 4 in the high lane.
using V = __m256i;
constexpr int kLanes = 8;

SKF_SM4_INLINE V Pattern(const uint8_t *bytes) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(bytes)));
}
SKF_SM4_INLINE V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
SKF_SM4_INLINE V Or(V a, V b) { return _mm256_or_si256(a, b); }
SKF_SM4_INLINE V And(V a, V b) { return _mm256_and_si256(a, b); }
SKF_SM4_INLINE V Shuffle(V table, V index) { return _mm256_shuffle_epi8(table, index); }
SKF_SM4_INLINE V AesLastZeroKey(V x) { return _mm256_aesenclast_epi128(x, _mm256_setzero_si256()); }
template <int N>
SKF_SM4_INLINE V ShiftRight32(V x) { return _mm256_srli_epi32(x, N); }
template <int N>
SKF_SM4_INLINE V ShiftLeft32(V x) { return _mm256_slli_epi32(x, N); }
SKF_SM4_INLINE V Broadcast32(uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }
SKF_SM4_INLINE void Transpose(V &a, V &b, V &c, V &d) {
  const V t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
  const V t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(t0, t1);
  b = _mm256_unpackhi_epi64(t0, t1);
  c = _mm256_unpacklo_epi64(t2, t3);
  d = _mm256_unpackhi_epi64(t2, t3);
}
SKF_SM4_INLINE V LoadBlock(const uint8_t *in, int k) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * k));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * (k + 4)));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
SKF_SM4_INLINE void StoreBlock(uint8_t *out, int k, V v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * k), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * (k + 4)), _mm256_extracti128_si256(v, 1));
}
SKF_SM4_INLINE __m128i LoadBlock128(const uint8_t *in) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
}
SKF_SM4_INLINE V WithFirstBlock(__m128i first, const uint8_t *in) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(first), LoadBlock128(in + 16 * 3), 1);
}

#include "engines/sm4_simd_rounds.inc"

}  // namespace avx
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// VAES: CPUID leaf 7, sub-leaf 0, ECX bit 9 (not every compiler's
// __builtin_cpu_supports knows the name).
bool CpuHasVaes() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 9)) != 0;
}

}  // namespace

Impl BestImpl() {
  static const Impl best = [] {
    const bool aesni = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") &&
                       __builtin_cpu_supports("sse4.1");
    if (!aesni) return Impl::kPortable;
    return __builtin_cpu_supports("avx2") && CpuHasVaes() ? Impl::kVaes256 : Impl::kAesni128;
  }();
  return best;
}

namespace {

// The vector work below passes 128-bit values, so it is compiled for SSE2
// even where that is not the baseline (32-bit x86); it runs only when a
// vector block routine was chosen.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2")
#endif
// The 256-bit routine first, then the 128-bit one for what is left of its
// groups. The chain block (CBC decryption) passes from one to the next; null
// for the bare block transform.
size_t CryptSimd(Impl impl, const uint32_t rk[32], __m128i *chain, const uint8_t *in, uint8_t *out, size_t blocks) {
  size_t done = impl == Impl::kVaes256 ? avx::Crypt(rk, chain, in, out, blocks) : 0;
  if (impl != Impl::kPortable) done += sse::Crypt(rk, chain, in + 16 * done, out + 16 * done, blocks - done);
  return done;
}

size_t CbcDecryptSse(Impl impl, const uint32_t rk[32], uint8_t chain[16], const uint8_t *in, uint8_t *out,
                     size_t blocks) {
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chain));
  const size_t done = CryptSimd(impl, rk, &c, in, out, blocks);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(chain), c);
  return done;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

uint32_t KeyTransformSimd(uint32_t x) { return sse::KeyTransform(x); }

void CryptBlockSimd(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) { sse::CryptOneBlock(rk, in, out); }

size_t CryptBlocksSimd(Impl impl, const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks) {
  return impl == Impl::kPortable ? 0 : CryptSimd(impl, rk, nullptr, in, out, blocks);
}

size_t CbcDecryptBlocksSimd(Impl impl, const uint32_t rk[32], uint8_t chain[16], const uint8_t *in, uint8_t *out,
                            size_t blocks) {
  return impl == Impl::kPortable ? 0 : CbcDecryptSse(impl, rk, chain, in, out, blocks);
}

}  // namespace skf::sm4
