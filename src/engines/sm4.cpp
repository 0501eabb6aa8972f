// SM4 engine: key schedule, table-driven rounds and the ECB, CBC and OFB modes.
#include "engines/be32.h"
#include "engines/sm4.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "engines/sm4_blocks.h"
#include "engines/wipe.h"

namespace {

using skf::LoadBe32;
using skf::StoreBe32;

constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// CK: byte j of word i is (4i + j) * 7 mod 256.
constexpr std::array<uint32_t, 32> MakeCk() {
  std::array<uint32_t, 32> ck{};
  for (uint32_t i = 0; i < 32; ++i) {
    for (uint32_t j = 0; j < 4; ++j) ck[i] = (ck[i] << 8) | (((4 * i + j) * 7) & 0xFF);
  }
  return ck;
}
constexpr std::array<uint32_t, 32> kCk = MakeCk();

constexpr uint32_t RoundLinear(uint32_t b) {
  return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}
constexpr uint32_t KeyLinear(uint32_t b) { return b ^ std::rotl(b, 13) ^ std::rotl(b, 23); }

// The S-box and the round's linear transform combined: table t holds
// L(S(x) placed in byte 3 - t), so one round is four loads and three XORs.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeRoundTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int x = 0; x < 256; ++x) {
    for (int k = 0; k < 4; ++k) t[k][x] = RoundLinear(uint32_t{kSbox[x]} << (24 - 8 * k));
  }
  return t;
}
constexpr auto kRoundTables = MakeRoundTables();

inline uint32_t Tau(uint32_t x) {
  return (uint32_t{kSbox[x >> 24]} << 24) | (uint32_t{kSbox[(x >> 16) & 0xFF]} << 16) |
         (uint32_t{kSbox[(x >> 8) & 0xFF]} << 8) | kSbox[x & 0xFF];
}

// Round i replaces word i % 4 by itself ^ T(input). The next round's input
// is formed from the words known before this round plus T's result, so only
// one XOR after the table loads stands between two rounds.
template <int I>
inline __attribute__((always_inline)) void Rounds(const uint32_t rk[32], uint32_t x[4], uint32_t in) {
  // T(in) as two independent halves: the empty asm keeps the compiler from
  // turning the XOR tree back into one chain of loads.
  uint32_t lo = kRoundTables[0][in >> 24] ^ kRoundTables[1][(in >> 16) & 0xFF];
  uint32_t hi = kRoundTables[2][(in >> 8) & 0xFF] ^ kRoundTables[3][in & 0xFF];
  asm("" : "+r"(lo), "+r"(hi));
  if constexpr (I + 1 < kSm4Rounds) {
    uint32_t known = x[(I + 2) % 4] ^ x[(I + 3) % 4] ^ x[I % 4] ^ rk[I + 1];
    asm("" : "+r"(known));
    const uint32_t next = (known ^ lo) ^ hi;
    x[I % 4] ^= lo ^ hi;
    Rounds<I + 1>(rk, x, next);
  } else {
    x[I % 4] ^= lo ^ hi;
  }
}

// A block as its four big-endian words, kept in registers between blocks of
// a chained mode (bytes in memory would make every block wait on a store).
struct Words {
  uint32_t w[4];
};

inline Words LoadWords(const uint8_t *p) {
  return {{LoadBe32(p), LoadBe32(p + 4), LoadBe32(p + 8), LoadBe32(p + 12)}};
}

inline void StoreWords(uint8_t *p, Words v) {
  for (int i = 0; i < 4; ++i) StoreBe32(p + 4 * i, v.w[i]);
}

inline Words XorWords(Words a, Words b) {
  return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}

inline __attribute__((always_inline)) Words CryptWords(const uint32_t rk[32], Words in) {
  uint32_t x[4] = {in.w[0], in.w[1], in.w[2], in.w[3]};
  Rounds<0>(rk, x, x[1] ^ x[2] ^ x[3] ^ rk[0]);
  return {{x[3], x[2], x[1], x[0]}};
}

std::atomic<skf::sm4::Impl> g_impl_cap{skf::sm4::Impl::kVaes256};
std::atomic<bool> g_one_block_ct{false};

// Whether one-block work runs on the AES-instruction rounds.
bool OneBlockConstantTime() {
  return g_one_block_ct.load(std::memory_order_relaxed) && skf::sm4::ImplInUse() != skf::sm4::Impl::kPortable;
}

