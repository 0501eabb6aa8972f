// A small in-memory token file store behind the scripted fake token:
// numbered token files with their creation records, a current file, the
// token's security state and its capacity. The file, container and
// certificate tests and the store_records fuzz harness share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "support/fake_token.h"

namespace skf::test {

struct StoredFile {
  std::vector<uint8_t> bytes;
  TokenFileCreationRecord creation{};
};

struct MemoryStore {
  std::map<uint32_t, StoredFile> files;
  uint32_t current = 0;
  uint32_t rights_held = 0;
  uint32_t capacity = 256 * 1024;  // bytes of all token files together

  // Points the fake's file, certificate, free-space and security-state
  // entry points at this store.
  void Install(FakeToken &fake) {
    fake.SelectFile = [this](uint32_t, uint32_t, uint32_t id) {
      if (!files.count(id)) return TK_FILE_NOT_FOUND;
      current = id;
      return TK_OK;
    };
    fake.ReadFile = [this](uint32_t, uint32_t offset, uint8_t *buf, uint32_t len, uint32_t *read) {
      if (!files.count(current)) return TK_FILE_NOT_FOUND;
      auto &b = files.at(current).bytes;
      *read = offset >= b.size() ? 0 : std::min<uint32_t>(len, static_cast<uint32_t>(b.size() - offset));
      if (*read) std::memcpy(buf, b.data() + offset, *read);
      return TK_OK;
    };
    fake.WriteFile = [this](uint32_t, uint32_t offset, const uint8_t *data, uint32_t len) {
      if (!files.count(current)) return TK_FILE_NOT_FOUND;
      StoredFile &f = files.at(current);
      if (!Holds(f.creation.write_right)) return TK_RIGHT_NOT_HELD;
      if (uint64_t{offset} + len > f.bytes.size()) return TK_NO_ROOM;
      if (len) std::memcpy(f.bytes.data() + offset, data, len);
      return TK_OK;
    };
    fake.CreateFile = [this](uint32_t, const TokenFileCreationRecord *r) {
      if (r->size == 0) return TK_INVALID_PARAM;
      if (files.count(r->file_id)) return TK_FILE_EXISTS;
      if (uint64_t{UsedBytes()} + r->size > capacity) return TK_NO_ROOM;
      files[r->file_id] = StoredFile{std::vector<uint8_t>(r->size), *r};
      current = r->file_id;
      return TK_OK;
    };
    fake.DeleteFile = [this](uint32_t, uint32_t id) {
      if (!files.count(id)) return TK_FILE_NOT_FOUND;
      if (!Holds(files[id].creation.third_right)) return TK_RIGHT_NOT_HELD;
      files.erase(id);
      return TK_OK;
    };
    fake.GetSCFreeSize = [this](uint32_t, uint32_t *size) {
      *size = UsedBytes() < capacity ? capacity - UsedBytes() : 0;
      return TK_OK;
    };
    fake.GetCurRight = [this](uint32_t, uint32_t *state) {
      *state = rights_held;
      return TK_OK;
    };
    fake.ReadCert = [this](uint32_t, uint32_t id, uint8_t *buf, uint32_t *len) {
      if (!files.count(id)) return TK_FILE_NOT_FOUND;
      auto &b = files[id].bytes;
      uint32_t room = *len;
      *len = static_cast<uint32_t>(b.size());
      if (buf == nullptr) return TK_OK;
      if (room < b.size()) return TK_BUFFER_TOO_SMALL;
      if (!b.empty()) std::memcpy(buf, b.data(), b.size());
      return TK_OK;
    };
  }

  // Empties the store, as constructed.
  void ClearStore() {
    files.clear();
    current = 0;
    rights_held = 0;
    capacity = 256 * 1024;
  }

  uint32_t UsedBytes() const {
    uint32_t used = 0;
    for (const auto &[id, f] : files) used += static_cast<uint32_t>(f.bytes.size());
    return used;
  }
  bool Holds(uint32_t right) const { return (rights_held & right) == right; }

  // A file as a token holds it, created with these rights.
  void AddFile(uint32_t id, std::vector<uint8_t> bytes, uint32_t write_right = 0, uint32_t third_right = 0) {
    TokenFileCreationRecord r{};
    r.file_id = id;
    r.size = static_cast<uint32_t>(bytes.size());
    r.write_right = write_right;
    r.third_right = third_right;
    files[id] = StoredFile{std::move(bytes), r};
  }
};

}  // namespace skf::test
