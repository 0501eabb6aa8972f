// SM2 key agreement: the AgreementEntry records behind agreement HANDLEs.
// An agreement lives on the host as an entry and on the token as the
// agreement number the token assigned; removing the entry releases the
// number on the token.
#pragma once

#include <skf.h>

#include <cstdint>

#include "frame/registry.h"

namespace skf {

inline constexpr uint32_t kAgreementIdMax = 32;

struct AgreementEntry {
  DEVHANDLE device = nullptr;  // whose API lock the key derivation takes
  uint32_t token_id = 0;
  uint32_t public_id = 0;   // the container's encryption public-key file
  uint32_t private_id = 0;  // and its private-key file
  uint32_t alg = 0;         // ulAlgId as given; checked when a key is derived
  uint32_t number = 0;      // the token's agreement number
  uint8_t id[kAgreementIdMax] = {};  // the caller's own identity
  uint32_t id_len = 0;
};

Registry<AgreementEntry> &AgreementRegistry();

// Registers an agreement: SAR_INVALIDPARAMERR for a null identity or one
// longer than 32 bytes, SAR_MEMORYERR when the entry cannot be allocated.
uint32_t AgreementEntryCreate(DEVHANDLE device, uint32_t token_id, uint32_t public_id, uint32_t private_id,
                              uint32_t alg, uint32_t number, const uint8_t *id, uint32_t id_len, HANDLE *out);
// A copy of the entry; SAR_INVALIDPARAMERR when the handle is not registered.
uint32_t AgreementEntryRead(HANDLE agreement, AgreementEntry *out);
// Unlinks the entry and releases its number on the token (under the
// registry lock): 0, SAR_FAIL when no agreement exists, SAR_INVALIDPARAMERR
// when the handle is not an agreement.
uint32_t AgreementEntryRemove(HANDLE agreement);

}  // namespace skf