// One block of a chained mode (or a tail) on the rounds chosen above.
inline Words OneBlock(const uint32_t rk[32], Words in, bool constant_time) {
  if (!constant_time) return CryptWords(rk, in);
  uint8_t block[kSm4BlockLen];
  StoreWords(block, in);
  skf::sm4::CryptBlockSimd(rk, block, block);
  const Words out = LoadWords(block);
  SecureWipe(block, sizeof block);
  return out;
}

// A key's round keys for one call, wiped when the call ends.
struct CallKey {
  Sm4Key key;
  explicit CallKey(const BYTE *bytes) { Sm4KeyExpand(bytes, &key); }
  ~CallKey() { Sm4KeyWipe(&key); }
  CallKey(const CallKey &) = delete;
  CallKey &operator=(const CallKey &) = delete;
};

bool BadBlockArgs(const void *in, const void *out, ULONG len) {
  return in == nullptr || out == nullptr || len % kSm4BlockLen != 0;
}

ULONG EcbCrypt(const uint32_t rk[kSm4Rounds], const BYTE *in, ULONG len, BYTE *out) {
  if (BadBlockArgs(in, out, len)) return SAR_INVALIDPARAMERR;
  if (len == 0) return SAR_OK;
  skf::sm4::CryptBlocks(rk, in, out, len / kSm4BlockLen);
  return SAR_OK;
}

// Runs a mode on the round keys of the key's bytes, derived for this call.
template <typename Mode>
ULONG WithCallKey(const BYTE *key, Mode &&mode) {
  if (key == nullptr) return SAR_INVALIDPARAMERR;
  CallKey call(key);
  return mode(call.key);
}

}  // namespace

namespace skf::sm4 {

void CryptBlocksPortable(const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) StoreWords(out + 16 * i, CryptWords(rk, LoadWords(in + 16 * i)));
}

Impl LimitImpl(Impl max) { return g_impl_cap.exchange(max); }

Impl ImplInUse() { return std::min(BestImpl(), g_impl_cap.load(std::memory_order_relaxed)); }

void CryptBlocks(const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks) {
  const Impl impl = ImplInUse();
  const size_t done = CryptBlocksSimd(impl, rk, in, out, blocks);
  if (!OneBlockConstantTime()) return CryptBlocksPortable(rk, in + 16 * done, out + 16 * done, blocks - done);
  for (size_t i = done; i < blocks; ++i) CryptBlockSimd(rk, in + 16 * i, out + 16 * i);
}

bool UseConstantTimeOneBlock(bool on) { return g_one_block_ct.exchange(on); }

}  // namespace skf::sm4

// Where the processor has AES-NI the S-box of the key schedule is computed
// through the AES instructions, so no load depends on the key (a key's
// schedule is derived once per session key, so its cost hardly counts);
// elsewhere (and under a cap to the portable routine) through the table.
ULONG Sm4KeySchedule(const BYTE key[kSm4KeyLen], uint32_t round_keys[kSm4Rounds]) {
  const bool vector_sbox = skf::sm4::ImplInUse() != skf::sm4::Impl::kPortable;
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = LoadBe32(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < kSm4Rounds; ++i) {
    const uint32_t in = k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCk[i];
    const uint32_t next = k[i % 4] ^ (vector_sbox ? skf::sm4::KeyTransformSimd(in) : KeyLinear(Tau(in)));
    k[i % 4] = next;
    round_keys[i] = next;
  }
  SecureWipe(k, sizeof k);
  return SAR_OK;
}

void Sm4KeyExpand(const BYTE key[kSm4KeyLen], Sm4Key *out) {
  Sm4KeySchedule(key, out->encrypt);
  std::reverse_copy(std::begin(out->encrypt), std::end(out->encrypt), out->decrypt);
}

void Sm4KeyWipe(Sm4Key *key) { SecureWipe(key, sizeof *key); }

ULONG Sm4EcbEncrypt(const Sm4Key &key, ULONG len, const BYTE *in, BYTE *out) {
  return EcbCrypt(key.encrypt, in, len, out);
}

ULONG Sm4EcbDecrypt(const Sm4Key &key, const BYTE *in, ULONG len, BYTE *out) {
  return EcbCrypt(key.decrypt, in, len, out);
}

