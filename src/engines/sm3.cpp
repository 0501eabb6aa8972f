// SM3 hash engine.
#include "engines/be32.h"
#include "engines/sm3.h"
#include "engines/wipe.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

namespace {

using skf::LoadBe32;
using skf::StoreBe32;

constexpr uint32_t kInitialValue[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                       0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// T_j rotated left by j mod 32, one constant per round.
constexpr std::array<uint32_t, 64> MakeRoundConstants() {
  std::array<uint32_t, 64> t{};
  for (int j = 0; j < 64; ++j) {
    t[j] = std::rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
  }
  return t;
}
constexpr std::array<uint32_t, 64> kRoundConstants = MakeRoundConstants();

// Words of the expanded message schedule W_0..W_67, and the work area that
// also holds W'_0..W'_63 behind them.
constexpr int kScheduleWords = 68;
constexpr int kWorkWords = kScheduleWords + 64;

inline uint32_t P0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }
inline uint32_t FF0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
inline uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }

// One round without moving registers: the caller renames them instead, so
// (A,B,C,D,E,F,G,H) become (D,A,B,C,H,E,F,G) for the next round.
//
// E's chain (E -> SS1 -> TT2 -> P0 -> E) is the longest path through the
// rounds, so everything that does not wait on E is summed first: A's
// rotation with the round constant, and H with W_j and GG. The empty asm
// statements keep the compiler from folding those sums back into
// three-operand forms that put E behind a slower instruction.
template <int J>
inline __attribute__((always_inline)) void Round(uint32_t a, uint32_t &b, uint32_t c, uint32_t &d, uint32_t e,
                                                 uint32_t &f, uint32_t g, uint32_t &h, uint32_t wj, uint32_t wpj) {
  const uint32_t a12 = std::rotl(a, 12);
  uint32_t a12k = a12 + kRoundConstants[J];
  asm("" : "+r"(a12k));
  const uint32_t ss1 = std::rotl(a12k + e, 7);
  const uint32_t ss2 = ss1 ^ a12;
  uint32_t hw = h + wj;
  if constexpr (J >= 16) {
    d += FF1(a, b, c) + ss2 + wpj;
    hw += GG1(e, f, g);
  } else {
    d += FF0(a, b, c) + ss2 + wpj;
    hw += FF0(e, f, g);
  }
  asm("" : "+r"(hw));
  b = std::rotl(b, 9);
  f = std::rotl(f, 19);
  h = P0(hw + ss1);
}

// Rounds J..63 on a window of 16 schedule words (W_i in slot i % 16):
// before round J, W_{J+4} is expanded into the slot of W_{J-12}, whose last
// use is that expansion. All indices are constants, so the window can live
// in registers.
template <int J>
inline __attribute__((always_inline)) void Rounds(uint32_t *w, uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                                                  uint32_t &e, uint32_t &f, uint32_t &g, uint32_t &h) {
  if constexpr (J < 64) {
    constexpr int i = J + 4;
    if constexpr (i >= 16) {
      w[i % 16] = P1(w[i % 16] ^ w[(i - 9) % 16] ^ std::rotl(w[(i - 3) % 16], 15)) ^
                  std::rotl(w[(i - 13) % 16], 7) ^ w[(i - 6) % 16];
    }
    Round<J>(a, b, c, d, e, f, g, h, w[J % 16], w[J % 16] ^ w[i % 16]);
    Rounds<J + 1>(w, d, a, b, c, h, e, f, g);
  }
}

// Portable: the schedule is expanded inside the rounds.
void CompressPortable(uint32_t v[8], const uint8_t *data, size_t blocks, uint32_t w[kWorkWords]) {
  for (; blocks != 0; --blocks, data += kSm3BlockLen) {
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    Rounds<0>(w, a, b, c, d, e, f, g, h);
    v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
    v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
  }
}

// AVX (the SSSE3 work in three-operand form) and BMI2: the vector unit
// expands the schedule four words at a time while the integer unit runs the
// rounds (with non-destructive rotates).
#define SKF_SM3_SIMD __attribute__((target("avx,bmi2")))

