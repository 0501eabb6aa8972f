// rights.h - application slots and the rights of the security state.
#ifndef LUMO_TOKEN_RIGHTS_H
#define LUMO_TOKEN_RIGHTS_H

#include <cstdint>
#include <optional>

namespace lumo::token {

inline constexpr uint32_t kFirstAppId = 0x9100;
inline constexpr uint32_t kSlotCount = 3;

// A right value is held when all its bits are set in the security state;
// 0 means anyone.
inline bool Holds(uint32_t state, uint32_t right) { return (state & right) == right; }

// The slot (0..2) of an application id 0x9100, 0x9200 or 0x9300.
inline std::optional<uint32_t> SlotOfApp(uint32_t app_id) {
  if (app_id < kFirstAppId || (app_id & 0xFF) != 0) return std::nullopt;
  uint32_t slot = (app_id - kFirstAppId) >> 8;
  if (slot >= kSlotCount) return std::nullopt;
  return slot;
}

inline uint32_t AppIdOfSlot(uint32_t slot) { return kFirstAppId + 0x100 * slot; }
inline uint32_t PinRefsOfSlot(uint32_t slot) { return 0x202 * slot + 0x201; }
inline uint32_t UserPinRef(uint32_t slot) { return 2 * slot + 1; }
inline uint32_t AdminPinRef(uint32_t slot) { return 2 * slot + 2; }

// The slot a PIN reference 1..6 belongs to.
inline std::optional<uint32_t> SlotOfPinRef(uint32_t pin_ref) {
  if (pin_ref < 1 || pin_ref > 2 * kSlotCount) return std::nullopt;
  return (pin_ref - 1) / 2;
}

// The token file ids of an application's SKF files: 0x9601 + 0x100 * slot
// and the 23 that follow.
inline bool IsSkfFileOfSlot(uint32_t file_id, uint32_t slot) {
  uint32_t first = 0x9601 + 0x100 * slot;
  return file_id >= first && file_id < first + 24;
}

}  // namespace lumo::token

#endif  // LUMO_TOKEN_RIGHTS_H
