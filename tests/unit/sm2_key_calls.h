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

  // A pair the module's own self-test accepts: d = 1 and its public key G.
  static void PutGeneratorPair(ECCPUBLICKEYBLOB *pub, ECCPRIVATEKEYBLOB *pri) {
    static const uint8_t gx[] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                                 0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                                 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
    static const uint8_t gy[] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                                 0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                                 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
    *pub = ECCPUBLICKEYBLOB{};
    *pri = ECCPRIVATEKEYBLOB{};
    pub->BitLen = pri->BitLen = 256;
    pri->PrivateKey[63] = 1;
    std::memcpy(pub->XCoordinate + 32, gx, 32);
    std::memcpy(pub->YCoordinate + 32, gy, 32);
  }

  // The RSA key calls writing the made-up pair of the SM2 ones, so that a
  // whole key file of either algorithm looks the same.
  void InstallRsa(FakeToken &fake, std::map<uint32_t, StoredFile> &files, uint32_t &current) {
    fake.GenRSAKeyPair = [this, &files](uint32_t, uint32_t, uint32_t, uint32_t pub, uint32_t pri) {
      if (!files.count(pub) || !files.count(pri)) return TK_FILE_NOT_FOUND;
      StorePair(files, pub, pri);
      return TK_OK;
    };
    auto write = [this, &files, &current](uint32_t, const TokenRsaKeyRecord *) {
      if (!files.count(current)) return TK_FILE_NOT_FOUND;
      Put(files, current, 0, d.data(), d.size());
      return TK_OK;
    };
    fake.WriteRSAPubKey = write;
    fake.WriteRSAPriKey = write;
    fake.ReadRSAPubKey = [&files, &current](uint32_t, uint8_t *n, uint32_t *n_len, uint8_t *e, uint32_t *e_len) {
      if (!Whole(files, current)) return TK_FILE_NOT_FOUND;
      std::memset(n, 0xC5, 128);
      *n_len = 128;
      const uint8_t exponent[] = {1, 0, 1};
      std::memcpy(e, exponent, sizeof exponent);
      *e_len = sizeof exponent;
      return TK_OK;
    };
    fake.RSAImportSymKey = [this](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t, uint32_t,
                                  uint32_t, uint32_t *index) {
      *index = key_index;
      return TK_OK;
    };
    fake.ImportRSAKeyPair = [this, &files](uint32_t, uint32_t, uint32_t pub, uint32_t pri, const uint8_t *, uint32_t) {
      if (!files.count(pub) || !files.count(pri)) return TK_FILE_NOT_FOUND;
      StorePair(files, pub, pri);
      return TK_OK;
    };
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
