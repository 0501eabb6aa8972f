// sym_keys.h - the plain session keys this process imported into its
// tokens. They live in the token library of the process that imported them
// and end with the destroy-key command, the unplugging of the token or
// the process.
#ifndef LUMO_TOKEN_SYM_KEYS_H
#define LUMO_TOKEN_SYM_KEYS_H

#include <cstdint>

#include "session.h"

namespace lumo::token {

// Removes key `index` of a connection; false when there is no such key.
bool DestroySymKey(Connection& conn, uint32_t index);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_SYM_KEYS_H
