// The SM4 block routines behind the modes: a portable table-driven one and,
// where the processor has AES-NI, one that runs several blocks at once with
// the S-box computed through the AES S-box (no secret-indexed loads).
#ifndef SKF_ENGINES_SM4_BLOCKS_H
#define SKF_ENGINES_SM4_BLOCKS_H

#include <cstddef>
#include <cstdint>

namespace skf::sm4 {

// Transforms `blocks` independent 16-byte blocks with the 32 round keys given
// (in reverse order to decrypt). Each block is read before it is written.
void CryptBlocksPortable(const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks);

// Whether the processor runs CryptBlocksAesni.
bool AesniSupported();
// Transforms the leading multiple of 4 blocks and returns how many it did.
size_t CryptBlocksAesni(const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks);

// Picks the routine for the multi-block modes (ECB, CBC decryption): the
// AES-NI one when supported, unless `portable` is set. Used by the tests and
// the benchmarks to run both; returns the previous choice.
bool UsePortableOnly(bool portable);

// The routine in use.
void CryptBlocks(const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks);

}  // namespace skf::sm4

#endif  // SKF_ENGINES_SM4_BLOCKS_H
