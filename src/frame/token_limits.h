// The largest input the module hands the token in one call for work the
// token executes (decrypting an SM2 ciphertext with a container key, a
// cipher or MAC step with a key the token keeps). DEVINFO.MaxBufferSize
// reports it, so that a caller splitting its data by that value never
// passes more; a multiple of every block size, so that such pieces are
// whole blocks.
#pragma once

#include <cstdint>

namespace skf {

inline constexpr uint32_t kMaxTokenInput = 2048;

// Whether the token takes the C2 of an ECCCIPHERBLOB with this CipherLen
// in one call. Checked before any byte of the ciphertext is read: the
// caller's blob is only as long as CipherLen says.
inline bool TokenTakesCipherLen(uint32_t cipher_len) { return cipher_len <= kMaxTokenInput; }

}  // namespace skf