template <int N>
SKF_SM3_SIMD inline __m128i Rotl(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

SKF_SM3_SIMD inline __m128i P1(__m128i x) { return _mm_xor_si128(x, _mm_xor_si128(Rotl<15>(x), Rotl<23>(x))); }

// W_i..W_{i+3} from the four vectors before them (v[0] = W_{i-16}..W_{i-13},
// ..., v[3] = W_{i-4}..W_{i-1}); v moves on by one vector. W_{i+3} needs W_i
// from the same step, which P1 being linear lets us fold in afterwards.
SKF_SM3_SIMD inline __attribute__((always_inline)) __m128i ExpandStep(__m128i v[4], uint32_t *out) {
  const __m128i w9 = _mm_alignr_epi8(v[2], v[1], 12);   // W_{i-9}..W_{i-6}
  const __m128i w3 = _mm_srli_si128(v[3], 4);           // W_{i-3}..W_{i-1}, 0
  const __m128i w13 = _mm_alignr_epi8(v[1], v[0], 12);  // W_{i-13}..W_{i-10}
  const __m128i w6 = _mm_alignr_epi8(v[3], v[2], 8);    // W_{i-6}..W_{i-3}
  __m128i y = P1(_mm_xor_si128(_mm_xor_si128(v[0], w9), Rotl<15>(w3)));
  y = _mm_xor_si128(y, _mm_xor_si128(Rotl<7>(w13), w6));
  y = _mm_xor_si128(y, P1(Rotl<15>(_mm_slli_si128(y, 12))));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), y);
  v[0] = v[1];
  v[1] = v[2];
  v[2] = v[3];
  v[3] = y;
  return y;
}

// Rounds J..63 with the schedule expanded four words at a time, just before
// the round that first needs them, so expansion and rounds overlap. wp gets
// W'_j = W_j ^ W_{j+4} four words at a time as well.
template <int J>
SKF_SM3_SIMD inline __attribute__((always_inline)) void RoundsSimd(__m128i v[4], uint32_t w[kScheduleWords],
                                                                  uint32_t wp[64], uint32_t &a, uint32_t &b,
                                                                  uint32_t &c, uint32_t &d, uint32_t &e,
                                                                  uint32_t &f, uint32_t &g, uint32_t &h) {
  if constexpr (J < 64) {
    if constexpr (J % 4 == 0) {
      const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + J));
      const __m128i later = J + 4 >= 16 ? ExpandStep(v, w + J + 4)
                                        : _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + J + 4));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(wp + J), _mm_xor_si128(now, later));
    }
    Round<J>(a, b, c, d, e, f, g, h, w[J], wp[J]);
    RoundsSimd<J + 1>(v, w, wp, d, a, b, c, h, e, f, g);
  }
}

SKF_SM3_SIMD void CompressSimd(uint32_t v[8], const uint8_t *data, size_t blocks, uint32_t w[kWorkWords]) {
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  for (; blocks != 0; --blocks, data += kSm3BlockLen) {
    __m128i m[4];
    for (int k = 0; k < 4; ++k) {
      m[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * k)), bswap);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(w + 4 * k), m[k]);
    }
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    RoundsSimd<0>(m, w, w + kScheduleWords, a, b, c, d, e, f, g, h);
    v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
    v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
  }
}

using CompressFn = void (*)(uint32_t *, const uint8_t *, size_t, uint32_t *);

std::atomic<bool> g_portable_only{false};

// Compresses whole blocks from data with the routine the processor runs.
void Compress(uint32_t v[8], const uint8_t *data, size_t blocks, uint32_t w[kWorkWords]) {
  static const bool simd = __builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi2");
  const CompressFn compress =
      simd && !g_portable_only.load(std::memory_order_relaxed) ? CompressSimd : CompressPortable;
  compress(v, data, blocks, w);
}

}  // namespace

bool skf::sm3::UsePortableOnly(bool portable) { return g_portable_only.exchange(portable); }

