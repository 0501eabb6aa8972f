/*
 * Converts between the SKF structures, which keep each SM2 coordinate in the last 32 bytes of a
 * 64-byte field and the hash ahead of the ciphertext, and flat SM2 strings, which start with 0x04
 * and end with the hash. Lengths are checked before any output is written, so a refused conversion
 * leaves the destination as it was. The functions share no state.
 */
#include "frame/blobs.h"

#include <cstring>

#include "frame/bytes.h"
#include "frame/token_limits.h"

namespace skf {
namespace {
constexpr size_t kCoordinate = 32;
constexpr size_t kField = 64;
}  // namespace

uint32_t EccCipherBlobSize(uint32_t cipher_len) {
  // The sum is taken in 64 bits: a cipher_len of 0xFFFFFFFF would wrap to 163 in 32 bits. Zero is
  // free to mean failure, as a real size is at least 164.
  uint64_t size = uint64_t(kEccCipherBlobHeader) + cipher_len;
  return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

bool EccCipherBlobToSm2ForToken(const uint8_t *blob, size_t blob_len, std::vector<uint8_t> *out) {
  ByteReader r(blob, blob_len);
  uint32_t cipher_len;
  // Reads the length alone first, so an oversized one is refused before the vector grows.
  return r.Skip(offsetof(ECCCIPHERBLOB, CipherLen)) && r.U32Le(&cipher_len) && TokenTakesCipherLen(cipher_len) &&
         EccCipherBlobToSm2(blob, blob_len, out);
}

bool EccCipherBlobToSm2(const uint8_t *blob, size_t blob_len, std::vector<uint8_t> *out) {
  ByteReader r(blob, blob_len);
  const uint8_t *x, *y, *hash, *cipher;
  uint32_t cipher_len;
  if (!r.Skip(kField - kCoordinate) || !r.Bytes(kCoordinate, &x) || !r.Skip(kField - kCoordinate) ||
      !r.Bytes(kCoordinate, &y) || !r.Bytes(32, &hash) || !r.U32Le(&cipher_len) ||
      uint64_t(cipher_len) + kSm2CipherOverhead > UINT32_MAX || !r.Bytes(cipher_len, &cipher)) {
    return false;
  }
  out->clear();
  out->reserve(cipher_len + kSm2CipherOverhead);
  out->push_back(0x04);
  out->insert(out->end(), x, x + kCoordinate);
  out->insert(out->end(), y, y + kCoordinate);
  out->insert(out->end(), cipher, cipher + cipher_len);
  out->insert(out->end(), hash, hash + 32);
  return true;
}

bool Sm2ToEccCipherBlob(const uint8_t *sm2, size_t sm2_len, uint8_t *blob, size_t blob_capacity) {
  if (sm2 == nullptr || sm2_len < kSm2CipherOverhead) return false;
  size_t c2_len = sm2_len - kSm2CipherOverhead;
  // The header test must precede the subtraction, which would otherwise wrap for a small capacity.
  // A 100-byte string has c2_len 3 and needs 167 bytes.
  if (c2_len > UINT32_MAX || blob_capacity < kEccCipherBlobHeader || blob_capacity - kEccCipherBlobHeader < c2_len) {
    return false;
  }
  ByteWriter w(blob, blob_capacity);
  // The writes run in field order, 64 + 64 + 32 + 4 bytes and then C2, so reordering them changes
  // the layout.
  w.RightAligned(sm2 + 1, kCoordinate, kField);
  w.RightAligned(sm2 + 1 + kCoordinate, kCoordinate, kField);
  w.Bytes(sm2 + sm2_len - 32, 32);
  w.U32Le(static_cast<uint32_t>(c2_len));
  w.Bytes(sm2 + kSm2PointLen, c2_len);
  return w.ok();
}

std::array<uint8_t, kSm2PointLen> EccPublicBlobToPoint(const ECCPUBLICKEYBLOB &blob) {
  std::array<uint8_t, kSm2PointLen> point{};
  point[0] = 0x04;
  std::memcpy(point.data() + 1, RightAlignedValue(blob.XCoordinate, kField, kCoordinate), kCoordinate);
  std::memcpy(point.data() + 1 + kCoordinate, RightAlignedValue(blob.YCoordinate, kField, kCoordinate), kCoordinate);
  return point;
}

}  // namespace skf
