// Software RSA on keys held by the caller: the public-key operation on an
// RSAPUBLICKEYBLOB (shared by every host-side RSA public operation of the
// module) and the CRT private-key operation on an RSAPRIVATEKEYBLOB.
#pragma once

#include <skf.h>

#include <cstddef>
#include <cstdint>

namespace skf {

enum class RsaPadding {
  kPkcs1 = 1,  // PKCS #1 v1.5 encryption (block type 2, random padding)
  kNone = 3,   // raw: the input is exactly as long as the modulus
};

// The largest result of either operation: a 2048-bit modulus.
inline constexpr size_t kRsaMaxModulusLen = MAX_RSA_MODULUS_LEN;

// The key sizes the RSA functions accept: 1024 and 2048 bits.
inline bool RsaBitLenAccepted(uint32_t bits) { return bits == 1024 || bits == 2048; }

// n is the last BitLen / 8 bytes of Modulus and e the bytes of
// PublicExponent from its first non-zero byte on (four zero bytes give
// e = 0). Writes the result, as long as the modulus, into out (out_cap
// bytes) and its length into *out_len. SAR_RSADECERR when the blob does
// not give a key (an exponent below 3 or even included), the input does
// not fit the padding or the result does not fit out.
uint32_t RsaPublicKeyOperation(const RSAPUBLICKEYBLOB &blob, RsaPadding padding, const uint8_t *in, size_t in_len,
                               uint8_t *out, size_t out_cap, uint32_t *out_len);

// The raw private-key operation through the CRT components (p, q, dP, dQ,
// qInv, each the last BitLen / 16 bytes of its field); PrivateExponent is
// not read. The input must be exactly BitLen / 8 bytes and below n. The
// result is checked with n and PublicExponent before it is written.
// SAR_RSADECERR when the operation fails or its result does not give the
// input back, SAR_MEMORYERR when a number cannot be allocated.
uint32_t RsaPrivateKeyOperation(const RSAPRIVATEKEYBLOB &blob, const uint8_t *in, size_t in_len, uint8_t *out,
                                size_t out_cap, uint32_t *out_len);

// Whether the blob is one whole key: p and q primes whose product is n, d
// the inverse of e for them, and dP, dQ and qInv the CRT values of p, q
// and d (the check a token makes of a private key it is given). The CRT
// operation reads no d, so a round trip through it cannot tell a wrong one.
// A d of all zero bytes is taken as e^-1 mod (p - 1)(q - 1), as the token
// works it out.
bool RsaPrivateKeyWhole(const RSAPRIVATEKEYBLOB &blob);

}  // namespace skf
