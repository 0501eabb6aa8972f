// Cipher sessions on session keys: the three steps that SKF_Encrypt*,
// SKF_Decrypt* and the MAC functions are made of. The state (pending input,
// chaining IV, direction, padding, stored result) lives in the key's
// KeyEntry; each step is called with the key's `use` mutex held (WithKey).
#pragma once

#include <skf.h>

#include <cstdint>

#include "sessions/keys.h"
#include "sessions/session_call.h"

namespace skf {

inline constexpr uint32_t kPaddingNone = 0;
inline constexpr uint32_t kPaddingBlock = 1;
// The most a final step writes: one block on the host, up to 64 bytes from the token.
inline constexpr uint32_t kCipherFinalMax = 64;

// Every call on a session key, with its shared reference held (see
// WithSessionEntry); an unregistered key gives SAR_INDATALENERR.
template <typename Work>
ULONG WithKey(HANDLE key, Work &&work) {
  return WithSessionEntry(KeyRegistry(), key, SAR_INDATALENERR, std::forward<Work>(work));
}

// Starts a message: direction, IV and padding; pending input emptied and any
// stored result discarded. For CBC and OFB the IV length must be the block
// size. A failed set-up closes the key (handle is its handle).
uint32_t CipherSessionInit(HANDLE handle, KeyEntry &key, CipherDirection direction, const uint8_t *iv,
                           uint32_t iv_len, uint32_t padding);

// The most CipherSessionUpdate writes for len more bytes.
uint64_t CipherUpdateBound(const KeyEntry &key, uint32_t len);

// Transforms the whole blocks of pending input and in into out (room for
// CipherUpdateBound), keeping the rest (and, when decrypting with padding,
// the last block) as pending input. On failure the key is unchanged.
uint32_t CipherSessionUpdate(KeyEntry &key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);

// Finishes the message into out, which has room for out_cap bytes, in three
// steps: build the last block, run it, unpad and commit. A result longer
// than out_cap gives SAR_BUFFER_TOO_SMALL with its length in *out_len and
// leaves the key unchanged, as every failure does.
uint32_t CipherSessionFinal(KeyEntry &key, uint8_t *out, uint32_t out_cap, uint32_t *out_len);

// Update and final over a whole message, the final's output behind the
// update's; out has room for out_cap bytes. On any failure the key is as it
// was before and nothing written stays in out.
uint32_t CipherSessionWhole(KeyEntry &key, const uint8_t *in, uint32_t len, uint8_t *out, uint64_t out_cap,
                            uint32_t *out_len);

// The key's chain, and putting it back.
CipherChain ChainOf(const KeyEntry &key);
void RestoreChain(KeyEntry &key, const CipherChain &chain);

// Puts the key's chain back as it was when the guard was made unless the
// call commits: a call of several steps that is refused at any of them
// leaves the key unchanged.
class ChainGuard {
 public:
  explicit ChainGuard(KeyEntry &key) : key_(key), before_(ChainOf(key)) {}
  ~ChainGuard() {
    if (!committed_) RestoreChain(key_, before_);
  }
  ChainGuard(const ChainGuard &) = delete;
  ChainGuard &operator=(const ChainGuard &) = delete;
  void Commit() { committed_ = true; }

 private:
  KeyEntry &key_;
  const CipherChain before_;
  bool committed_ = false;
};

}  // namespace skf
