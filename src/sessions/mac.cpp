// SKF_MacInit, SKF_Mac, SKF_MacUpdate and SKF_MacFinal: a CBC-MAC with the
// session key, computed through the key's cipher session (encryption, no
// padding); the MAC is the last 16 bytes of the ciphertext.
#include "sessions/mac.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/call_frame.h"
#include "sessions/cipher.h"

namespace skf {
namespace {

// Long messages go through the cipher session in pieces of this size: the
// chain is carried between them, so the MAC is the same as in one piece.
constexpr uint32_t kMacPiece = 64 * 1024;

// The last 16 bytes of everything a run produced.
class LastBlock {
 public:
  void Add(const uint8_t *data, uint32_t len) {
    if (len >= kMacLen) {
      std::memcpy(block_, data + len - kMacLen, kMacLen);
    } else {
      std::memmove(block_, block_ + len, kMacLen - len);
      std::memcpy(block_ + kMacLen - len, data, len);
    }
    total_ += len;
  }
  bool Full() const { return total_ >= kMacLen; }
  const uint8_t *data() const { return block_; }
  ~LastBlock() { OPENSSL_cleanse(block_, sizeof block_); }

 private:
  uint8_t block_[kMacLen] = {};
  uint64_t total_ = 0;
};

// Encrypts the data through the key's update step, piece by piece, and
// keeps the last block produced. On failure the key is as it was before.
uint32_t MacUpdateRun(KeyEntry &key, const uint8_t *data, uint32_t len, LastBlock *last) {
  std::vector<uint8_t> piece(std::min(len, kMacPiece) + kMaxCipherBlockLen);
  const CipherChain before(key);
  uint32_t rc = SAR_OK;
  for (uint32_t done = 0; done < len && rc == SAR_OK;) {
    uint32_t n = std::min(len - done, kMacPiece);
    uint32_t produced = 0;
    rc = CipherSessionUpdate(key, data + done, n, piece.data(), &produced);
    if (rc == SAR_OK) last->Add(piece.data(), produced);
    done += n;
  }
  if (rc != SAR_OK) before.RestoreTo(key);
  return rc;
}

// The MAC answer's size rule: a null buffer or one below 16 bytes gets the
// length only (true, *rc the answer).
bool AnswersSizeOnly(BYTE *out, ULONG *out_len, ULONG *rc) {
  if (out != nullptr && *out_len >= kMacLen) return false;
  *out_len = kMacLen;
  *rc = out == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  return true;
}

// Every call on a MAC handle: the MAC's key, under that key's API lock and
// mutex (which also guards the MacEntry).
template <typename Work>
ULONG WithMac(HANDLE mac, Work &&work) {
  auto entry = MacRegistry().Find(mac);
  if (!entry) return SAR_INDATALENERR;
  return WithKey(entry->key, [&](KeyEntry &key) -> ULONG { return work(*entry, key); });
}

}  // namespace

Registry<MacEntry> &MacRegistry() {
  static auto *registry = new Registry<MacEntry>;  // records outlive module end, as abandoned
  return *registry;
}

uint32_t MacEntryRemove(HANDLE mac) {
  return MacRegistry().RemoveReporting(mac, SAR_FAIL, SAR_INDATALENERR);
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac) {
  return ExportCall([&]() -> ULONG {
    return WithKey(hKey, [&](KeyEntry &key) -> ULONG {
      if (pMacParam == nullptr || pMacParam->PaddingType != kPaddingNone || pMacParam->IVLen != kMacLen ||
          phMac == nullptr) {
        return SAR_INVALIDPARAMERR;
      }
      uint32_t rc = CipherSessionInit(hKey, key, kDirectionEncrypt, pMacParam->IV, kMacLen, kPaddingNone);
      if (rc != SAR_OK) return rc;
      auto entry = std::make_shared<MacEntry>();
      entry->key = hKey;
      *phMac = MacRegistry().Insert(std::move(entry));
      return SAR_OK;
    });
  });
}

ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen) {
  return ExportCall([&]() -> ULONG {
    return WithMac(hMac, [&](MacEntry &, KeyEntry &key) -> ULONG {
      if (pbData == nullptr || ulDataLen == 0 || pulMacLen == nullptr) return SAR_INVALIDPARAMERR;
      ULONG rc;
      if (AnswersSizeOnly(pbMacData, pulMacLen, &rc)) return rc;
      const CipherChain before(key);
      LastBlock last;
      if (rc = MacUpdateRun(key, pbData, ulDataLen, &last); rc != SAR_OK) return rc;
      uint8_t tail[kCipherFinalMax];
      uint32_t tail_len = 0;
      rc = CipherSessionFinal(key, tail, sizeof tail, &tail_len);
      if (rc == SAR_OK) last.Add(tail, tail_len);
      OPENSSL_cleanse(tail, sizeof tail);
      if (rc != SAR_OK) {
        before.RestoreTo(key);  // a failed MAC leaves the key as it was
        return rc;
      }
      if (!last.Full()) return SAR_FAIL;
      return AnswerWithSize(last.data(), kMacLen, pbMacData, pulMacLen);
    });
  });
}

ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
  return ExportCall([&]() -> ULONG {
    if (hMac == nullptr || pbData == nullptr || ulDataLen == 0) return SAR_INVALIDPARAMERR;
    return WithMac(hMac, [&](MacEntry &mac, KeyEntry &key) -> ULONG {
      LastBlock last;
      uint32_t rc = MacUpdateRun(key, pbData, ulDataLen, &last);
      if (rc == SAR_OK && last.Full()) {
        std::memcpy(mac.last, last.data(), kMacLen);
        mac.last_len = kMacLen;
      }
      return rc;
    });
  });
}

ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen) {
  return ExportCall([&]() -> ULONG {
    if (hMac == nullptr || pulMacDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithMac(hMac, [&](MacEntry &mac, KeyEntry &key) -> ULONG {
      ULONG rc;
      if (AnswersSizeOnly(pbMacData, pulMacDataLen, &rc)) return rc;
      uint8_t tail[kCipherFinalMax];
      uint32_t tail_len = 0;
      rc = CipherSessionFinal(key, tail, sizeof tail, &tail_len);
      if (rc == SAR_OK) rc = AnswerWithSize(tail_len == kMacLen ? tail : mac.last, kMacLen, pbMacData, pulMacDataLen);
      OPENSSL_cleanse(tail, sizeof tail);
      return rc;
    });
  });
}

}  // extern "C"
