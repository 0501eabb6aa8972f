// key_files.cpp - finding key files and checking the rights their uses need.
#include "key_files.h"

#include "rights.h"

namespace lumo::token {

// Checks existence, kind and size in that order, each with its own status, and leaves out
// untouched on failure. The size is a minimum, so longer files pass. No rights are checked here;
// the functions below add them.
TKSTATUS KeyFile(Device& d, uint32_t file_id, uint32_t kind, uint32_t need, FileInfo* out) {
  std::optional<FileInfo> f = d.store.File(file_id);
  if (!f) return TK_FILE_NOT_FOUND;
  if (f->kind != kind) return TK_DATA_INVALID;
  if (f->size < need) return TK_DATA_LEN_INVALID;
  *out = *f;
  return TK_OK;
}

TKSTATUS WritableKeyFile(Device& d, uint32_t file_id, uint32_t kind, uint32_t need, FileInfo* out) {
  TKSTATUS status = KeyFile(d, file_id, kind, need, out);
  // The rights test relies on out having been filled by KeyFile. When it refuses, out stays
  // filled, so callers must go by the status.
  if (status == TK_OK && !Holds(d.info.rights, out->write_right)) status = TK_RIGHT_NOT_HELD;
  return status;
}

TKSTATUS CurrentWritableKeyFile(Device& d, uint32_t kind, uint32_t need, FileInfo* out) {
  if (!d.conn.current_file) return TK_FILE_NOT_FOUND;
  return WritableKeyFile(d, *d.conn.current_file, kind, need, out);
}

TKSTATUS ReadableKeyFile(Device& d, uint32_t file_id, uint32_t kind, uint32_t need, FileInfo* out) {
  TKSTATUS status = KeyFile(d, file_id, kind, need, out);
  if (status == TK_OK && !Holds(d.info.rights, out->read_right)) status = TK_RIGHT_NOT_HELD;
  return status;
}

TKSTATUS CurrentReadableKeyFile(Device& d, uint32_t kind, uint32_t need, FileInfo* out) {
  if (!d.conn.current_file) return TK_FILE_NOT_FOUND;
  return ReadableKeyFile(d, *d.conn.current_file, kind, need, out);
}

TKSTATUS UsablePrivateKeyFile(Device& d, uint32_t file_id, uint32_t kind, uint32_t need, FileInfo* out) {
  if (TKSTATUS status = KeyFile(d, file_id, kind, need, out); status != TK_OK) return status;
  // The application is the one the file was created in, not the one now selected on the
  // connection.
  std::optional<AppInfo> app = d.store.App(out->app_id);
  uint32_t use_right = out->read_right | (app ? app->user_right : 0);
  // Rights 0x01 and 0x04 combine to 0x05. A combined value of zero means that neither file nor
  // application names a right, and the key is then refused to everyone.
  if (use_right == 0 || !Holds(d.info.rights, use_right)) return TK_RIGHT_NOT_HELD;
  return TK_OK;
}

}  // namespace lumo::token
