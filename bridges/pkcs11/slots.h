// Slots: one per present device and application, with an id derived from
// the device serial and the application name (masked to 31 bits), so that
// a token keeps its slot across plugging and across processes.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "token.h"

namespace vexaskf::pkcs11 {

CK_SLOT_ID SlotIdOf(const std::string &serial, const std::string &application);

class SlotTable {
 public:
  // Lists the devices and their applications again; the ids of the slots
  // whose token appeared or went away since the last look.
  std::vector<CK_SLOT_ID> Refresh(const skfclient::SkfLibrary &lib, skfclient::SharedConnections &connections);
  // Every slot seen so far (present or not), or only those with a token.
  std::vector<SlotEntry> List(bool present_only) const;
  std::optional<SlotEntry> Find(CK_SLOT_ID id) const;

 private:
  mutable std::mutex mu_;
  std::vector<SlotEntry> slots_;
};

// PKCS #11 text fields: blank-padded, cut to the field.
void PadField(CK_UTF8CHAR *field, size_t size, const std::string &text);
template <size_t N>
void PadField(CK_UTF8CHAR (&field)[N], const std::string &text) {
  PadField(field, N, text);
}

void FillSlotInfo(const SlotEntry &slot, CK_SLOT_INFO *info);
// The token's description; the PIN flags come from SKF_GetPINInfo on the
// open application (app may be null: a token no session uses, opened here).
void FillTokenInfo(const skfclient::SkfLibrary &lib, const SlotEntry &slot, HAPPLICATION app, CK_ULONG sessions,
                   CK_ULONG rw_sessions, CK_TOKEN_INFO *info);

}  // namespace vexaskf::pkcs11
