// SKF_CreateContainer, SKF_DeleteContainer, SKF_OpenContainer,
// SKF_CloseContainer, SKF_EnumContainer and SKF_GetContainerType; the
// container records of the application directory file and the container
// registry.
#include "store/containers.h"

#include <skf.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "frame/bytes.h"
#include "frame/registry.h"
#include "store/app_registry.h"
#include "store/files.h"

namespace skf {
namespace {

// The registry is allocated on first use and never deleted, so calls that arrive while the process
// is shutting down still find it alive.
Registry<ContainerEntry> &ContainerRegistry() {
  static auto *registry = new Registry<ContainerEntry>;
  return *registry;
}

// Runs f on the entry behind the handle. When Visit reports failure the result is
// SAR_INVALIDPARAMERR, so the accessors built on this need no check of their own.
template <typename F>
uint32_t WithContainer(HCONTAINER container, F &&f) {
  return ContainerRegistry().Visit(container, std::forward<F>(f)) ? SAR_OK : SAR_INVALIDPARAMERR;
}

// Table entries are 16-bit little-endian values, entry i lying 2 * i bytes into the table: entry 3
// starts 6 bytes in. The value is the byte offset of a record in the directory file, and 0 marks a
// free entry.
uint16_t TableEntry(const DirectoryHeader &header, size_t i) {
  uint16_t v = 0;
  LoadU16Le(header.data(), header.size(), kHeaderContainerTable + 2 * i, &v);
  return v;
}
void SetTableEntry(DirectoryHeader *header, size_t i, uint16_t offset) {
  StoreU16Le(header->data(), header->size(), kHeaderContainerTable + 2 * i, offset);
}

// Selects the directory file and reads its header; a short read is SAR_FAIL.
uint32_t ReadHeaderExactly(uint32_t token_id, uint32_t app_id, DirectoryHeader *header) {
  header->fill(0);
  // The selection outlasts this function, and callers depend on it: ReadRecord, WriteRecord and
  // WriteHeader name no file and act on the one currently selected.
  uint32_t rv = SelectTokenFile(token_id, app_id);
  if (rv != SAR_OK) return rv;
  return ReadTokenFileExactly(token_id, 0, header->data(), kDirectoryHeaderSize);
}

// A table entry that points at a directory slot holding no container record.
bool IsStaleEntry(const DirectoryFile &file, uint16_t offset) {
  // An offset that DirectorySlotOf does not accept is not called stale, and k is used only after
  // it has been accepted. Such an entry therefore stays in the table and counts as taken.
  size_t k = 0;
  return DirectorySlotOf(offset, &k) && DirectoryRecord::OfSlot(file, k).type != kRecordContainer;
}

uint32_t WriteHeader(uint32_t token_id, const DirectoryHeader &header) {
  return WriteTokenFile(token_id, 0, header.data(), kDirectoryHeaderSize);
}

uint32_t ReadRecord(uint32_t token_id, uint16_t offset, DirectoryRecord *record) {
  RecordBytes bytes{};
  // On a failed read *record keeps its former value, so callers must look at the status before
  // using it.
  uint32_t rv = ReadTokenFileExactly(token_id, offset, bytes.data(), kDirectorySlotSize);
  if (rv == SAR_OK) *record = DirectoryRecord::Parse(bytes);
  return rv;
}

uint32_t WriteRecord(uint32_t token_id, uint16_t offset, const DirectoryRecord &record) {
  RecordBytes bytes = record.Serialize();
  return WriteTokenFile(token_id, offset, bytes.data(), kDirectorySlotSize);
}

// The opening of SKF_CreateContainer, SKF_OpenContainer and
// SKF_EnumContainer: the application frame, then the container listing.
uint32_t OpenContainers(HAPPLICATION h, AppFrame *app, ContainerListing *listing, uint32_t *count) {
  uint32_t rv = app->Open(h);
  return rv != SAR_OK ? rv : ReadContainerDirectory(app->token_id(), app->app_id(), listing, count);
}

// SKF_CreateContainer and SKF_OpenContainer: their arguments, then the
// container listing of the opened application.
uint32_t OpenForNamedContainer(HAPPLICATION h, const char *name, const HCONTAINER *out, AppFrame *app,
                               ContainerListing *listing) {
  // Arguments are checked before the application is opened, so a bad call takes no lock and
  // reaches no token.
  if (h == nullptr || out == nullptr || !ValidName(name, kContainerNameMax)) return SAR_INVALIDPARAMERR;
  uint32_t count = 0;
  return OpenContainers(h, app, listing, &count);
}

}  // namespace

// The listing is indexed by table position, not packed: free entries and invalid records leave a
// blank at their place. *count is the number of positions to look at, not of containers. With a
// header count of 3 and entry 1 free, *count is 3 and the containers sit at 0 and 2. The directory
// file stays selected afterwards.
uint32_t ReadContainerDirectory(uint32_t token_id, uint32_t app_id, ContainerListing *listing, uint32_t *count) {
  listing->fill(ContainerListingEntry{});
  DirectoryHeader header;
  uint32_t rv = ReadHeaderExactly(token_id, app_id, &header);
  if (rv != SAR_OK) return rv;
  // The count is a byte read from the token, so it is capped at the table size to keep the loop
  // inside both the table and the listing.
  size_t n = std::min<size_t>(header[kHeaderContainerCount], kContainerTableEntries);
  for (size_t i = 0; i < n; ++i) {
    uint16_t offset = TableEntry(header, i);
    if (offset == 0) continue;
    ContainerListingEntry entry;
    rv = ReadRecord(token_id, offset, &entry.record);
    if (rv != SAR_OK) return rv;
    if (!entry.valid()) continue;
    // The position travels on from here: it becomes the index kept behind a container handle, from
    // which key file ids are derived.
    entry.position = static_cast<uint8_t>(i);
    (*listing)[i] = entry;
  }
  *count = static_cast<uint32_t>(n);
  return SAR_OK;
}

// The result points into the listing and lives only as long as it does. An empty name finds
// nothing, because it could otherwise match the blank entry of an unused position.
const ContainerListingEntry *FindContainerByName(const ContainerListing &listing, const std::string &name) {
  for (const ContainerListingEntry &e : listing) {
    if (!name.empty() && e.name() == name) return &e;
  }
  return nullptr;
}

// Needs the user right in force on the token. It takes the first free table entry and a free
// directory slot, then writes the header followed by the record. *index receives the table
// position, and only on success.
uint32_t AddContainerRecord(uint32_t token_id, uint32_t app_id, const std::string &name, uint32_t *index) {
  uint32_t user_right, admin_right, pin_refs;
  uint32_t rv = AppSlotInfo(AppSlotOf(app_id), &user_right, &admin_right, &pin_refs);
  if (rv != SAR_OK) return rv;
  uint32_t state = 0;
  rv = Translate(TokenCall<&TokenApi::GetCurRight>(token_id, &state));
  if (rv != SAR_OK) return rv;
  // All bits of the user right must be present in the state; holding some of them is not enough.
  if ((state & user_right) != user_right) return SAR_USER_NOT_LOGGED_IN;

  rv = SelectTokenFile(token_id, app_id);
  if (rv != SAR_OK) return rv;
  DirectoryFile file;
  rv = ReadDirectoryFile(token_id, &file);
  if (rv != SAR_OK) return rv;
  DirectoryHeader header;
  // The header is taken from the same read as the slots, so table entries and the records they
  // point at are compared as of one moment.
  std::copy_n(file.begin(), header.size(), header.begin());
  // An entry left pointing at a slot without a container record (by a
  // process killed between the header and the record) names nothing: it
  // counts as free and is cleared with this header write.
  for (size_t e = 0; e < kContainerTableEntries; ++e) {
    if (IsStaleEntry(file, TableEntry(header, e))) SetTableEntry(&header, e, 0);
  }
  // Running after the stale entries were zeroed, this search can reuse them. A table of 64, 0, 192
  // gives i = 1.
  size_t i = 0;
  while (i < kContainerTableEntries && TableEntry(header, i) != 0) ++i;
  // Up to here the stale entries were cleared only in memory, so a full table or a lack of free
  // slots leaves the token unchanged.
  if (i == kContainerTableEntries) return SAR_NO_ROOM;
  uint16_t offset = 0;
  rv = FindFreeSlotIn(file, kRecordContainer, &offset);
  if (rv != SAR_OK) return rv;

  SetTableEntry(&header, i, offset);
  // The header goes before the record on purpose. A process killed in between leaves an entry
  // pointing at an empty slot, which IsStaleEntry recognises later; the reverse order would leave
  // a record occupying a slot that no table entry names.
  rv = WriteHeader(token_id, header);
  if (rv != SAR_OK) return rv;  // nothing written, nothing to undo
  rv = WriteRecord(token_id, offset, DirectoryRecord::Named(kRecordContainer, name));
  if (rv != SAR_OK) {
    // The slot is cleared as well, since the failed write may have stored part of the record. The
    // results of the undo are ignored so that the caller gets the first error.
    ClearDirectorySlot(token_id, offset);
    SetTableEntry(&header, i, 0);
    WriteHeader(token_id, header);
    return rv;
  }
  *index = static_cast<uint32_t>(i);
  return SAR_OK;
}

// Searches the token's own table rather than a listing, and goes through the whole table whatever
// the header count says. A record that cannot be read ends the search with its error, even if a
// later entry would have matched.
uint32_t DeleteContainerByName(uint32_t token_id, uint32_t app_id, const std::string &app_name,
                               const std::string &name) {
  DirectoryHeader header;
  uint32_t rv = ReadHeaderExactly(token_id, app_id, &header);
  if (rv != SAR_OK) return rv;
  ContainerListingEntry found;
  size_t i = 0;
  for (; i < kContainerTableEntries; ++i) {
    uint16_t offset = TableEntry(header, i);
    if (offset == 0) continue;
    rv = ReadRecord(token_id, offset, &found.record);
    if (rv != SAR_OK) return rv;
    // After the break, i and found describe the matching container; the file deletions and the
    // clearing below depend on both.
    if (found.record.type == kRecordContainer && found.record.RawName() == name) break;
  }
  if (i == kContainerTableEntries) return SAR_FILE_NOT_EXIST;

  // The key files go first, while the record still names them: a process
  // killed on the way leaves the container listed (and deletable again),
  // never a key file that nothing names. The token's rights decide; a
  // refusal leaves the file to the next container of this index.
  for (uint16_t id : found.record.key_ids) {
    if (id != 0) TokenCall<&TokenApi::DeleteFile>(token_id, uint32_t{id});
  }
  // The ids of these files are computed from the application and the table position, not stored in
  // the record, so both are tried whether or not they exist.
  for (bool private_key : {false, true}) {
    TokenCall<&TokenApi::DeleteFile>(token_id, TrialKeyFileId(app_id, i, private_key));
  }
  // Then the record and last the table entry: killed in between, the entry
  // points at a free slot, which readers skip and the next creation clears.
  rv = SelectTokenFile(token_id, app_id);
  // Clearing the slot and writing the header act on the selected file, which is why the directory
  // file is selected again after the key file deletions.
  if (rv == SAR_OK) rv = ClearDirectorySlot(token_id, TableEntry(header, i));
  if (rv != SAR_OK) return rv;
  SetTableEntry(&header, i, 0);
  rv = WriteHeader(token_id, header);
  if (rv != SAR_OK) return rv;
  // Handles are dropped only once the token has been changed, so a deletion that fails earlier
  // leaves the open handles registered.
  ContainerEntryRemoveNamed(app_name, name);
  return SAR_OK;
}

// Each call registers an entry of its own, so opening one container twice creates two entries.
// *out is written only on success.
uint32_t ContainerEntryCreate(const std::string &name, const std::string &app_name, HAPPLICATION app,
                              uint32_t index, HCONTAINER *out) {
  if (!ApplicationRegistry().Find(app)) return SAR_INVALIDPARAMERR;
  auto entry = std::make_shared<ContainerEntry>();
  // Names are cut to their maximum length: an application name of 70 characters would be kept as
  // its first 64.
  entry->app_name = app_name.substr(0, kAppNameMax);
  entry->name = name.substr(0, kContainerNameMax);
  // The application is kept as a handle, not a pointer. ContainerFrame looks it up anew on each
  // use, so a container whose application has been closed is refused.
  entry->app = app;
  entry->index = static_cast<uint8_t>(index);
  *out = ContainerRegistry().Insert(std::move(entry));
  return SAR_OK;
}

void ContainerEntryRemoveNamed(const std::string &app_name, const std::string &name) {
  if (app_name.empty() || name.empty()) return;
  ContainerRegistry().RemoveIf(
      [&](const ContainerEntry &e) { return e.app_name == app_name && e.name == name; });
}

// Closing only forgets the handle; the container on the token is not touched.
uint32_t ContainerEntryClose(HCONTAINER container) {
  return ContainerRegistry().Remove(container) ? SAR_OK : SAR_INVALIDPARAMERR;
}
uint32_t ContainerEntryGetName(HCONTAINER container, std::string *out) {
  return WithContainer(container, [&](const ContainerEntry &e) { *out = e.name; });
}
uint32_t ContainerEntryGetApplication(HCONTAINER container, HAPPLICATION *out) {
  return WithContainer(container, [&](const ContainerEntry &e) { *out = e.app; });
}
uint32_t ContainerEntryGetIndex(HCONTAINER container, uint32_t *out) {
  return WithContainer(container, [&](const ContainerEntry &e) { *out = e.index; });
}
void ContainerRegistryClear() { ContainerRegistry().Clear(); }

// Goes from container to application to that application's device lock. An unregistered container
// returns before any lock is taken. The handle is remembered for Resolve.
uint32_t ContainerFrame::Lock(HCONTAINER container) {
  container_ = container;
  HAPPLICATION app = nullptr;
  uint32_t rv = ContainerEntryGetApplication(container, &app);
  if (rv != SAR_OK) return rv;
  app_.Lock(app);
  return SAR_OK;
}

// The entry is looked up a second time, now after Lock: another thread may have closed the
// container while this one waited, and then the call ends in SAR_INVALIDPARAMERR.
uint32_t ContainerFrame::Resolve() {
  uint32_t rv = app_.Resolve();
  if (rv != SAR_OK) return rv;
  return WithContainer(container_, [&](const ContainerEntry &e) {
    name_ = e.name;
    index_ = e.index;
  });
}

// The order is fixed: Resolve needs the handle that Lock stored, and Select needs the identifiers
// that Resolve loaded.
uint32_t ContainerFrame::Open(HCONTAINER container) {
  uint32_t rv = Lock(container);
  if (rv == SAR_OK) rv = Resolve();
  return rv != SAR_OK ? rv : Select();
}

// Finds the record by name, not by the index in the handle, so out->position is where the
// container stands on the token now. The caller chooses the status for a missing container; token
// errors pass through unchanged.
uint32_t ContainerFrame::ReadOwnRecord(uint32_t not_found, ContainerListingEntry *out) const {
  ContainerListing listing;
  uint32_t count = 0;
  uint32_t status = ReadContainerDirectory(token_id(), app_id(), &listing, &count);
  if (status != SAR_OK) return status;
  const ContainerListingEntry *entry = FindContainerByName(listing, name_);
  if (!entry) return not_found;
  *out = *entry;
  return SAR_OK;
}

uint32_t ReadContainerRecord(uint32_t token_id, uint32_t app_id, uint32_t index, PlacedContainerRecord *out) {
  DirectoryHeader header;
  uint32_t rv = ReadHeaderExactly(token_id, app_id, &header);
  if (rv != SAR_OK) return rv;
  // Both limits are needed, because the count comes from the token and may exceed the table. Index
  // 5 with a count of 3 fails here.
  if (index >= header[kHeaderContainerCount] || index >= kContainerTableEntries) return SAR_FAIL;
  out->offset = TableEntry(header, index);
  if (out->offset == 0) return SAR_FAIL;
  return ReadRecord(token_id, out->offset, &out->record);
}

// The directory file is selected again because callers may have worked on other files since the
// record was read, as a certificate import does. The offset must still be the one
// ReadContainerRecord gave.
uint32_t WriteContainerRecord(uint32_t token_id, uint32_t app_id, const PlacedContainerRecord &placed) {
  uint32_t rv = SelectTokenFile(token_id, app_id);
  if (rv != SAR_OK) return rv;
  return WriteRecord(token_id, placed.offset, placed.record);
}

namespace {

// Reads the record of table entry index, changes it and writes it back.
uint32_t UpdateContainerRecord(uint32_t token_id, uint32_t app_id, uint32_t index,
                               const std::function<void(DirectoryRecord *)> &change) {
  PlacedContainerRecord placed;
  uint32_t rv = ReadContainerRecord(token_id, app_id, index, &placed);
  if (rv != SAR_OK) return rv;
  change(&placed.record);
  // No new selection is needed: ReadContainerRecord left the directory file selected. This holds
  // only while change works on the record in memory and makes no token calls.
  return WriteRecord(token_id, placed.offset, placed.record);
}

// Writes the three ids of a triple into a record; with keep_unset an id of
// 0 leaves its field as it is.
void PutTriple(DirectoryRecord *r, bool sign, const uint16_t (&ids)[3], bool keep_unset) {
  // sign is used as the row number: false is row 0, encryption, and true is row 1, signature. The
  // columns follow the order of ids: public, private, certificate.
  const KeySlot slots[2][3] = {{KeySlot::kEncPublic, KeySlot::kEncPrivate, KeySlot::kEncCert},
                               {KeySlot::kSignPublic, KeySlot::kSignPrivate, KeySlot::kSignCert}};
  for (size_t k = 0; k < 3; ++k) {
    // With ids of 5, 0 and 7, keep_unset leaves the private field as it was; without it that field
    // becomes 0, which empties the slot.
    if (ids[k] != 0 || !keep_unset) r->SetKeyId(slots[sign][k], ids[k]);
  }
}

}  // namespace

// Adds to a record: an id of 0 or kKeyTypeNone means no change, so a caller can set one field
// without knowing the others.
uint32_t SetContainerKeySlots(uint32_t token_id, uint32_t app_id, uint32_t index, bool sign, uint16_t public_id,
                              uint16_t private_id, uint16_t cert_id, uint8_t key_type) {
  return UpdateContainerRecord(token_id, app_id, index, [&](DirectoryRecord *r) {
    PutTriple(r, sign, {public_id, private_id, cert_id}, true);
    if (key_type != kKeyTypeNone) r->key_type = key_type;
  });
}

// Replaces all three ids, zeros included, which is how SKF_DeleteKeyPairOrCert empties slots. The
// key type is left as recorded.
uint32_t WriteContainerKeySlots(uint32_t token_id, uint32_t app_id, uint32_t index, bool sign, uint16_t public_id,
                                uint16_t private_id, uint16_t cert_id) {
  return UpdateContainerRecord(token_id, app_id, index,
                               [&](DirectoryRecord *r) { PutTriple(r, sign, {public_id, private_id, cert_id}, false); });
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  return ExportCall([&]() -> ULONG {
    AppFrame f;
    ContainerListing listing;
    uint32_t rv = OpenForNamedContainer(hApplication, szContainerName, phContainer, &f, &listing);
    if (rv != SAR_OK) return rv;
    // AddContainerRecord does not look for duplicates, so this check is what keeps names unique
    // within an application.
    if (FindContainerByName(listing, szContainerName)) return SAR_FILE_ALREADY_EXIST;
    uint32_t index = 0;
    rv = AddContainerRecord(f.token_id(), f.app_id(), szContainerName, &index);
    if (rv != SAR_OK) return rv;
    HCONTAINER container = nullptr;
    rv = ContainerEntryCreate(szContainerName, f.name(), hApplication, index, &container);
    if (rv != SAR_OK) {
      // Without a handle the caller would see a failure while the container stayed on the token,
      // so the new record is removed again and the first error returned.
      DeleteContainerByName(f.token_id(), f.app_id(), f.name(), szContainerName);
      return rv;
    }
    *phContainer = container;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return ExportCall([&]() -> ULONG {
    if (hApplication == nullptr || !ValidName(szContainerName, kContainerNameMax)) return SAR_INVALIDPARAMERR;
    AppFrame f;
    if (uint32_t rv = f.Open(hApplication); rv != SAR_OK) return rv;
    // The application name goes along so that open handles to this container can be found in the
    // registry and dropped.
    return DeleteContainerByName(f.token_id(), f.app_id(), f.name(), szContainerName);
  });
}

ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  return ExportCall([&]() -> ULONG {
    AppFrame f;
    ContainerListing listing;
    uint32_t rv = OpenForNamedContainer(hApplication, szContainerName, phContainer, &f, &listing);
    if (rv != SAR_OK) return rv;
    const ContainerListingEntry *entry = FindContainerByName(listing, szContainerName);
    if (!entry) return SAR_FILE_NOT_EXIST;
    return ContainerEntryCreate(szContainerName, f.name(), hApplication, entry->position, phContainer);
  });
}

ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
  return ExportCall([&]() -> ULONG { return ContainerEntryClose(hContainer); });
}

ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
  return ExportCall([&]() -> ULONG {
    if (hApplication == nullptr || pulSize == nullptr) return SAR_INVALIDPARAMERR;
    AppFrame f;
    ContainerListing listing;
    uint32_t count = 0;
    if (uint32_t rv = OpenContainers(hApplication, &f, &listing, &count); rv != SAR_OK) return rv;
    std::string list;
    // Blank positions inside the count have empty names and are skipped; an empty string here
    // would look like the end of the list.
    for (uint32_t i = 0; i < count; ++i) {
      std::string name = listing[i].name();
      if (!name.empty()) list.append(name).push_back('\0');
    }
    // Containers A and BC give A, NUL, B, C, NUL, NUL, a size of 6. With no containers the list is
    // one NUL, size 1.
    list.push_back('\0');
    return AnswerWithSize(list.data(), static_cast<ULONG>(list.size()), szContainerName, pulSize);
  });
}

ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType) {
  return ExportCall([&]() -> ULONG {
    if (hContainer == nullptr || pulContainerType == nullptr) return SAR_INVALIDPARAMERR;
    ContainerFrame f;
    if (uint32_t rv = f.Open(hContainer); rv != SAR_OK) return rv;
    ContainerListingEntry entry;
    // A handle can outlast its container on the token; the missing record is then reported like an
    // invalid handle.
    uint32_t rv = f.ReadOwnRecord(SAR_INVALIDPARAMERR, &entry);
    if (rv != SAR_OK) return rv;
    switch (entry.record.key_type) {
      case kKeyTypeSm2: *pulContainerType = 2; break;
      case kKeyTypeRsa1024:
      case kKeyTypeRsa2048: *pulContainerType = 1; break;
      // A container whose record names none of these key types, such as one just created without
      // keys, is reported as 0 with SAR_OK, not as an error.
      default: *pulContainerType = 0; break;
    }
    return SAR_OK;
  });
}

}  // extern "C"
