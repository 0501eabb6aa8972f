// MAC sessions: the MacEntry records behind MAC HANDLEs. A MAC is the last
// 16 bytes of an encryption with the session key, so the chaining state
// lives in the key's KeyEntry; the MacEntry names the key and keeps the last
// 16 bytes its updates produced.
#pragma once

#include <skf.h>

#include <cstdint>

#include "frame/registry.h"
#include "sessions/keys.h"

namespace skf {

inline constexpr uint32_t kMacLen = 16;

// The last 16 bytes of everything a run of cipher steps produced, however
// it was split: zeros until then.
class LastBlock {
 public:
  LastBlock() = default;
  LastBlock(const LastBlock &) = default;
  LastBlock &operator=(const LastBlock &) = default;
  ~LastBlock();  // wipes

  void Add(const uint8_t *data, uint32_t len);
  bool Empty() const { return total_ == 0; }
  bool Full() const { return total_ >= kMacLen; }
  const uint8_t *data() const { return block_; }

 private:
  uint8_t block_[kMacLen] = {};
  uint64_t total_ = 0;
};

struct MacEntry {
  HANDLE key = nullptr;
  // Guarded by the key's `use` mutex: every call on a MAC runs inside it.
  LastBlock last;  // what the updates produced
};

Registry<MacEntry> &MacRegistry();

// Unlinks a MAC handle (the key stays open): 0, SAR_FAIL when no MAC exists,
// SAR_INDATALENERR when the handle is not a MAC.
uint32_t MacEntryRemove(HANDLE mac);

}  // namespace skf
