// crypto.h - the token's own cryptography, all from OpenSSL 3: random bytes,
// SM4 for device authentication, and the PIN proof check.
#ifndef LUMO_TOKEN_CRYPTO_H
#define LUMO_TOKEN_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "secret.h"

namespace lumo::token {

// Random bytes from OpenSSL's CSPRNG; throws when it cannot deliver.
void FillRandom(uint8_t* out, size_t len);
std::vector<uint8_t> RandomBytes(size_t len);

// Lower-case hexadecimal and back (even length, hex digits only).
std::string HexEncode(const uint8_t* data, size_t len);
bool HexDecode(const std::string& text, std::vector<uint8_t>* out);

// SM4-ECB encryption of one 16-byte block.
bool Sm4EncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// The key and the two IVs that a PIN and a 16-byte challenge give: iterated
// SHA-1 as the caller's proof computation does it. Wiped on destruction.
struct PinKeys {
  uint8_t key[16];
  uint8_t proof_iv[16];
  uint8_t new_pin_iv[16];
  PinKeys() = default;
  PinKeys(const PinKeys&) = delete;
  PinKeys& operator=(const PinKeys&) = delete;
  ~PinKeys();
};

inline constexpr size_t kChallengeLen = 16;
inline constexpr size_t kProofLen = 16;

void DerivePinKeys(const SecretBytes& pin, const uint8_t challenge[kChallengeLen], PinKeys* out);
// The expected proof: AES-128-CBC of the marker block.
bool ComputeProof(const PinKeys& keys, uint8_t out[kProofLen]);
// Decrypts an enciphered new PIN and strips its padding. False for a length
// that is not a whole number of blocks or for bad padding.
bool DecryptNewPin(const PinKeys& keys, const uint8_t* data, size_t len, SecretBytes* out);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_CRYPTO_H
