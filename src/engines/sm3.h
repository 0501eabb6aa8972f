// SM3 hash engine: a caller-owned context, no global state, no allocation.
#ifndef SKF_ENGINES_SM3_H
#define SKF_ENGINES_SM3_H

#include <skf.h>

#include <cstdint>

inline constexpr ULONG kSm3DigestLen = 32;
inline constexpr ULONG kSm3BlockLen = 64;

// The byte count is kept in two 32-bit words (low word first); the number of
// valid bytes in `buffer` is count_low % 64.
struct Sm3Context {
  uint32_t count_low;
  uint32_t count_high;
  uint32_t v[8];
  uint8_t buffer[kSm3BlockLen];
};

// Resets the count and loads the initial chaining value. The buffer is left
// as it is. Returns ctx (null stays null).
Sm3Context *Sm3Init(Sm3Context *ctx);
// Absorbs len bytes. A null context, null data or a zero length does nothing.
void Sm3Update(Sm3Context *ctx, const BYTE *data, ULONG len);
// Pads, absorbs the bit length and writes the 32-byte digest. The context is
// not reset. A null context does nothing.
void Sm3Final(Sm3Context *ctx, BYTE digest[kSm3DigestLen]);
// Sm3Update then Sm3Final in one call, with one pass over the work area: the
// short-message path of a one-call digest. Null or empty data absorbs
// nothing; a null context does nothing.
void Sm3UpdateFinal(Sm3Context *ctx, const BYTE *data, ULONG len, BYTE digest[kSm3DigestLen]);
// SM3 key derivation over a 64-byte shared point (x || y): key_len bytes of
// SM3(point || counter) for counter = 1, 2, ... SAR_INVALIDPARAMERR for a null
// output or a negative length; 0 bytes succeed and write nothing.
ULONG Sm3Kdf(int32_t key_len, BYTE *out, const BYTE shared_point[64]);

// One-call hash of a single buffer.
void Sm3Digest(const BYTE *data, ULONG len, BYTE digest[kSm3DigestLen]);

namespace skf::sm3 {
// Compression runs on AVX and BMI2 where present, else portable code.
// Setting `portable` forces the portable code (tests, benchmarks); returns
// the previous setting.
bool UsePortableOnly(bool portable);
}  // namespace skf::sm3

#endif  // SKF_ENGINES_SM3_H
