// The cipher-session state a session key carries between calls: its
// direction, its chain (pending input and chaining value) and the one result
// it may hold for a caller who has not collected it yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skf {

inline constexpr size_t kMaxCipherBlockLen = 16;

// The values are the token's direction codes.
enum class CipherDirection : uint32_t { kNotInitialised = 0, kEncrypt = 1, kDecrypt = 2 };

// Pending input (an incomplete or held-back block) and chaining value.
struct CipherChain {
  uint8_t pending[kMaxCipherBlockLen] = {};
  uint32_t pending_len = 0;
  uint8_t iv[kMaxCipherBlockLen] = {};

  CipherChain() = default;
  CipherChain(const CipherChain &) = default;
  CipherChain &operator=(const CipherChain &) = default;
  ~CipherChain();  // wipes
};

// The kinds of call that can leave a result behind: the update functions,
// the one-call functions (SKF_Encrypt, SKF_Decrypt) and the final.
enum class CipherCall { kUpdate, kOneCall, kFinal };

// A result computed for a call that could not deliver it (no buffer, or one
// too small), kept until a call of the same kind collects it. The key's chain
// stays where it was before the result was computed; `after` is where it
// moves once the result is collected, so a result that is never collected
// leaves the key as if it had never been asked for. No bytes are still a
// result.
struct StoredResult {
  StoredResult(CipherCall kind, size_t room);  // room bytes to compute the result into
  StoredResult(const StoredResult &) = delete;
  StoredResult &operator=(const StoredResult &) = delete;
  ~StoredResult();  // wipes

  CipherCall kind;
  std::vector<uint8_t> bytes;
  CipherChain after;
};

}  // namespace skf
