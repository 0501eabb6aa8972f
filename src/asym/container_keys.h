// The opening of the operations that use a container's private key on the
// token (signing, decrypting): the container's device locked and its
// entries read, without an application selection, since the key file is
// named by its id alone.
#pragma once

#include <cstdint>

#include "store/containers.h"

namespace skf {

// sign chooses the signature private key (c + 2), else the encryption one
// (c + 5).
inline uint32_t OpenForPrivateKey(HCONTAINER container, bool sign, ContainerFrame *f, uint32_t *private_id) {
  uint32_t rv = f->Lock(container);
  if (rv == SAR_OK) rv = f->Resolve();
  if (rv != SAR_OK) return rv;
  *private_id = KeySlotFileId(f->app_id(), f->index(), sign ? KeySlot::kSignPrivate : KeySlot::kEncPrivate);
  return SAR_OK;
}

}  // namespace skf
