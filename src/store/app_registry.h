// Application slots and the application registry: the ApplicationEntry
// records behind HAPPLICATION handles and the accessors through which the
// PIN, file, container and key code reach an application's token device,
// identifiers and rights.
#pragma once

#include <skf.h>

#include <cstdint>
#include <string>

#include "frame/call_frame.h"
#include "frame/registry.h"

namespace skf {

inline constexpr uint32_t kFirstApplicationId = 0x9100;
inline constexpr uint32_t kApplicationSlots = 3;
inline constexpr size_t kAppNameMax = 64;

// Slot (0..2) to its user right, administrator right and PIN reference
// pair. A slot above 2 gives SAR_INVALIDPARAMERR and writes nothing.
uint32_t AppSlotInfo(uint8_t slot, uint32_t *user_right, uint32_t *admin_right, uint32_t *pin_refs);
// The slot of an application id, as 8 bits: (id - 0x9100) >> 8.
inline uint8_t AppSlotOf(uint32_t app_id) { return static_cast<uint8_t>((app_id - kFirstApplicationId) >> 8); }
inline uint32_t AppIdOfSlot(uint32_t slot) { return kFirstApplicationId + 0x100 * slot; }

struct ApplicationEntry {
  uint32_t token_id = 0;    // the owning device's token id when opened
  std::string device_name;  // the owning device's name, which names its API lock
  DEVHANDLE device_handle = nullptr;
  char name[kAppNameMax + 1] = {};
  uint32_t app_id = 0;
  uint32_t pin_refs = 0;
  uint8_t file_right = 0;
};

Registry<ApplicationEntry> &ApplicationRegistry();

// Every accessor gives SAR_INVALIDPARAMERR, writing nothing, for a handle
// that is not registered.
uint32_t AppEntryCreate(DEVHANDLE device, uint32_t app_id, uint32_t pin_refs, uint8_t file_right,
                        const char *name, HAPPLICATION *out);
uint32_t AppEntryClose(HAPPLICATION app);
void AppEntryRemoveNamed(const char *name);
uint32_t AppEntryGetName(HAPPLICATION app, std::string *out);
uint32_t AppEntryGetDeviceName(HAPPLICATION app, std::string *out);
uint32_t AppEntryGetDevHandle(HAPPLICATION app, DEVHANDLE *out);
uint32_t AppEntryGetSelection(HAPPLICATION app, uint32_t *app_id, uint32_t *pin_refs);
uint32_t AppEntryGetFileRight(HAPPLICATION app, uint32_t *out);

// The API lock of an application's device (the device name copied when the
// application was opened); holds nothing for an unregistered handle.
CrossProcessLock ApiLockApplication(HAPPLICATION app);

// The application selection on the token before application-scoped work;
// returns the translated status.
uint32_t SelectApplication(uint32_t token_id, uint32_t app_id, uint32_t pin_refs);

}  // namespace skf
