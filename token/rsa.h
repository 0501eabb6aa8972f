// rsa.h - the token's RSA of 1024 and 2048 bits, from OpenSSL 3: key
// generation with the exponent 65537, keys checked before they are kept,
// the content of the key files, PKCS #1 v1.5 signing over the bytes given
// and decryption with the block type 2 removed.
//
// Key file contents (big-endian values, each in a field of its full size):
//   public-key file (kind 0x0A)   0..1 bits, 2..5 e, 6.. n (k bytes)
//   private-key file (kind 0x0B)  the same, then d (k bytes), p and q
//                                 (k / 2 bytes each)
// with k = bits / 8. A file whose bits are 0 holds no key yet.
#ifndef LUMO_TOKEN_RSA_H
#define LUMO_TOKEN_RSA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "secret.h"
#include "token_api.h"

struct rsa_st;

namespace lumo::token {

struct RsaFree {
  void operator()(rsa_st* rsa) const;
};
using RsaKey = std::unique_ptr<rsa_st, RsaFree>;

inline constexpr uint32_t kRsaHeaderLen = 6;
// The sizes of the key file layouts of a key of these bits.
inline uint32_t RsaPublicLayout(uint32_t bits) { return kRsaHeaderLen + bits / 8; }
inline uint32_t RsaPrivateLayout(uint32_t bits) { return kRsaHeaderLen + 3 * (bits / 8); }
inline bool RsaBitsSupported(uint32_t bits) { return bits == 1024 || bits == 2048; }

// A new key pair; null when OpenSSL cannot make one.
RsaKey RsaGenerate(uint32_t bits);
// The public key of a record (n of bits / 8 bytes, an odd e of 1 to 4 bytes
// of at least 3); null for any other record.
RsaKey RsaPublicFromRecord(const TokenRsaKeyRecord& record);
// The key pair of a record, checked whole: the primes, d and the CRT values
// must belong to n and e. A d of all zero bytes is worked out from p, q and
// e. Null for a record that is not one key.
RsaKey RsaPrivateFromRecord(const TokenRsaKeyRecord& record);
// A PKCS #1 RSAPrivateKey in DER, followed by anything (padding), checked as
// RsaPrivateFromRecord does; null when it is not one key of 1024 or 2048
// bits.
RsaKey RsaPrivateFromDer(const uint8_t* der, size_t len);

uint32_t RsaBits(const rsa_st* rsa);
// The key file contents; empty when the key does not fit its layout.
std::vector<uint8_t> RsaPublicFile(const rsa_st* rsa);
SecretBytes RsaPrivateFile(const rsa_st* rsa);
// The key of a file's content; null when it holds none.
RsaKey RsaFromPublicFile(const uint8_t* content, size_t len);
RsaKey RsaFromPrivateFile(const uint8_t* content, size_t len);
// n as bits / 8 bytes and e from its first non-zero byte on.
void RsaPublicParts(const rsa_st* rsa, std::vector<uint8_t>* n, std::vector<uint8_t>* e);
// n, e, d, p, q, d mod (p - 1), d mod (q - 1) and q^-1 mod p, in that order:
// n and d as bits / 8 bytes, e from its first non-zero byte on, the others as
// bits / 16 bytes.
std::vector<SecretBytes> RsaComponents(const rsa_st* rsa);

// The PKCS #1 v1.5 signature (block type 1) of the bytes given, which must
// be at most bits / 8 - 11 bytes long.
bool RsaSign(rsa_st* rsa, const uint8_t* data, size_t len, std::vector<uint8_t>* signature);
// The message of a PKCS #1 v1.5 ciphertext of bits / 8 bytes; false for any
// ciphertext that does not decrypt to a block of type 2.
bool RsaDecrypt(rsa_st* rsa, const uint8_t* cipher, size_t len, SecretBytes* message);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_RSA_H
