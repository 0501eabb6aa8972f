// MAC sessions: the MacEntry records behind MAC HANDLEs. A MAC is the last
// cipher block of a CBC encryption with the session key, so the chaining
// state lives in the key's KeyEntry; the MacEntry names the key and keeps
// the last block an update produced.
#pragma once

#include <skf.h>

#include <cstdint>

#include "frame/registry.h"
#include "sessions/keys.h"

namespace skf {

inline constexpr uint32_t kMacLen = 16;

struct MacEntry {
  HANDLE key = nullptr;
  // Guarded by the key's `use` mutex: every call on a MAC runs inside it.
  uint8_t last[kMacLen] = {};
  uint32_t last_len = 0;  // 0 until an update produced a block, then 16
};

Registry<MacEntry> &MacRegistry();

// Unlinks a MAC handle (the key stays open): 0, SAR_FAIL when no MAC exists,
// SAR_INDATALENERR when the handle is not a MAC.
uint32_t MacEntryRemove(HANDLE mac);

}  // namespace skf
