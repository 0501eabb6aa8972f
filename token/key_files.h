// key_files.h - the key files of a token: a public-key or private-key file of
// a wanted kind and layout size, with the rights each use of it needs.
#ifndef LUMO_TOKEN_KEY_FILES_H
#define LUMO_TOKEN_KEY_FILES_H

#include <openssl/crypto.h>

#include <cstdint>
#include <map>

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

// A private key built from a usable private-key file (kind, at least need
// bytes), kept on the connection in `kept` by file id with the content it
// was built from (`read` reads that content): found again while the file
// holds the same content, built anew by build(content, &built) when it
// changed, and dropped (its key cleared) when the file can no longer be used.
template <class Built, class Build>
TKSTATUS KeptPrivateKey(Device& d, std::map<uint32_t, Built>& kept, uint32_t file_id, uint32_t kind, uint32_t need,
                        SecretBytes (*read)(Device&, const FileInfo&), Build&& build, Built** out) {
  FileInfo f;
  TKSTATUS status = UsablePrivateKeyFile(d, file_id, kind, need, &f);
  if (status != TK_OK) {
    kept.erase(file_id);
    return status;
  }
  SecretBytes content = read(d, f);
  auto it = kept.find(file_id);
  if (it != kept.end() && it->second.content.size() == content.size() &&
      CRYPTO_memcmp(it->second.content.data(), content.data(), content.size()) == 0) {
    *out = &it->second;
    return TK_OK;
  }
  kept.erase(file_id);
  Built fresh;
  if (status = build(content, &fresh); status != TK_OK) return status;
  fresh.content = std::move(content);
  *out = &(kept[file_id] = std::move(fresh));
  return TK_OK;
}

}  // namespace lumo::token

#endif  // LUMO_TOKEN_KEY_FILES_H
