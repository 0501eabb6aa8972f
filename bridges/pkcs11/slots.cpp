/*
 * Turns the devices and applications that the SKF library lists into PKCS #11 slots, and fills the
 * slot and token descriptions. Refresh walks the devices, builds a fresh list without holding the
 * lock, then merges it into slots_ under mu_ and returns the ids that changed, which Module queues
 * as slot events. List and Find hand out copies taken under the same lock. The Fill functions work
 * on such a copy, so apart from the PIN state, what they report is as old as the last Refresh.
 */
#include "slots.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "client/lookup.h"

namespace vexaskf::pkcs11 {

using skfclient::FieldText;

CK_SLOT_ID SlotIdOf(const std::string &serial, const std::string &application) {
  // The zero byte keeps the two names apart: without it, serial "AB" with application "C" would
  // hash the same as "A" with "BC".
  std::string material = serial;
  material.push_back('\0');
  material += application;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t *>(material.data()), material.size(), digest);
  // The first four digest bytes are read big-endian and the top bit is then cleared: FF 00 00 01
  // gives 0xFF000001, and the id 0x7F000001.
  uint32_t id = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
  return id & 0x7FFFFFFFu;
}

std::vector<CK_SLOT_ID> SlotTable::Refresh(const skfclient::SkfLibrary &lib,
                                           skfclient::SharedConnections &connections) {
  // Stays empty when the devices cannot be listed, so the merge below then marks each known slot
  // as absent.
  std::vector<SlotEntry> seen;
  auto devices = skfclient::ListDevices(lib);
  if (devices.ok()) {
    connections.KeepOnly(devices.value);
    for (const std::string &listed : devices.value) {
      ULONG sar = SAR_OK;
      std::shared_ptr<skfclient::DeviceHandle> dev = connections.Connect(listed, &sar);
      // A device that cannot be connected, or whose applications cannot be listed, adds nothing to
      // seen, so its slots count as gone until a later look finds them.
      if (!dev) continue;
      DEVINFO info{};
      bool info_read = SKF_CLIENT_CALL(lib, SKF_GetDevInfo, dev->get(), &info) == SAR_OK;
      auto apps = skfclient::ListApplications(lib, dev->get());
      if (!apps.ok()) {
        // These two codes mean that the shared connection itself is dead. Forgetting it makes the
        // next look connect anew instead of reusing it.
        if (apps.sar == SAR_DEVICE_REMOVED || apps.sar == SAR_INVALIDHANDLEERR) connections.Forget(listed);
        continue;
      }
      // The listed device name stands in for a serial that is unreadable or empty. The id then
      // follows that name.
      std::string serial = info_read ? FieldText(info.SerialNumber) : listed;
      if (serial.empty()) serial = listed;
      for (const std::string &app : apps.value) {
        SlotEntry e;
        e.id = SlotIdOf(serial, app);
        e.device = listed;
        e.application = app;
        e.info = info;
        e.present = true;
        seen.push_back(std::move(e));
      }
    }
  }
  // Locked only now, so that List and Find do not wait for the device calls above.
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<CK_SLOT_ID> changed;
  // A slot whose token went away keeps its entry with present cleared, so its id stays known and
  // its last DEVINFO can still be described.
  for (SlotEntry &old : slots_) {
    auto now = std::find_if(seen.begin(), seen.end(), [&](const SlotEntry &e) { return e.id == old.id; });
    if (now == seen.end()) {
      if (old.present) changed.push_back(old.id);
      old.present = false;
    } else {
      // A token that came back under another device name is reported as well, since what was
      // opened under the old name no longer fits. The entry is overwritten even without a change,
      // to renew its DEVINFO.
      if (!old.present || old.device != now->device) changed.push_back(old.id);
      old = *now;
    }
  }
  for (const SlotEntry &e : seen) {
    // Checked against slots_ as it grows, so two entries of seen with the same id yield one slot
    // and one event.
    if (std::none_of(slots_.begin(), slots_.end(), [&](const SlotEntry &s) { return s.id == e.id; })) {
      slots_.push_back(e);
      changed.push_back(e.id);
    }
  }
  return changed;
}

