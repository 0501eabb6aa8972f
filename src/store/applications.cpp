// SKF_CreateApplication, SKF_EnumApplication, SKF_DeleteApplication,
// SKF_OpenApplication and SKF_CloseApplication.
#include <skf.h>

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "device/device_frame.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"
#include "store/app_directory.h"
#include "store/app_frame.h"
#include "store/app_registry.h"
#include "store/containers.h"
#include "store/pin_proof.h"

namespace skf {
namespace {

// The token's application list: records of 67 bytes (id big-endian, name
// length, 64 name bytes) in a zeroed buffer of 512.
constexpr uint32_t kAppListBytes = 512;
constexpr size_t kAppRecordNameField = 64;
constexpr size_t kAppRecordBytes = 2 + 1 + kAppRecordNameField;

struct AppRecord {
  uint32_t app_id;
  std::string_view name;  // points into the AppList buffer
};

struct AppList {
  uint8_t buf[kAppListBytes] = {};
  std::vector<AppRecord> records;  // records with a name length above 64 are left out
};

// Lists the token's applications; returns the raw token status.
uint32_t FetchAppList(uint32_t token_id, AppList *list) {
  uint32_t len = kAppListBytes;
  uint32_t status = TokenCall<&TokenApi::EnumApp>(token_id, list->buf, &len);
  if (status != TK_OK) return status;
  // Records start at 0, 67, 134, ... while the start lies below the length
  // the token reports; a last record that length cuts short is read on
  // from the zeroed buffer.
  for (size_t at = 0; at < len && at + kAppRecordBytes <= kAppListBytes; at += kAppRecordBytes) {
    ByteReader r(list->buf + at, kAppRecordBytes);
    uint16_t id = 0;
    uint8_t name_len = 0;
    const uint8_t *name = nullptr;
    if (!r.U16Be(&id) || !r.U8(&name_len) || !r.Bytes(kAppRecordNameField, &name)) break;  // cannot fail: 67 bytes
    if (name_len > kAppNameMax) continue;
    list->records.push_back({id, std::string_view(reinterpret_cast<const char *>(name), name_len)});
  }
  return TK_OK;
}

const AppRecord *FindAppRecord(const AppList &list, std::string_view name) {
  for (const AppRecord &rec : list.records) {
    if (rec.name == name) return &rec;
  }
  return nullptr;
}

// The first slot whose id is not the one its position in the list would
// give: the first gap when the token lists applications in id order.
uint32_t ChooseSlot(const AppList &list) {
  uint32_t slot = 0;
  while (slot < list.records.size() && list.records[slot].app_id == AppIdOfSlot(slot)) ++slot;
  return slot;
}

// A name of 1..64 characters (read no further than 65).
bool NameLengthValid(const char *name) {
  size_t n = strnlen(name, kAppNameMax + 1);
  return n >= 1 && n <= kAppNameMax;
}

constexpr size_t kAppPinMax = 32;
bool PinLengthValid(const char *pin) {
  size_t n = strnlen(pin, kAppPinMax + 1);
  return n >= 1 && n <= kAppPinMax;
}

bool RetryCountValid(DWORD count) { return count >= 1 && count <= 15; }

bool CreateRightValid(DWORD rights) {
  return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT || rights == SECURE_USER_ACCOUNT ||
         rights == SECURE_ANYONE_ACCOUNT;
}

// dwCreateFileRights to the token right kept as the file-creation right.
uint8_t FileCreationRight(DWORD rights, uint32_t user_right, uint32_t admin_right) {
  if (rights == SECURE_USER_ACCOUNT) return static_cast<uint8_t>(user_right);
  if (rights == SECURE_ANYONE_ACCOUNT) return 0;
  return static_cast<uint8_t>(admin_right);
}

struct CreateRequest {
  DEVHANDLE dev;
  const char *name;
  const char *admin_pin;
  DWORD admin_retry;
  const char *user_pin;
  DWORD user_retry;
  DWORD rights;
  HAPPLICATION *out;
};

uint32_t CheckCreateRequest(const CreateRequest &q) {
  if (!q.dev || !q.name || !q.admin_pin || !q.user_pin || !q.out) return SAR_INVALIDPARAMERR;
  if (!RetryCountValid(q.admin_retry) || !RetryCountValid(q.user_retry)) return SAR_INVALIDPARAMERR;
  if (!NameLengthValid(q.name)) return SAR_APPLICATION_NAME_INVALID;
  if (!PinLengthValid(q.admin_pin) || !PinLengthValid(q.user_pin)) return SAR_PIN_LEN_RANGE;
  if (!CreateRightValid(q.rights)) return SAR_INVALIDPARAMERR;
  return SAR_OK;
}

// Lays out the new application's empty directory file and registers the
// caller's handle. Any token refusal here is SAR_FAIL.
uint32_t WriteNewDirectory(uint32_t token_id, const CreateRequest &q, uint32_t app_id, uint32_t pin_refs,
                           uint8_t file_right) {
  TokenFileCreationRecord record =
      FileCreationRecord(TK_FILE_KIND_DATA, app_id, static_cast<uint32_t>(kDirectoryFileSize), 0, 0, 0);
  if (TokenCall<&TokenApi::CreateFile>(token_id, &record) != TK_OK) return SAR_FAIL;
  const DirectoryFile zeros{};
  if (TokenCall<&TokenApi::WriteFile>(token_id, 0u, zeros.data(), static_cast<uint32_t>(zeros.size())) != TK_OK) {
    return SAR_FAIL;
  }
  DirectoryHeader header = BuildDirectoryHeader(q.name, pin_refs, file_right);
  if (TokenCall<&TokenApi::WriteFile>(token_id, 0u, header.data(), static_cast<uint32_t>(header.size())) != TK_OK) {
    return SAR_FAIL;
  }
  return AppEntryCreate(q.dev, app_id, pin_refs, file_right, q.name, q.out);
}

// True when the listed application is one whose creation stopped before
// its directory file was laid out: the file is missing, or holds zeros
// where the header's name length belongs. Such an application cannot be
// opened, and only its own creation can have left it so.
bool CreatedOnlyInPart(uint32_t token_id, const AppRecord &rec) {
  uint32_t user_right = 0, admin_right = 0, pin_refs = 0;
  if (AppSlotInfo(AppSlotOf(rec.app_id), &user_right, &admin_right, &pin_refs) != SAR_OK) return false;
  if (SelectApplication(token_id, rec.app_id, pin_refs) != SAR_OK) return false;
  DirectoryHeader header;
  uint32_t rv = SelectAndReadDirectoryHeader(token_id, rec.app_id, &header);
  if (rv == SAR_FILE_NOT_EXIST) return true;
  return rv == SAR_OK && header[kHeaderNameLength] == 0;
}

// Everything of SKF_CreateApplication that runs under the API lock.
// *created tells the caller that the token holds the application, so that
// a failure can delete it again.
uint32_t CreateApplicationLocked(const CreateRequest &q, DeviceFrame *device, bool *created) {
  uint32_t rv = CheckCreateRequest(q);
  if (rv != SAR_OK) return rv;
  if ((rv = device->Resolve()) != SAR_OK) return rv;
  const uint32_t token_id = device->token_id();
  AppList list;
  uint32_t status = FetchAppList(token_id, &list);
  if (status != TK_OK) return Translate(status);
  if (const AppRecord *rec = FindAppRecord(list, q.name)) {
    if (!CreatedOnlyInPart(token_id, *rec)) return SAR_APPLICATION_EXISTS;
    // A creation that ended part way (its process killed) left the name
    // without a usable directory: remove it and create the application anew.
    if ((status = TokenCall<&TokenApi::DelApp>(token_id, q.name)) != TK_OK) return Translate(status);
    list = AppList{};
    if ((status = FetchAppList(token_id, &list)) != TK_OK) return Translate(status);
  }
  uint32_t slot = ChooseSlot(list);
  if (slot >= kApplicationSlots) return SAR_NO_ROOM;
  uint32_t app_id = AppIdOfSlot(slot);
  uint32_t user_right = 0, admin_right = 0, pin_refs = 0;
  if ((rv = AppSlotInfo(static_cast<uint8_t>(slot), &user_right, &admin_right, &pin_refs)) != SAR_OK) return rv;
  uint8_t file_right = FileCreationRight(q.rights, user_right, admin_right);
  if ((rv = SelectApplication(token_id, app_id, pin_refs)) != SAR_OK) return rv;
  status = TokenCall<&TokenApi::CreateApp>(token_id, q.name, q.admin_pin, q.admin_retry, q.user_pin, q.user_retry,
                                           uint32_t{file_right}, admin_right, user_right);
  if (status != TK_OK) return Translate(status);
  *created = true;

  // The directory file may need a verified PIN to be created; which one
  // follows from who may create files in the application.
  bool as_admin = q.rights == SECURE_ADM_ACCOUNT || q.rights == SECURE_NEVER_ACCOUNT;
  ULONG retry = 0;
  if (VerifyPinProof(token_id, as_admin ? ADMIN_TYPE : USER_TYPE, as_admin ? q.admin_pin : q.user_pin, &retry) !=
      SAR_OK) {
    return SAR_FAIL;
  }
  rv = WriteNewDirectory(token_id, q, app_id, pin_refs, file_right);
  TokenCall<&TokenApi::Logout>(token_id);  // the PIN verified above must not stay in force
  return rv;
}

uint32_t DeleteApplication(DEVHANDLE dev, const char *name) {
  if (!name || !NameLengthValid(name)) return SAR_INVALIDPARAMERR;
  DeviceFrame f;
  uint32_t rv = f.Open(dev);
  if (rv != SAR_OK) return rv;
  const uint32_t token_id = f.token_id();
  rv = Translate(TokenCall<&TokenApi::DelApp>(token_id, name));
  if (rv == SAR_FILE_NOT_EXIST) return SAR_APPLICATION_NOT_EXISTS;
  if (rv != SAR_OK) return rv;
  AppEntryRemoveNamed(name);
  return SAR_OK;
}

// The application list as a multi-string: each name and a NUL, then a NUL.
std::string AppNameList(const AppList &list) {
  std::string names;
  for (const AppRecord &rec : list.records) {
    names.append(rec.name);
    names.push_back('\0');
  }
  names.push_back('\0');
  return names;
}

uint32_t EnumApplications(DEVHANDLE dev, char *out, ULONG *size) {
  DeviceFrame f;
  uint32_t rv = f.Open(dev);
  if (rv != SAR_OK) return rv;
  const uint32_t token_id = f.token_id();
  AppList list;
  // A token that cannot list its applications is reported as having none.
  std::string names = FetchAppList(token_id, &list) == TK_OK ? AppNameList(list) : std::string(1, '\0');
  return AnswerWithSize(names.data(), static_cast<ULONG>(names.size()), out, size);
}

uint32_t OpenApplication(DEVHANDLE dev, const char *name, HAPPLICATION *out) {
  DeviceFrame f;
  uint32_t rv = f.Open(dev);
  if (rv != SAR_OK) return rv;
  const uint32_t token_id = f.token_id();
  AppList list;
  uint32_t status = FetchAppList(token_id, &list);
  if (status != TK_OK) return Translate(status);
  const AppRecord *rec = FindAppRecord(list, name);
  if (!rec) return SAR_APPLICATION_NOT_EXISTS;
  uint32_t user_right = 0, admin_right = 0, pin_refs = 0;
  if ((rv = AppSlotInfo(AppSlotOf(rec->app_id), &user_right, &admin_right, &pin_refs)) != SAR_OK) return rv;
  if ((rv = SelectApplication(token_id, rec->app_id, pin_refs)) != SAR_OK) return rv;
  DirectoryHeader header;
  if ((rv = SelectAndReadDirectoryHeader(token_id, rec->app_id, &header)) != SAR_OK) return rv;
  // The container directory must be readable; its contents are not kept.
  ContainerListing listing;
  uint32_t containers = 0;
  if ((rv = ReadContainerDirectory(token_id, rec->app_id, &listing, &containers)) != SAR_OK) return rv;
  return AppEntryCreate(dev, rec->app_id, pin_refs, header[kHeaderFileRight], name, out);
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                   LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION *phApplication) {
  return ExportCall([&]() -> ULONG {
    CreateRequest q{hDev,      szAppName,           szAdminPin,         dwAdminPinRetryCount,
                    szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication};
    bool created = false;
    uint32_t rv;
    try {
      DeviceFrame f;
      f.Lock(hDev);
      rv = CreateApplicationLocked(q, &f, &created);
    } catch (const std::bad_alloc &) {
      rv = SAR_MEMORYERR;
    }
    // Undo: an application the token created must not outlive a failed
    // creation. The first error is the one reported.
    if (rv != SAR_OK && created) DeleteApplication(hDev, szAppName);
    return rv;
  });
}

ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
  return ExportCall([&]() -> ULONG {
    if (!pulSize) return SAR_INVALIDPARAMERR;
    return EnumApplications(hDev, szAppName, pulSize);
  });
}

ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return ExportCall([&]() -> ULONG { return DeleteApplication(hDev, szAppName); });
}

ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
  return ExportCall([&]() -> ULONG {
    if (!hDev || !szAppName || !phApplication || !NameLengthValid(szAppName)) return SAR_INVALIDPARAMERR;
    return OpenApplication(hDev, szAppName, phApplication);
  });
}

ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
  return ExportCall([&]() -> ULONG {
    if (!hApplication) return SAR_INVALIDPARAMERR;
    AppFrame f;
    f.Lock(hApplication);
    return AppEntryClose(hApplication);
  });
}

}  // extern "C"
