// The host-side SM2 encryption that SKF_ExtECCEncrypt and the session-key
// export share.
#pragma once

#include <skf.h>

#include <cstdint>

namespace skf {

// Encrypts plain (plain_len bytes, 1 or more, with plain_len + 97 within 32
// bits) to the public key of pub and fills out, which has room for
// 164 + plain_len bytes: coordinates right-aligned, C2, CipherLen and C3.
// SAR_FAIL when the blob names no key the engine can use (BitLen other
// than 256) or the engine fails.
uint32_t EccEncryptToBlob(const ECCPUBLICKEYBLOB &pub, const uint8_t *plain, uint32_t plain_len, ECCCIPHERBLOB *out);

}  // namespace skf