// CBC encryption and OFB feed each block's result into the next block, so
// they run one block at a time on the table-driven rounds: those load from
// tables at addresses that depend on the data and the key, as OpenSSL's own
// SM4 does, because for a single block the AES-instruction S-box is slower.
// ECB and CBC decryption run their groups of blocks on the AES-instruction
// routines, whose loads depend on no secret (sm4.h says what a caller who
// needs constant time should use).
ULONG Sm4CbcEncrypt(const Sm4Key &key, const BYTE *in, BYTE *out, const BYTE *iv, ULONG len) {
  if (BadBlockArgs(in, out, len) || iv == nullptr) return SAR_INVALIDPARAMERR;
  if (len == 0) return SAR_OK;
  const bool constant_time = OneBlockConstantTime();
  Words chain = LoadWords(iv);
  for (ULONG at = 0; at < len; at += kSm4BlockLen) {
    chain = OneBlock(key.encrypt, XorWords(chain, LoadWords(in + at)), constant_time);
    StoreWords(out + at, chain);
  }
  return SAR_OK;
}

ULONG Sm4CbcDecrypt(const Sm4Key &key, const BYTE *in, const BYTE *iv, ULONG len, BYTE *out) {
  if (BadBlockArgs(in, out, len) || iv == nullptr) return SAR_INVALIDPARAMERR;
  if (len == 0) return SAR_OK;
  uint8_t chain_bytes[kSm4BlockLen];
  std::memcpy(chain_bytes, iv, sizeof chain_bytes);
  const size_t blocks = len / kSm4BlockLen;
  const size_t done =
      skf::sm4::CbcDecryptBlocksSimd(skf::sm4::ImplInUse(), key.decrypt, chain_bytes, in, out, blocks);
  // The blocks left over, one at a time; each ciphertext block is read
  // before its output overwrites it.
  const bool constant_time = OneBlockConstantTime();
  Words chain = LoadWords(chain_bytes);
  for (size_t at = done * kSm4BlockLen; at < len; at += kSm4BlockLen) {
    const Words cipher = LoadWords(in + at);
    StoreWords(out + at, XorWords(OneBlock(key.decrypt, cipher, constant_time), chain));
    chain = cipher;
  }
  return SAR_OK;
}

ULONG Sm4OfbCrypt(const Sm4Key &key, const BYTE *iv, const BYTE *in, ULONG len, BYTE *out, BYTE *next_iv) {
  if (iv == nullptr || in == nullptr || out == nullptr) return SAR_INVALIDPARAMERR;
  if (len == 0) return SAR_OK;
  const bool constant_time = OneBlockConstantTime();
  Words stream = LoadWords(iv);
  ULONG at = 0;
  for (; len - at >= kSm4BlockLen; at += kSm4BlockLen) {
    stream = OneBlock(key.encrypt, stream, constant_time);
    StoreWords(out + at, XorWords(LoadWords(in + at), stream));
  }
  uint8_t last[kSm4BlockLen];
  if (at < len) {
    stream = OneBlock(key.encrypt, stream, constant_time);
    StoreWords(last, stream);
    for (ULONG i = 0; at + i < len; ++i) out[at + i] = in[at + i] ^ last[i];
  }
  if (next_iv != nullptr) StoreWords(next_iv, stream);
  SecureWipe(last, sizeof last);
  return SAR_OK;
}

ULONG Sm4EcbEncrypt(const BYTE *key, ULONG len, const BYTE *in, BYTE *out) {
  return WithCallKey(key, [&](const Sm4Key &k) { return Sm4EcbEncrypt(k, len, in, out); });
}

ULONG Sm4EcbDecrypt(const BYTE *key, const BYTE *in, ULONG len, BYTE *out) {
  return WithCallKey(key, [&](const Sm4Key &k) { return Sm4EcbDecrypt(k, in, len, out); });
}

ULONG Sm4CbcEncrypt(const BYTE *key, const BYTE *in, BYTE *out, const BYTE *iv, ULONG len) {
  return WithCallKey(key, [&](const Sm4Key &k) { return Sm4CbcEncrypt(k, in, out, iv, len); });
}

ULONG Sm4CbcDecrypt(const BYTE *key, const BYTE *in, const BYTE *iv, ULONG len, BYTE *out) {
  return WithCallKey(key, [&](const Sm4Key &k) { return Sm4CbcDecrypt(k, in, iv, len, out); });
}

ULONG Sm4OfbCrypt(const BYTE *key, const BYTE *iv, const BYTE *in, ULONG len, BYTE *out, BYTE *next_iv) {
  return WithCallKey(key, [&](const Sm4Key &k) { return Sm4OfbCrypt(k, iv, in, len, out, next_iv); });
}
