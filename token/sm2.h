// sm2.h - SM2 on the recommended 256-bit curve, all from OpenSSL 3: key
// generation, the public key of a private key, signing a ready digest and
// decrypting a C1 || C2 || C3 ciphertext string.
#ifndef LUMO_TOKEN_SM2_H
#define LUMO_TOKEN_SM2_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "secret.h"

typedef struct ec_group_st EC_GROUP;

namespace lumo::token {

inline constexpr size_t kSm2Len = 32;
inline constexpr size_t kSm2CipherOverhead = 97;  // C1 (65) + C3 (32)

struct Sm2PublicKey {
  std::array<uint8_t, kSm2Len> x{};
  std::array<uint8_t, kSm2Len> y{};
  bool operator==(const Sm2PublicKey&) const = default;
};

// The curve group, built once and never freed.
const EC_GROUP* Sm2Curve();
// A new key pair; false when OpenSSL cannot make one.
bool Sm2Generate(SecretBytes* d, Sm2PublicKey* pub);
// The public key d * G of a private key d (32 bytes) in [1, n - 2]; false
// for any other d.
bool Sm2PublicOf(const uint8_t* d, Sm2PublicKey* pub);
// Whether (x, y) is a point of the curve.
bool Sm2OnCurve(const Sm2PublicKey& pub);
// r || s (64 bytes) over the digest e of any length, taken as the integer e
// reduces modulo n.
bool Sm2SignDigest(const uint8_t* d, const Sm2PublicKey& pub, const uint8_t* e, size_t e_len, uint8_t rs[64]);
// The plaintext of C1 || C2 || C3; false when the string is malformed or
// its check value does not hold.
bool Sm2DecryptString(const uint8_t* d, const Sm2PublicKey& pub, const uint8_t* cipher, size_t len,
                      SecretBytes* plain);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_SM2_H
