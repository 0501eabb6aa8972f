// SM4 on several blocks at once with SSE and AES-NI.
//
// The SM4 S-box and the AES S-box are both inversion in GF(2^8) wrapped in
// affine maps, over different field polynomials. With the field isomorphism
// folded into two affine maps, S_sm4(x) = Post(S_aes(Pre(x))): Pre and Post
// are applied as two 16-entry nibble look-ups each (pshufb, on registers, so
// no load depends on a secret) and S_aes comes from AESENCLAST with a zero
// round key, whose ShiftRows is undone by one byte shuffle.
//
// Blocks are transposed so that one register holds the same word of four
// blocks; two such groups of four run interleaved to hide the AES latency.
#include <immintrin.h>

#include "engines/sm4_blocks.h"

#define SKF_SM4_TARGET __attribute__((target("aes,ssse3,sse4.1")))

namespace skf::sm4 {
namespace {

struct Constants {
  __m128i pre_lo, pre_hi, post_lo, post_hi, inv_shift_rows, low_nibble;
  __m128i bswap32, rot8, rot16, rot24;
};

SKF_SM4_TARGET inline Constants LoadConstants() {
  Constants c;
  c.pre_lo = _mm_setr_epi8(0x3e, char(0xb2), 0x0e, char(0x82), char(0xbb), 0x37, char(0x8b), 0x07,
                           char(0xa1), 0x2d, char(0x91), 0x1d, 0x24, char(0xa8), 0x14, char(0x98));
  c.pre_hi = _mm_setr_epi8(0x00, char(0xdc), 0x2e, char(0xf2), char(0xc5), 0x19, char(0xeb), 0x37,
                           0x08, char(0xd4), 0x26, char(0xfa), char(0xcd), 0x11, char(0xe3), 0x3f);
  c.post_lo = _mm_setr_epi8(0x6c, char(0xd4), char(0xa6), 0x1e, 0x52, char(0xea), char(0x98), 0x20,
                            0x0b, char(0xb3), char(0xc1), 0x79, 0x35, char(0x8d), char(0xff), 0x47);
  c.post_hi = _mm_setr_epi8(0x00, char(0xe0), 0x50, char(0xb0), char(0x9d), 0x7d, char(0xcd), 0x2d,
                            char(0xc0), 0x20, char(0x90), 0x70, 0x5d, char(0xbd), 0x0d, char(0xed));
  c.inv_shift_rows = _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
  c.low_nibble = _mm_set1_epi8(0x0f);
  c.bswap32 = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  c.rot8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  c.rot16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  c.rot24 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return c;
}

SKF_SM4_TARGET inline __m128i Affine(__m128i x, __m128i lo, __m128i hi, __m128i mask) {
  const __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(x, mask));
  const __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi32(x, 4), mask));
  return _mm_xor_si128(l, h);
}

// T(x) = L(S(x)) on four words.
SKF_SM4_TARGET inline __m128i RoundFunction(const Constants &c, __m128i x) {
  x = Affine(x, c.pre_lo, c.pre_hi, c.low_nibble);
  x = _mm_aesenclast_si128(x, _mm_setzero_si128());
  x = _mm_shuffle_epi8(x, c.inv_shift_rows);
  x = Affine(x, c.post_lo, c.post_hi, c.low_nibble);
  // L(x) = x ^ rotl(x, 24) ^ rotl(x ^ rotl(x, 8) ^ rotl(x, 16), 2)
  const __m128i t = _mm_xor_si128(x, _mm_xor_si128(_mm_shuffle_epi8(x, c.rot8), _mm_shuffle_epi8(x, c.rot16)));
  const __m128i t2 = _mm_or_si128(_mm_slli_epi32(t, 2), _mm_srli_epi32(t, 30));
  return _mm_xor_si128(_mm_xor_si128(x, _mm_shuffle_epi8(x, c.rot24)), t2);
}

SKF_SM4_TARGET inline void Transpose(__m128i &a, __m128i &b, __m128i &c, __m128i &d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

// Four blocks as word-sliced registers x[0..3].
struct Group {
  __m128i x[4];
};

SKF_SM4_TARGET inline Group LoadGroup(const Constants &c, const uint8_t *in) {
  Group g;
  for (int i = 0; i < 4; ++i) {
    g.x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i)), c.bswap32);
  }
  Transpose(g.x[0], g.x[1], g.x[2], g.x[3]);
  return g;
}

// Writes the words in reverse order, as the cipher's output transform says.
SKF_SM4_TARGET inline void StoreGroup(const Constants &c, Group g, uint8_t *out) {
  Transpose(g.x[3], g.x[2], g.x[1], g.x[0]);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), _mm_shuffle_epi8(g.x[3 - i], c.bswap32));
  }
}

// Round i on one group: x[i % 4] ^= T(other three words ^ rk).
SKF_SM4_TARGET inline void Round(const Constants &c, Group &g, int i, __m128i rk) {
  const __m128i in = _mm_xor_si128(_mm_xor_si128(g.x[(i + 1) % 4], g.x[(i + 2) % 4]),
                                   _mm_xor_si128(g.x[(i + 3) % 4], rk));
  g.x[i % 4] = _mm_xor_si128(g.x[i % 4], RoundFunction(c, in));
}

template <int kGroups>
SKF_SM4_TARGET inline void CryptGroups(const Constants &c, const uint32_t rk[32], const uint8_t *in,
                                       uint8_t *out) {
  Group g[kGroups];
  for (int k = 0; k < kGroups; ++k) g[k] = LoadGroup(c, in + 64 * k);
  for (int i = 0; i < 32; ++i) {
    const __m128i key = _mm_set1_epi32(static_cast<int>(rk[i]));
    for (int k = 0; k < kGroups; ++k) Round(c, g[k], i, key);
  }
  for (int k = 0; k < kGroups; ++k) StoreGroup(c, g[k], out + 64 * k);
}

}  // namespace

bool AesniSupported() {
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
}

SKF_SM4_TARGET size_t CryptBlocksAesni(const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks) {
  const Constants c = LoadConstants();
  size_t done = 0;
  for (; blocks - done >= 8; done += 8) CryptGroups<2>(c, rk, in + 16 * done, out + 16 * done);
  if (blocks - done >= 4) {
    CryptGroups<1>(c, rk, in + 16 * done, out + 16 * done);
    done += 4;
  }
  return done;
}

}  // namespace skf::sm4