std::vector<SlotEntry> SlotTable::List(bool present_only) const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<SlotEntry> out;
  for (const SlotEntry &s : slots_) {
    if (s.present || !present_only) out.push_back(s);
  }
  return out;
}

// Finds absent slots too. The caller has to look at present, as Module::TokenOf does to tell an
// invalid id from a missing token.
std::optional<SlotEntry> SlotTable::Find(CK_SLOT_ID id) const {
  std::lock_guard<std::mutex> guard(mu_);
  for (const SlotEntry &s : slots_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// The field gets no terminating zero: "abc" in a field of 8 becomes "abc" and five blanks.
void PadField(CK_UTF8CHAR *field, size_t size, const std::string &text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

namespace {

CK_VERSION VersionOf(const VERSION &v) { return CK_VERSION{v.major, v.minor}; }

// The PIN flags of one PIN: few tries left, one left, none left, still the default.
CK_FLAGS PinFlags(const skfclient::SkfLibrary &lib, HAPPLICATION app, ULONG type, CK_FLAGS count_low,
                  CK_FLAGS final_try, CK_FLAGS locked, CK_FLAGS to_be_changed) {
  ULONG max = 0, left = 0;
  BOOL is_default = FALSE;
  // Without an open application or an answer from the device no flag is raised, so 0 means
  // "nothing known" as well as "no trouble".
  if (app == nullptr || SKF_CLIENT_CALL(lib, SKF_GetPINInfo, app, type, &max, &left, &is_default) != SAR_OK) return 0;
  CK_FLAGS flags = 0;
  // With max 10: left 10 gives no count flag, 3 gives count_low, 1 gives final_try and count_low,
  // and 0 gives locked alone.
  if (left == 0) {
    flags |= locked;
  } else if (left == 1) {
    flags |= final_try | count_low;
  } else if (left < max) {
    flags |= count_low;
  }
  if (is_default) flags |= to_be_changed;
  return flags;
}

}  // namespace

void FillSlotInfo(const SlotEntry &slot, CK_SLOT_INFO *info) {
  std::string label = FieldText(slot.info.Label);
  PadField(info->slotDescription, (label.empty() ? slot.device : label) + " / " + slot.application);
  PadField(info->manufacturerID, FieldText(slot.info.Manufacturer));
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot.present ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = VersionOf(slot.info.HWVersion);
  info->firmwareVersion = VersionOf(slot.info.FirmwareVersion);
}

void FillTokenInfo(const skfclient::SkfLibrary &lib, const SlotEntry &slot, HAPPLICATION app, CK_ULONG sessions,
                   CK_ULONG rw_sessions, CK_TOKEN_INFO *info) {
  PadField(info->label, slot.application);
  PadField(info->manufacturerID, FieldText(slot.info.Manufacturer));
  PadField(info->model, FieldText(slot.info.Issuer));
  PadField(info->serialNumber, FieldText(slot.info.SerialNumber));
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  info->flags |= PinFlags(lib, app, USER_TYPE, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
                          CKF_USER_PIN_TO_BE_CHANGED);
  info->flags |= PinFlags(lib, app, ADMIN_TYPE, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED,
                          CKF_SO_PIN_TO_BE_CHANGED);
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = sessions;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = rw_sessions;
  info->ulMaxPinLen = 32;
  info->ulMinPinLen = 1;
  // The DEVINFO figures cover the whole device, so public and private memory show the same numbers
  // and must not be added up.
  info->ulTotalPublicMemory = slot.info.TotalSpace;
  info->ulFreePublicMemory = slot.info.FreeSpace;
  info->ulTotalPrivateMemory = slot.info.TotalSpace;
  info->ulFreePrivateMemory = slot.info.FreeSpace;
  info->hardwareVersion = VersionOf(slot.info.HWVersion);
  info->firmwareVersion = VersionOf(slot.info.FirmwareVersion);
  // Blank because CKF_CLOCK_ON_TOKEN is not among the flags.
  std::memset(info->utcTime, ' ', sizeof info->utcTime);
}

}  // namespace vexaskf::pkcs11
