// Conversions between the public blob structures and the byte strings the
// engines and the token work on. None reads or writes past the buffers it
// is given, whatever CipherLen or BitLen say.
#pragma once

#include <skf.h>

#include <array>
#include <cstdint>
#include <vector>

#include "frame/sm2_sizes.h"

namespace skf {

inline constexpr size_t kEccCipherBlobHeader = offsetof(ECCCIPHERBLOB, Cipher);  // 164

// The number of bytes an ECCCIPHERBLOB with this CipherLen occupies, or 0
// when it does not fit in 32 bits.
uint32_t EccCipherBlobSize(uint32_t cipher_len);

// C1 ∥ C2 ∥ C3 from a blob of which blob_len bytes are readable. Fails when
// CipherLen does not fit in blob_len or CipherLen + 97 overflows.
bool EccCipherBlobToSm2(const uint8_t *blob, size_t blob_len, std::vector<uint8_t> *out);
// The same for a ciphertext the token decrypts: a CipherLen above what the
// token takes in one call fails before the ciphertext is read.
bool EccCipherBlobToSm2ForToken(const uint8_t *blob, size_t blob_len, std::vector<uint8_t> *out);
// Writes the blob for an SM2 ciphertext string: coordinates right-aligned,
// C2 into Cipher, CipherLen, C3 into HASH. Fails when the string is shorter
// than 97 bytes or the blob capacity cannot hold 164 + C2 bytes.
bool Sm2ToEccCipherBlob(const uint8_t *sm2, size_t sm2_len, uint8_t *blob, size_t blob_capacity);

// 0x04 ∥ x ∥ y, the coordinates taken from the last 32 bytes of the fields.
std::array<uint8_t, kSm2PointLen> EccPublicBlobToPoint(const ECCPUBLICKEYBLOB &blob);

}  // namespace skf
