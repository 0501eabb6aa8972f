// The PIN proof: a PIN is verified, and changed, without passing in the
// clear to the token library. From the PIN and a fresh 16-byte challenge of
// the token, iterated SHA-1 gives an AES-128 key and two IVs; the proof is
// the encryption of the marker block, and a new PIN travels enciphered under
// the same key. It sits with the applications, whose creation verifies a
// PIN, below the PIN functions of access/ that use it too.
#pragma once

#include <skf.h>

#include <cstddef>
#include <cstdint>

namespace skf {

inline constexpr size_t kChallengeSize = 16;
inline constexpr size_t kPinProofSize = 16;
// The PIN and the challenge share one 64-byte block, and a padded new PIN
// fills at most one: longer PINs are refused with SAR_PIN_LEN_RANGE.
inline constexpr size_t kProofPinMax = 48;
inline constexpr size_t kProofNewPinMax = 63;
inline constexpr size_t kEncipheredPinMax = 64;
// The third argument of every PIN-proof call to the token.
inline constexpr uint32_t kPinProofConstant = 33;

// The results of one derivation; wiped when it goes out of scope.
struct PinProof {
  uint8_t proof[kPinProofSize] = {};
  uint8_t new_pin[kEncipheredPinMax] = {};  // the enciphered new PIN
  uint32_t new_pin_len = 0;
  PinProof() = default;
  PinProof(const PinProof &) = delete;
  PinProof &operator=(const PinProof &) = delete;
  ~PinProof();
};

// The proof of pin under challenge (16 bytes). SAR_INVALIDPARAMERR when the
// PIN or the challenge is missing; SAR_PIN_LEN_RANGE for a PIN above 48
// characters.
uint32_t ComputePinProof(const char *pin, const uint8_t *challenge, PinProof *out);
// The same, and new_pin padded to the next multiple of 16 bytes and
// enciphered: SAR_INVALIDPARAMERR also when new_pin is missing,
// SAR_PIN_LEN_RANGE for a new PIN above 63 characters.
uint32_t ComputePinProof(const char *pin, const uint8_t *challenge, const char *new_pin, PinProof *out);

// SKF PIN type (0 administrator, 1 user) to the token's PIN type; false for
// any other value.
bool TokenPinType(uint32_t pin_type, uint32_t *token_pin_type);

// A fresh challenge from the token; the translated status.
uint32_t FetchChallenge(uint32_t token_id, uint8_t (&challenge)[kChallengeSize]);

// Proves pin to the token: fetches a challenge, sends the proof. The tries
// left that the token reported (0 if none) are stored in *retry whatever
// the outcome once the proof was sent. A PIN type other than 0 or 1 gives
// SAR_INVALIDPARAMERR before any token call.
uint32_t VerifyPinProof(uint32_t token_id, uint32_t pin_type, const char *pin, ULONG *retry);

}  // namespace skf
