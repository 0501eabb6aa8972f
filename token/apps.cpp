// apps.cpp - applications: the three slots, their PINs and the application
// selection of a connection.
#include "answer.h"
#include "entry_points.h"
#include "rights.h"
#include "session.h"

namespace lumo::token::impl {
namespace {

constexpr uint32_t kMaxRetry = 15;

bool ValidRetry(uint32_t retry) { return retry >= 1 && retry <= kMaxRetry; }

PinInfo NewPin(uint32_t pin_ref, uint32_t app_id, uint32_t retry, uint32_t right) {
  return PinInfo{pin_ref, app_id, retry << 4 | retry, false, right};
}

// The store hands out applications of the three slots only; value() turns
// anything else into a refusal, never a read of an empty optional.
void Select(Connection& conn, uint32_t app_id) {
  conn.pin_refs = PinRefsOfSlot(SlotOfApp(app_id).value());
  conn.app_id = app_id;
}

}  // namespace

// Selects an application slot for this connection; the slot need not hold
// an application yet (CreateApp fills the selected slot).
TKSTATUS SetAppInfo(uint32_t dev, uint32_t app_id, uint32_t pin_refs) {
  std::optional<uint32_t> slot = SlotOfApp(app_id);
  if (!slot || pin_refs != PinRefsOfSlot(*slot)) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    Select(d.conn, app_id);
    return TK_OK;
  });
}

TKSTATUS CreateApp(uint32_t dev, const char* name, const char* admin_pin, uint32_t admin_retry, const char* user_pin,
                   uint32_t user_retry, uint32_t file_right, uint32_t admin_right, uint32_t user_right) {
  std::optional<std::string> app_name = CallerText(name, kMaxAppNameLen);
  if (!app_name || app_name->empty() || !ValidRetry(admin_retry) || !ValidRetry(user_retry))
    return TK_INVALID_PARAM;
  std::optional<SecretBytes> admin = CallerPin(admin_pin);
  std::optional<SecretBytes> user = CallerPin(user_pin);
  if (!admin || !user) return TK_PIN_LEN_RANGE;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    if (!d.conn.authenticated) return TK_RIGHT_NOT_HELD;
    std::optional<uint32_t> slot = SlotOfApp(d.conn.app_id);
    if (!slot) return TK_INVALID_PARAM;
    if (d.store.App(d.conn.app_id) || d.store.AppNamed(*app_name)) return TK_FILE_EXISTS;
    d.store.AddApp(AppInfo{d.conn.app_id, *app_name, file_right, admin_right, user_right});
    d.store.AddPin(NewPin(AdminPinRef(*slot), d.conn.app_id, admin_retry, admin_right), *admin);
    d.store.AddPin(NewPin(UserPinRef(*slot), d.conn.app_id, user_retry, user_right), *user);
    return TK_OK;
  });
}

// Records of 67 bytes in ascending id order: the id big-endian, the name
// length, the name zero-padded to 64 bytes.
TKSTATUS EnumApp(uint32_t dev, uint8_t* buf, uint32_t* len) {
  if (!len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    std::vector<uint8_t> records;
    for (const AppInfo& app : d.store.Apps()) {
      PutBe16(records, app.app_id);
      records.push_back(static_cast<uint8_t>(app.name.size()));
      PutPadded(records, app.name, kMaxAppNameLen);
    }
    return AnswerBytes(records, buf, len);
  });
}

// Removes the application with its PINs and every token file created under it.
TKSTATUS DelApp(uint32_t dev, const char* name) {
  std::optional<std::string> app_name = CallerText(name, kMaxAppNameLen);
  if (!app_name || app_name->empty()) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    if (!d.conn.authenticated) return TK_RIGHT_NOT_HELD;
    std::optional<AppInfo> app = d.store.AppNamed(*app_name);
    if (!app) return TK_FILE_NOT_FOUND;
    d.store.RemoveApp(app->app_id);
    return TK_OK;
  });
}

// Selects the application of that name.
TKSTATUS OpenApp(uint32_t dev, const char* name) {
  std::optional<std::string> app_name = CallerText(name, kMaxAppNameLen);
  if (!app_name || app_name->empty()) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    std::optional<AppInfo> app = d.store.AppNamed(*app_name);
    if (!app) return TK_FILE_NOT_FOUND;
    Select(d.conn, app->app_id);
    return TK_OK;
  });
}

}  // namespace lumo::token::impl
