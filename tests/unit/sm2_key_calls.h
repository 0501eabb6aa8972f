// The SM2 key calls of the scripted fake token over the in-memory file
// store of store_fixture.h: key pairs are made-up bytes written into the
// key files (X || Y into the public-key file, d || X || Y into the
// private-key file), so that tests can tell a whole key file from one that
// was only created.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "unit/store_fixture.h"

namespace skf::test {

struct FakeSm2Keys {
  std::array<uint8_t, 32> x{}, y{}, d{};
  uint32_t x_len = 32, y_len = 32;
  std::vector<uint8_t> signature = std::vector<uint8_t>(64, 0x5C);  // what SM2Sign answers
  std::vector<uint8_t> plain{1, 2, 3};                               // what SM2Decrypt answers
  uint32_t key_index = 7;

  FakeSm2Keys() {
    for (size_t i = 0; i < 32; ++i) {
      x[i] = static_cast<uint8_t>(0x10 + i);
      y[i] = static_cast<uint8_t>(0x40 + i);
      d[i] = static_cast<uint8_t>(0x70 + i);
    }
  }

  static void Put(std::map<uint32_t, StoredFile> &files, uint32_t id, size_t at, const uint8_t *p, size_t n) {
    std::memcpy(files.at(id).bytes.data() + at, p, n);
  }
  void StorePair(std::map<uint32_t, StoredFile> &files, uint32_t pub, uint32_t pri) const {
    Put(files, pub, 0, x.data(), 32);
    Put(files, pub, 32, y.data(), 32);
    Put(files, pri, 0, d.data(), 32);
    Put(files, pri, 32, x.data(), 32);
    Put(files, pri, 64, y.data(), 32);
  }
  // Whether the file holds a key: its first value (X or d) was written.
  static bool Whole(const std::map<uint32_t, StoredFile> &files, uint32_t id) {
    auto it = files.find(id);
    if (it == files.end() || it->second.bytes.size() < 96) return false;
    const std::vector<uint8_t> &b = it->second.bytes;
    return std::any_of(b.begin(), b.begin() + 32, [](uint8_t v) { return v != 0; });
  }

  // Installs the handlers on the fake; files and current are the store's.
  void Install(FakeToken &fake, std::map<uint32_t, StoredFile> &files, uint32_t &current) {
    fake.GenSM2KeyPair = [this, &files](uint32_t, uint32_t bits, uint32_t pub, uint32_t pri) {
      if (bits != 256 || !files.count(pub) || !files.count(pri)) return TK_FILE_NOT_FOUND;
      StorePair(files, pub, pri);
      return TK_OK;
    };
    fake.ReadSM2PubKey = [this, &files, &current](uint32_t, uint8_t *bx, uint32_t *lx, uint8_t *by, uint32_t *ly) {
      if (!files.count(current)) return TK_FILE_NOT_FOUND;
      std::memcpy(bx, x.data() + 32 - x_len, x_len);
      std::memcpy(by, y.data() + 32 - y_len, y_len);
      *lx = x_len;
      *ly = y_len;
      return TK_OK;
    };
    fake.WriteSM2PubKey = [&files, &current](uint32_t, const TokenSm2KeyRecord *r) {
      Put(files, current, 0, r->x, 32);
      Put(files, current, 32, r->y, 32);
      return TK_OK;
    };
    fake.WriteSM2PriKey = [&files, &current](uint32_t, const TokenSm2KeyRecord *r) {
      Put(files, current, 0, r->d, 32);
      Put(files, current, 32, r->x, 32);
      Put(files, current, 64, r->y, 32);
      return TK_OK;
    };
    fake.SM2ImportSymKey = [this](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t, uint32_t,
                                  uint32_t, uint32_t *index) {
      *index = key_index;
      return TK_OK;
    };
    fake.ImportSM2KeyPair = [this, &files](uint32_t, uint32_t, uint32_t pub, uint32_t pri, const uint8_t *, uint32_t,
                                           const uint8_t *, uint32_t, const uint8_t *, uint32_t) {
      StorePair(files, pub, pri);
      return TK_OK;
    };
    fake.SM2Sign = [this](uint32_t, uint32_t, const uint16_t *, uint32_t, uint32_t, uint32_t, const uint8_t *,
                          uint32_t, uint8_t *sig, uint32_t *len) {
      if (*len < signature.size()) return TK_BUFFER_TOO_SMALL;
      std::memcpy(sig, signature.data(), signature.size());
      *len = static_cast<uint32_t>(signature.size());
      return TK_OK;
    };
    fake.SM2Decrypt = [this](uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *out, uint32_t *len) {
      if (*len < plain.size()) return TK_BUFFER_TOO_SMALL;
      std::memcpy(out, plain.data(), plain.size());
      *len = static_cast<uint32_t>(plain.size());
      return TK_OK;
    };
  }
};

}  // namespace skf::test
