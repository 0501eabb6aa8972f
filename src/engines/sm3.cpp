// SM3 hash engine.
#include "engines/be32.h"
#include "engines/sm3.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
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

inline uint32_t P0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }
inline uint32_t FF0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
inline uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }

// W_i from the sixteen words before it.
inline uint32_t Expand(const uint32_t *w, int i) {
  return P1(w[i - 16] ^ w[i - 9] ^ std::rotl(w[i - 3], 15)) ^ std::rotl(w[i - 13], 7) ^ w[i - 6];
}

// One round without moving registers: the caller renames them instead, so
// (A,B,C,D,E,F,G,H) become (D,A,B,C,H,E,F,G) for the next round.
template <bool kLate>
inline void Round(uint32_t a, uint32_t &b, uint32_t c, uint32_t &d, uint32_t e, uint32_t &f,
                  uint32_t g, uint32_t &h, uint32_t t, uint32_t wj, uint32_t wj4) {
  const uint32_t a12 = std::rotl(a, 12);
  const uint32_t ss1 = std::rotl(a12 + e + t, 7);
  const uint32_t ss2 = ss1 ^ a12;
  if constexpr (kLate) {
    d += FF1(a, b, c) + ss2 + (wj ^ wj4);
    h += GG1(e, f, g) + ss1 + wj;
  } else {
    d += FF0(a, b, c) + ss2 + (wj ^ wj4);
    h += FF0(e, f, g) + ss1 + wj;
  }
  b = std::rotl(b, 9);
  f = std::rotl(f, 19);
  h = P0(h);
}

// Four rounds starting at round j; W_{j+4}..W_{j+7} are expanded just before
// they are first needed.
template <bool kLate>
inline void FourRounds(uint32_t *w, int j, uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                       uint32_t &e, uint32_t &f, uint32_t &g, uint32_t &h) {
  if (j + 4 >= 16) {
    for (int i = j + 4; i < j + 8; ++i) w[i] = Expand(w, i);
  }
  Round<kLate>(a, b, c, d, e, f, g, h, kRoundConstants[j], w[j], w[j + 4]);
  Round<kLate>(d, a, b, c, h, e, f, g, kRoundConstants[j + 1], w[j + 1], w[j + 5]);
  Round<kLate>(c, d, a, b, g, h, e, f, kRoundConstants[j + 2], w[j + 2], w[j + 6]);
  Round<kLate>(b, c, d, a, f, g, h, e, kRoundConstants[j + 3], w[j + 3], w[j + 7]);
}

// w is the caller's 68-word message schedule, wiped by the caller once it
// has compressed all its blocks.
void Compress(uint32_t v[8], const uint8_t *block, uint32_t w[68]) {
  for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  for (int j = 0; j < 16; j += 4) FourRounds<false>(w, j, a, b, c, d, e, f, g, h);
  for (int j = 16; j < 64; j += 4) FourRounds<true>(w, j, a, b, c, d, e, f, g, h);
  v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
  v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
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
  const ULONG used = ctx->count_low % kSm3BlockLen;
  ctx->count_low += len;
  if (ctx->count_low < len) ++ctx->count_high;
  const ULONG room = kSm3BlockLen - used;
  if (len < room) {
    std::memcpy(ctx->buffer + used, data, len);
    return;
  }
  uint32_t w[68];
  if (used != 0) {
    std::memcpy(ctx->buffer + used, data, room);
    Compress(ctx->v, ctx->buffer, w);
    data += room;
    len -= room;
  }
  for (; len >= kSm3BlockLen; data += kSm3BlockLen, len -= kSm3BlockLen) Compress(ctx->v, data, w);
  std::memcpy(ctx->buffer, data, len);
  OPENSSL_cleanse(w, sizeof w);
}

void Sm3Final(Sm3Context *ctx, BYTE digest[kSm3DigestLen]) {
  if (ctx == nullptr) return;
  static constexpr BYTE kPadding[kSm3BlockLen] = {0x80};
  BYTE length[8];
  StoreBe32(length, (ctx->count_high << 3) | (ctx->count_low >> 29));
  StoreBe32(length + 4, ctx->count_low << 3);
  const ULONG used = ctx->count_low % kSm3BlockLen;
  Sm3Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  Sm3Update(ctx, length, sizeof length);
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, ctx->v[i]);
}

void Sm3Digest(const BYTE *data, ULONG len, BYTE digest[kSm3DigestLen]) {
  Sm3Context ctx;
  Sm3Init(&ctx);
  Sm3Update(&ctx, data, len);
  Sm3Final(&ctx, digest);
  OPENSSL_cleanse(&ctx, sizeof ctx);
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
    Sm3Update(&ctx, ct, sizeof ct);
    Sm3Final(&ctx, block);
    const uint32_t take = std::min<uint32_t>(kSm3DigestLen, static_cast<uint32_t>(key_len) - done);
    std::memcpy(out + done, block, take);
    OPENSSL_cleanse(&ctx, sizeof ctx);
  }
  OPENSSL_cleanse(&prefix, sizeof prefix);
  OPENSSL_cleanse(block, sizeof block);
  return SAR_OK;
}