namespace {

// Sm3Update without wiping the work area; returns whether it compressed.
bool Absorb(Sm3Context *ctx, const BYTE *data, ULONG len, uint32_t w[kWorkWords]) {
  const ULONG used = ctx->count_low % kSm3BlockLen;
  ctx->count_low += len;
  if (ctx->count_low < len) ++ctx->count_high;
  const ULONG room = kSm3BlockLen - used;
  if (len < room) {
    std::memcpy(ctx->buffer + used, data, len);
    return false;
  }
  if (used != 0) {
    std::memcpy(ctx->buffer + used, data, room);
    Compress(ctx->v, ctx->buffer, 1, w);
    data += room;
    len -= room;
  }
  const ULONG blocks = len / kSm3BlockLen;
  Compress(ctx->v, data, blocks, w);
  data += blocks * kSm3BlockLen;
  len -= blocks * kSm3BlockLen;
  std::memcpy(ctx->buffer, data, len);
  return true;
}

// Sm3Final without wiping the work area. The last block is built once in
// the context's buffer: the bytes there, 0x80, zeros and the bit length
// (a second block when fewer than 9 bytes are left). The count moves on by
// the padding, as if it had been absorbed.
void Finish(Sm3Context *ctx, BYTE digest[kSm3DigestLen], uint32_t w[kWorkWords]) {
  const uint32_t bits_high = (ctx->count_high << 3) | (ctx->count_low >> 29);
  const uint32_t bits_low = ctx->count_low << 3;
  const ULONG used = ctx->count_low % kSm3BlockLen;
  constexpr ULONG kLengthAt = kSm3BlockLen - 8;
  BYTE *block = ctx->buffer;
  block[used] = 0x80;
  if (used >= kLengthAt) {
    std::memset(block + used + 1, 0, kSm3BlockLen - used - 1);
    Compress(ctx->v, block, 1, w);
    std::memset(block, 0, kLengthAt);
  } else {
    std::memset(block + used + 1, 0, kLengthAt - used - 1);
  }
  StoreBe32(block + kLengthAt, bits_high);
  StoreBe32(block + kLengthAt + 4, bits_low);
  Compress(ctx->v, block, 1, w);
  const ULONG padded = (used < kLengthAt ? kLengthAt - used : kSm3BlockLen + kLengthAt - used) + 8;
  ctx->count_low += padded;
  if (ctx->count_low < padded) ++ctx->count_high;
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, ctx->v[i]);
}

}  // namespace

Sm3Context *Sm3Init(Sm3Context *ctx) {
  if (ctx == nullptr) return nullptr;
  ctx->count_low = 0;
  ctx->count_high = 0;
  std::copy(std::begin(kInitialValue), std::end(kInitialValue), ctx->v);
  return ctx;
}

void Sm3Update(Sm3Context *ctx, const BYTE *data, ULONG len) {
  if (ctx == nullptr || data == nullptr || len == 0) return;
  uint32_t w[kWorkWords];
  if (Absorb(ctx, data, len, w)) SecureWipe(w, sizeof w);
}

void Sm3Final(Sm3Context *ctx, BYTE digest[kSm3DigestLen]) {
  if (ctx == nullptr) return;
  uint32_t w[kWorkWords];
  Finish(ctx, digest, w);
  SecureWipe(w, sizeof w);
}

void Sm3UpdateFinal(Sm3Context *ctx, const BYTE *data, ULONG len, BYTE digest[kSm3DigestLen]) {
  if (ctx == nullptr) return;
  uint32_t w[kWorkWords];
  if (data != nullptr && len != 0) Absorb(ctx, data, len, w);
  Finish(ctx, digest, w);
  SecureWipe(w, sizeof w);
}

void Sm3Digest(const BYTE *data, ULONG len, BYTE digest[kSm3DigestLen]) {
  Sm3Context ctx;
  Sm3Init(&ctx);
  Sm3UpdateFinal(&ctx, data, len, digest);
  SecureWipe(&ctx, sizeof ctx);
}

ULONG Sm3Kdf(int32_t key_len, BYTE *out, const BYTE shared_point[64]) {
  if (out == nullptr || key_len < 0) return SAR_INVALIDPARAMERR;
  if (key_len == 0) return SAR_OK;
  // The 64-byte point is exactly one block: compress it once and start every
  // counter's hash from that state.
  Sm3Context prefix;
  Sm3Init(&prefix);
  Sm3Update(&prefix, shared_point, 64);
  BYTE block[kSm3DigestLen];
  uint32_t counter = 1;
  for (uint32_t done = 0; done < static_cast<uint32_t>(key_len); done += kSm3DigestLen, ++counter) {
    Sm3Context ctx = prefix;
    BYTE ct[4];
    StoreBe32(ct, counter);
    Sm3UpdateFinal(&ctx, ct, sizeof ct, block);
    const uint32_t take = std::min<uint32_t>(kSm3DigestLen, static_cast<uint32_t>(key_len) - done);
    std::memcpy(out + done, block, take);
    SecureWipe(&ctx, sizeof ctx);
  }
  SecureWipe(&prefix, sizeof prefix);
  SecureWipe(block, sizeof block);
  return SAR_OK;
}
