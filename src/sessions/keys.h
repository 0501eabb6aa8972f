// Session keys: the symmetric algorithm table, the KeyEntry records behind
// session-key HANDLEs and their registry, and the import of a plain key.
// Keys of SM4, DES, triple DES and AES-256 stay on the host; SM1 and SSF33
// keys are imported into the token, which computes with them.
#pragma once

#include <skf.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "device/device_registry.h"
#include "engines/sm4.h"
#include "frame/registry.h"
#include "sessions/cipher_state.h"

namespace skf {

// Token algorithm codes.
inline constexpr uint32_t kSymSm1 = 0x50;
inline constexpr uint32_t kSymSsf33 = 0x60;
inline constexpr uint32_t kSymSm4 = 0x70;
inline constexpr uint32_t kSymDes = 0x11;
inline constexpr uint32_t kSymTripleDes = 0x13;
inline constexpr uint32_t kSymAes256 = 0x23;
// Mode codes.
inline constexpr uint32_t kModeEcb = 0x10;
inline constexpr uint32_t kModeCbc = 0x20;
inline constexpr uint32_t kModeOfb = 0x30;

inline constexpr uint32_t kHostKeyIndex = 0xFF;  // token key index of a key the host keeps
inline constexpr size_t kMaxSessionKeyLen = 32;

// A symmetric identifier: its token algorithm and mode codes.
struct SymAlgorithm {
  uint32_t id;
  uint32_t code;
  uint32_t mode;
};
// 0 and *out, or SAR_INVALIDPARAMERR for an identifier not in the table.
uint32_t SymAlgLookup(uint32_t alg_id, SymAlgorithm *out);

// What a token algorithm code stands for.
struct SymCipher {
  uint32_t code;
  uint32_t key_len;    // the length SKF_SetSymmKey reads
  uint32_t block_len;  // 8 for DES and triple DES, 16 for the others
  bool on_host;        // false: the token computes (SM1, SSF33)
};
// The ciphers by code, SM4 first: every call on a session key asks for its
// cipher several times, so the search is inlined and its commonest answer
// found at once.
inline constexpr SymCipher kSymCiphers[] = {
    {kSymSm4, 16, 16, true},  {kSymSm1, 16, 16, false}, {kSymSsf33, 16, 16, false},
    {kSymAes256, 32, 16, true}, {kSymDes, 8, 8, true},    {kSymTripleDes, 24, 8, true},
};
inline constexpr SymCipher kUnknownCipher = {0, 16, 16, false};

// The cipher of a code; an unknown code is treated as a 16-byte token cipher.
inline const SymCipher &SymCipherOf(uint32_t code) {
  for (const SymCipher &c : kSymCiphers) {
    if (c.code == code) return c;
  }
  return kUnknownCipher;
}

struct KeyEntry {
  DEVHANDLE device = nullptr;  // whose API lock every call takes; null for a key left on the token
  DeviceSeen device_seen;      // the device as it was when the key was made (ApiLockDeviceAsSeen)
  uint32_t token_id = 0;
  uint32_t code = 0;
  uint32_t key_index = kHostKeyIndex;
  uint8_t key[kMaxSessionKeyLen] = {};
  uint32_t key_len = 0;
  // The round keys of an SM4 key, derived once when the record is made (a
  // key's bytes never change for its handle).
  Sm4Key sm4 = {};
  uint32_t mode = 0;
  // The cipher session (see cipher.h).
  uint8_t pending[kMaxCipherBlockLen] = {};  // incomplete or held-back block
  uint32_t pending_len = 0;
  uint8_t iv[kMaxCipherBlockLen] = {};  // current chaining value
  uint32_t iv_len = 0;                  // 0 (ECB) or the block size
  CipherDirection direction = CipherDirection::kNotInitialised;
  uint32_t padding = 0;
  std::optional<StoredResult> stored;  // a result not yet collected by its caller

  // Serialises the cipher state: calls run under the device's API lock, but
  // a key without a device has none, and a close takes none.
  FastMutex use;

  KeyEntry() = default;
  KeyEntry(const KeyEntry &) = delete;
  KeyEntry &operator=(const KeyEntry &) = delete;
  // Wipes the key and the cipher state; a key the token holds is destroyed
  // there now, once no call is using it any more.
  ~KeyEntry();

  const SymCipher &cipher() const { return SymCipherOf(code); }
  void DiscardStored();
};

// A closed key's record lives on until the last call using it returns.
Registry<KeyEntry> &KeyRegistry();

// Registers a key. key may be null (a key the token holds and the host does
// not know); key_len above 32 is refused with SAR_INVALIDPARAMERR and no
// record is made, and so is a record that cannot be allocated, with
// SAR_MEMORYERR.
uint32_t KeyEntryCreate(DEVHANDLE device, uint32_t token_id, uint32_t code, const uint8_t *key, uint32_t key_len,
                        uint32_t key_index, uint32_t mode, HANDLE *out);

// Unlinks a key: 0, SAR_FAIL when no key exists, SAR_INDATALENERR when the
// handle is not a key.
uint32_t KeyEntryRemove(HANDLE key);

// Imports a plain key: into the token when the token computes the
// algorithm (the token's refusal is translated and no record is made),
// else nothing reaches the token. Then registers it; *out gets the handle.
uint32_t ImportPlainSessionKey(const uint8_t *key, uint32_t key_len, uint32_t code, DEVHANDLE device,
                               uint32_t token_id, uint32_t mode, HANDLE *out);

}  // namespace skf
