// key_files.h - the key files of a token: a public-key or private-key file of
// a wanted kind and layout size, with the rights each use of it needs.
#ifndef LUMO_TOKEN_KEY_FILES_H
#define LUMO_TOKEN_KEY_FILES_H

#include <cstdint>

#include "session.h"

namespace lumo::token {

// A file of the kind, at least need bytes long.
TKSTATUS KeyFile(Device& d, uint32_t file_id, uint32_t kind, uint32_t need, FileInfo* out);
// Such a file that the security state may write.
TKSTATUS WritableKeyFile(Device& d, uint32_t file_id, uint32_t kind, uint32_t need, FileInfo* out);
// The current file, writable.
TKSTATUS CurrentWritableKeyFile(Device& d, uint32_t kind, uint32_t need, FileInfo* out);
// Such a file that the security state may read: a public key used or read back.
TKSTATUS ReadableKeyFile(Device& d, uint32_t file_id, uint32_t kind, uint32_t need, FileInfo* out);
// The current file, readable.
TKSTATUS CurrentReadableKeyFile(Device& d, uint32_t kind, uint32_t need, FileInfo* out);
// A private-key file used on the token: its read right and the user right of
// the application it was created in must both be held. Its content never
// leaves the token.
TKSTATUS UsablePrivateKeyFile(Device& d, uint32_t file_id, uint32_t kind, uint32_t need, FileInfo* out);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_KEY_FILES_H
