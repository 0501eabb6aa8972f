// sm2_keys.h - reading the SM2 key files for use on the token.
#ifndef LUMO_TOKEN_SM2_KEYS_H
#define LUMO_TOKEN_SM2_KEYS_H

#include <cstdint>

#include "secret.h"
#include "session.h"
#include "sm2.h"

namespace lumo::token {

// A private key read for use on the token, with its public key.
struct LoadedKey {
  SecretBytes d{kSm2Len};
  Sm2PublicKey pub;
};
// The key of a private-key file: the file's read right and the user right
// of the application it was created in must be held.
TKSTATUS LoadPrivate(Device& d, uint32_t file_id, LoadedKey* out);
// The same key built for signing and decrypting, kept on the connection
// with the file content it came from: built again only when that content
// changed, dropped (and cleared) when the file can no longer be used.
TKSTATUS LoadBuiltPrivate(Device& d, uint32_t file_id, Sm2PrivateKey** out);
// The key of a public-key file: its read right must be held.
TKSTATUS LoadPublic(Device& d, uint32_t file_id, Sm2PublicKey* out);
// A public key given as x and y of 32 bytes each, on the curve.
bool PublicFrom(const uint8_t* x, uint32_t x_len, const uint8_t* y, uint32_t y_len, Sm2PublicKey* out);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_SM2_KEYS_H
