// Containers: the container records of the application directory file,
// the ContainerEntry records behind HCONTAINER handles with their
// accessors, the frame through which container exports open their handle,
// and the key-slot fields that the certificate and key-pair code fill.
#pragma once

#include <skf.h>

#include <array>
#include <cstdint>
#include <string>

#include "frame/call_frame.h"
#include "store/app_directory.h"
#include "store/app_frame.h"
#include "store/directory_record.h"

namespace skf {

inline constexpr size_t kContainerNameMax = kContainerNameField;

inline uint32_t KeySlotFileId(uint32_t app_id, uint32_t index, KeySlot slot) {
  return app_id + 16 * index + static_cast<uint32_t>(slot);
}

// Two file ids of a container that no key slot names (c + 7, c + 8): a
// key-pair import is run into them first, so that the token refuses what
// it refuses before the container's own pair is touched. They hold files
// only during an import; one killed there leaves files that the next
// key-pair write or the container's deletion removes.
inline uint32_t TrialKeyFileId(uint32_t app_id, uint32_t index, bool private_key) {
  return app_id + 16 * index + (private_key ? 8u : 7u);
}

// One entry of the container directory listing: entry i belongs to
// container table entry i; the record is all zero when the table entry is
// empty or does not point at a valid container record.
struct ContainerListingEntry {
  uint8_t position = 0;
  DirectoryRecord record{};

  std::string name() const { return record.NameIf(kRecordContainer); }  // empty when not valid
  bool valid() const { return !name().empty(); }  // a container record with a usable name
};
using ContainerListing = std::array<ContainerListingEntry, kContainerTableEntries>;

// Reads the container table of the application directory file and the
// record of every used table entry. Expects the API lock and the
// application selection; count receives the table size (at most 12).
uint32_t ReadContainerDirectory(uint32_t token_id, uint32_t app_id, ContainerListing *listing, uint32_t *count);

// The first valid entry whose name equals name byte for byte, or null.
const ContainerListingEntry *FindContainerByName(const ContainerListing &listing, const std::string &name);

// Adds a container record (the user right of the application must be
// held); index receives the container's table position.
uint32_t AddContainerRecord(uint32_t token_id, uint32_t app_id, const std::string &name, uint32_t *index);

// Removes the container record of that name, deletes its key-slot files
// and closes this process's handles of that container name in
// applications of that name.
uint32_t DeleteContainerByName(uint32_t token_id, uint32_t app_id, const std::string &app_name,
                               const std::string &name);

// The container registry.
struct ContainerEntry {
  std::string app_name;   // at most 64 characters
  std::string name;       // at most 64 characters
  HAPPLICATION app = nullptr;
  uint8_t index = 0;
};

// Every accessor gives SAR_INVALIDPARAMERR, writing nothing, for a handle
// that is not registered.
uint32_t ContainerEntryCreate(const std::string &name, const std::string &app_name, HAPPLICATION app,
                              uint32_t index, HCONTAINER *out);
void ContainerEntryRemoveNamed(const std::string &app_name, const std::string &name);
uint32_t ContainerEntryClose(HCONTAINER container);
uint32_t ContainerEntryGetName(HCONTAINER container, std::string *out);
uint32_t ContainerEntryGetApplication(HCONTAINER container, HAPPLICATION *out);
uint32_t ContainerEntryGetIndex(HCONTAINER container, uint32_t *out);
// Drops every entry (tests).
void ContainerRegistryClear();

// The opening of an export on an HCONTAINER (see frame/call_frame.h): the
// frame of the container's application, and the container's name and index.
class ContainerFrame {
 public:
  // Finds the container's application and takes its device's API lock.
  // SAR_INVALIDPARAMERR, with no lock taken, when the container is not
  // registered.
  [[nodiscard]] uint32_t Lock(HCONTAINER container);
  // Reads the application's entry, then the container's name and index;
  // SAR_INVALIDPARAMERR when either is not registered.
  [[nodiscard]] uint32_t Resolve();
  [[nodiscard]] uint32_t Select() const { return app_.Select(); }
  [[nodiscard]] uint32_t Open(HCONTAINER container);

  // Reads the container directory and copies this container's record;
  // not_found is the answer when it is not listed.
  uint32_t ReadOwnRecord(uint32_t not_found, ContainerListingEntry *out) const;

  bool locked() const { return app_.locked(); }
  const AppFrame &app() const { return app_; }
  uint32_t token_id() const { return app_.token_id(); }
  uint32_t app_id() const { return app_.app_id(); }
  const std::string &name() const { return name_; }
  uint32_t index() const { return index_; }

 private:
  HCONTAINER container_ = nullptr;
  AppFrame app_;
  std::string name_;
  uint32_t index_ = 0;
};

// A container's record and its offset in the application directory file.
struct PlacedContainerRecord {
  uint16_t offset = 0;
  DirectoryRecord record;
};
// Selects the directory file and reads the record of table entry index:
// SAR_FAIL when the index is outside the table or its entry is empty.
uint32_t ReadContainerRecord(uint32_t token_id, uint32_t app_id, uint32_t index, PlacedContainerRecord *out);
// Selects the directory file and writes the record back in its place.
uint32_t WriteContainerRecord(uint32_t token_id, uint32_t app_id, const PlacedContainerRecord &placed);

// The key-slot update: writes the signature triple when sign is true, the
// encryption triple otherwise; an id of 0 leaves its field as it is, and a
// key type of 0 leaves the key type as it is.
uint32_t SetContainerKeySlots(uint32_t token_id, uint32_t app_id, uint32_t index, bool sign, uint16_t public_id,
                              uint16_t private_id, uint16_t cert_id, uint8_t key_type);
// Writes all three fields of the chosen triple, zeros included; the key
// type is not touched.
uint32_t WriteContainerKeySlots(uint32_t token_id, uint32_t app_id, uint32_t index, bool sign, uint16_t public_id,
                                uint16_t private_id, uint16_t cert_id);

}  // namespace skf
