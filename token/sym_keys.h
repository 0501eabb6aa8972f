// sym_keys.h - the plain session keys this process imported into its
// tokens. They live in the token library of the process that imported them
// and end with the destroy-key command, the unplugging of the token or
// the process.
#ifndef LUMO_TOKEN_SYM_KEYS_H
#define LUMO_TOKEN_SYM_KEYS_H

#include <cstdint>

#include "session.h"

namespace lumo::token {

// Whether a key of key_len bytes for the token algorithm alg can be kept:
// TK_NOT_SUPPORTED for SM1 and SSF33, TK_INVALID_PARAM for an algorithm
// this token does not know, TK_DATA_LEN_INVALID for a wrong length.
TKSTATUS CheckSymKey(uint32_t alg, size_t key_len);
// Keeps a checked key under the first free index; TK_NO_ROOM when every
// index is taken.
TKSTATUS KeepSymKey(Connection& conn, uint32_t alg, const uint8_t* key, size_t key_len, uint32_t* index);
// The key kept under index, or null.
const SymKey* FindSymKey(const Connection& conn, uint32_t index);

// Decrypts len bytes, whole blocks, in ECB mode without padding with a kept
// key (SM4, DES, triple DES or AES-256); false for any other key or a
// length that is not whole blocks.
bool EcbDecrypt(const SymKey& key, const uint8_t* in, size_t len, uint8_t* out);

// Removes key `index` of a connection; false when there is no such key.
bool DestroySymKey(Connection& conn, uint32_t index);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_SYM_KEYS_H
