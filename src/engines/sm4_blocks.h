// The SM4 block routines behind the modes: a portable table-driven one and,
// where the processor has AES-NI, ones that run several blocks at once with
// the S-box computed through the AES S-box (no secret-indexed loads).
#ifndef SKF_ENGINES_SM4_BLOCKS_H
#define SKF_ENGINES_SM4_BLOCKS_H

#include <cstddef>
#include <cstdint>

namespace skf::sm4 {

// Transforms `blocks` independent 16-byte blocks with the 32 round keys given
// (in reverse order to decrypt). Each block is read before it is written.
void CryptBlocksPortable(const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks);

// The block routines, slowest first: portable; four blocks per register
// with SSE and AES-NI; eight per register with AVX2 and VAES.
enum class Impl { kPortable, kAesni128, kVaes256 };

// The fastest routine the processor runs.
Impl BestImpl();
// Transforms the leading blocks that `impl` takes in groups (multiples of 4)
// and returns how many it did; 0 for kPortable.
size_t CryptBlocksSimd(Impl impl, const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks);

// CBC decryption of the leading blocks that `impl` takes in groups: each
// output block is the decrypted block XORed with the ciphertext block before
// it, the first with `chain`, which then holds the last ciphertext block
// done (the output may overwrite the input). Returns how many it did.
size_t CbcDecryptBlocksSimd(Impl impl, const uint32_t rk[32], uint8_t chain[16], const uint8_t *in, uint8_t *out,
                            size_t blocks);

// Caps the routine the multi-block modes (ECB, CBC decryption) use, so the
// tests and benchmarks can run each one (kPortable forces the portable
// code); returns the previous cap.
Impl LimitImpl(Impl max);

// The fastest routine within the cap.
Impl ImplInUse();

// The routine in use.
void CryptBlocks(const uint32_t rk[32], const uint8_t *in, uint8_t *out, size_t blocks);

// Through the AES instructions, with no load whose address depends on the
// data or the key; only where BestImpl() is not kPortable:
// L'(S(x)) of the key schedule (S on each byte, L' its linear map), and one
// block (as one lane of a four-block group, so it costs what four do).
uint32_t KeyTransformSimd(uint32_t x);
void CryptBlockSimd(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]);

// Whether the work done one block at a time (CBC encryption, OFB, the last
// blocks of ECB and CBC decryption) runs through CryptBlockSimd (true) or
// the table rounds; the default is the table rounds, faster than OpenSSL
// where CryptBlockSimd is not (the benchmarks compare the two). Returns the
// previous setting. Without AES-NI the table rounds always run.
bool UseConstantTimeOneBlock(bool on);

}  // namespace skf::sm4

#endif  // SKF_ENGINES_SM4_BLOCKS_H
