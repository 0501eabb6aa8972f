// sm2.h - SM2 on the recommended 256-bit curve, all from OpenSSL 3: key
// generation, the public key of a private key, and a private key built once
// for signing ready digests and decrypting C1 || C2 || C3 ciphertext strings.
#ifndef LUMO_TOKEN_SM2_H
#define LUMO_TOKEN_SM2_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "secret.h"

typedef struct ec_group_st EC_GROUP;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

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
// A private key built for OpenSSL's SM2 (public part included), with its
// signing and decryption contexts made on first use and kept: building the
// key costs about as much as a signature, so a caller that signs again with
// the same key keeps this object. OpenSSL clears the key when it goes.
class Sm2PrivateKey {
 public:
  // Null when OpenSSL refuses the pair; the pair is taken as given (the
  // caller checks that pub is d * G).
  static std::unique_ptr<Sm2PrivateKey> Build(const uint8_t* d, const Sm2PublicKey& pub);
  ~Sm2PrivateKey();
  Sm2PrivateKey(const Sm2PrivateKey&) = delete;
  Sm2PrivateKey& operator=(const Sm2PrivateKey&) = delete;

  // r || s (64 bytes) over the digest e of any length, taken as the integer
  // e reduces modulo n.
  bool Sign(const uint8_t* e, size_t e_len, uint8_t rs[64]);
  // The plaintext of C1 || C2 || C3; false when the string is malformed or
  // its check value does not hold.
  bool Decrypt(const uint8_t* cipher, size_t len, SecretBytes* plain);

 private:
  explicit Sm2PrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
  EVP_PKEY_CTX* sign_ = nullptr;
  EVP_PKEY_CTX* decrypt_ = nullptr;
};

// Sm2PrivateKey::Decrypt for a key used once.
bool Sm2DecryptString(const uint8_t* d, const Sm2PublicKey& pub, const uint8_t* cipher, size_t len,
                      SecretBytes* plain);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_SM2_H
