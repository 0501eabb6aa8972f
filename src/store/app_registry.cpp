/*
 * Computes the rights of application slots and keeps a record for each open application.
 * AppEntryCreate copies the device's token id and name into the record, and later calls read those
 * copies by handle. AppFrame builds on this in a fixed order: lock the device, resolve the handle
 * into its own members, then select the application on the token.
 */
#include "store/app_registry.h"

#include <cstring>
#include <new>

#include "device/device_registry.h"
#include "store/app_frame.h"

namespace skf {

uint32_t AppSlotInfo(uint8_t slot, uint32_t *user_right, uint32_t *admin_right, uint32_t *pin_refs) {
  // Slots 0, 1 and 2 give user rights 1, 2 and 4, administrator rights 0x30, 0x50 and 0x90, and
  // PIN pairs 0x201, 0x403 and 0x605. The largest right still fits the 8 bits kept as file_right.
  if (slot >= kApplicationSlots) return SAR_INVALIDPARAMERR;
  *user_right = 1u << slot;
  *admin_right = 0x10u + (0x20u << slot);
  *pin_refs = 0x202u * slot + 0x201u;
  return SAR_OK;
}

Registry<ApplicationEntry> &ApplicationRegistry() {
  // Allocated once and not deleted, so no static destructor takes the registry away from a thread
  // still running at exit.
  static auto *registry = new Registry<ApplicationEntry>;
  return *registry;
}

namespace {
uint32_t AppEntryInsert(DEVHANDLE device, uint32_t app_id, uint32_t pin_refs, uint8_t file_right,
                        const char *name, HAPPLICATION *out) {
  // Filled completely before Insert publishes it, so no other thread can find a half-written
  // record.
  auto entry = std::make_shared<ApplicationEntry>();
  bool found = DeviceRegistry().Visit(device, [&](const DeviceEntry &d) {
    entry->token_id = d.token_id;
    entry->device_name = d.name;
  });
  // An unregistered device drops the record and leaves *out untouched.
  if (!found) return SAR_INVALIDPARAMERR;
  entry->device_handle = device;
  // The array has 65 zeroed bytes and at most 64 are copied, so a full-length name stays
  // terminated.
  std::strncpy(entry->name, name ? name : "", kAppNameMax);
  entry->app_id = app_id;
  entry->pin_refs = pin_refs;
  entry->file_right = file_right;
  *out = ApplicationRegistry().Insert(std::move(entry));
  return SAR_OK;
}
}  // namespace

uint32_t AppEntryCreate(DEVHANDLE device, uint32_t app_id, uint32_t pin_refs, uint8_t file_right,
                        const char *name, HAPPLICATION *out) {
  try {
    return AppEntryInsert(device, app_id, pin_refs, file_right, name, out);
  } catch (const std::bad_alloc &) {
    return SAR_MEMORYERR;  // nothing registered; callers undo what they did on the token
  }
}

uint32_t AppEntryClose(HAPPLICATION app) { return ApplicationRegistry().Remove(app) ? SAR_OK : SAR_INVALIDPARAMERR; }

void AppEntryRemoveNamed(const char *name) {
  if (!name) return;
  ApplicationRegistry().RemoveIf([name](const ApplicationEntry &e) { return std::strcmp(e.name, name) == 0; });
}

namespace {
template <typename F>
uint32_t WithApp(HAPPLICATION app, F &&f) {
  // The callback runs only for a registered handle, which is why the accessors write nothing on
  // failure.
  return ApplicationRegistry().Visit(app, std::forward<F>(f)) ? SAR_OK : SAR_INVALIDPARAMERR;
}
}  // namespace

uint32_t AppEntryGetName(HAPPLICATION app, std::string *out) {
  return WithApp(app, [&](const ApplicationEntry &e) { *out = e.name; });
}
uint32_t AppEntryGetDeviceName(HAPPLICATION app, std::string *out) {
  return WithApp(app, [&](const ApplicationEntry &e) { *out = e.device_name; });
}
uint32_t AppEntryGetDevHandle(HAPPLICATION app, DEVHANDLE *out) {
  return WithApp(app, [&](const ApplicationEntry &e) { *out = e.device_handle; });
}
uint32_t AppEntryGetSelection(HAPPLICATION app, uint32_t *app_id, uint32_t *pin_refs) {
  return WithApp(app, [&](const ApplicationEntry &e) {
    *app_id = e.app_id;
    *pin_refs = e.pin_refs;
  });
}
uint32_t AppEntryGetFileRight(HAPPLICATION app, uint32_t *out) {
  return WithApp(app, [&](const ApplicationEntry &e) { *out = e.file_right; });
}

CrossProcessLock ApiLockApplication(HAPPLICATION app) {
  std::string device_name;
  // An empty lock is no error here; the lookup that follows it, in Resolve or AppEntryClose,
  // reports the bad handle.
  if (AppEntryGetDeviceName(app, &device_name) != SAR_OK) return CrossProcessLock();
  return ApiLockForDeviceName(device_name);
}

uint32_t SelectApplication(uint32_t token_id, uint32_t app_id, uint32_t pin_refs) {
  return Translate(TokenCall<&TokenApi::SetAppInfo>(token_id, app_id, pin_refs));
}

void AppFrame::Lock(HAPPLICATION app) {
  app_ = app;
  lock_ = ApiLockApplication(app);
}

uint32_t AppFrame::Resolve() {
  // Looked up again after Lock, since the application may have been closed while this thread
  // waited.
  return WithApp(app_, [&](const ApplicationEntry &e) {
    device_ = e.device_handle;
    token_id_ = e.token_id;
    app_id_ = e.app_id;
    pin_refs_ = e.pin_refs;
    file_right_ = e.file_right;
    name_ = e.name;
  });
}

uint32_t AppFrame::Select() const { return SelectApplication(token_id_, app_id_, pin_refs_); }

uint32_t AppFrame::Open(HAPPLICATION app) {
  Lock(app);
  uint32_t rv = Resolve();
  // A failed Resolve returns before any token call, as the ids Select would send are not filled
  // in.
  return rv != SAR_OK ? rv : Select();
}

}  // namespace skf
