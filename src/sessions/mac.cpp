// SKF_MacInit, SKF_Mac, SKF_MacUpdate and SKF_MacFinal: a CBC-MAC with the
// session key, computed through the key's cipher session (encryption, no
// padding); the MAC is the last 16 bytes of the ciphertext.
#include "sessions/mac.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engines/wipe.h"
#include "frame/call_frame.h"
#include "sessions/cipher.h"

namespace skf {
namespace {

// Long messages go through the cipher session in pieces of this size: the
// chain is carried between them, so the MAC is the same as in one piece.
constexpr uint32_t kMacPiece = 64 * 1024;

// Encrypts the data through the key's update step, piece by piece, adding
// what it produces to last. On failure the key is as it was before.
uint32_t MacUpdateRun(KeyEntry &key, const uint8_t *data, uint32_t len, LastBlock *last) {
  std::vector<uint8_t> piece(std::min(len, kMacPiece) + kMaxCipherBlockLen);
  ChainGuard guard(key);
  for (uint32_t done = 0; done < len;) {
    uint32_t n = std::min(len - done, kMacPiece);
    uint32_t produced = 0;
    if (uint32_t rc = CipherSessionUpdate(key, data + done, n, piece.data(), &produced); rc != SAR_OK) return rc;
    last->Add(piece.data(), produced);
    done += n;
  }
  guard.Commit();
  return SAR_OK;
}

// The key's final step, its output added to last.
uint32_t MacFinalRun(KeyEntry &key, LastBlock *last) {
  uint8_t tail[kCipherFinalMax];
  uint32_t tail_len = 0;
  uint32_t rc = CipherSessionFinal(key, tail, sizeof tail, &tail_len);
  if (rc == SAR_OK) last->Add(tail, tail_len);
  SecureWipe(tail, sizeof tail);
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
// mutex (which also guards the MacEntry). A cipher result the key still
// holds for an earlier caller belongs to a message the MAC replaces.
template <typename Work>
ULONG WithMac(HANDLE mac, Work &&work) {
  auto entry = MacRegistry().Find(mac);
  if (!entry) return SAR_INDATALENERR;
  return WithKey(entry->key, [&](KeyEntry &key) -> ULONG {
    key.DiscardStored();
    return work(*entry, key);
  });
}

}  // namespace

void LastBlock::Add(const uint8_t *data, uint32_t len) {
  if (len >= kMacLen) {
    std::memcpy(block_, data + len - kMacLen, kMacLen);
  } else if (len != 0) {
    std::memmove(block_, block_ + len, kMacLen - len);
    std::memcpy(block_ + kMacLen - len, data, len);
  }
  total_ += len;
}

LastBlock::~LastBlock() { SecureWipe(block_, sizeof block_); }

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
      uint32_t rc = CipherSessionInit(hKey, key, CipherDirection::kEncrypt, pMacParam->IV, kMacLen, kPaddingNone);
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
      ChainGuard guard(key);  // a refused MAC leaves the key as it was, whichever step refuses
      LastBlock last;
      if (rc = MacUpdateRun(key, pbData, ulDataLen, &last); rc != SAR_OK) return rc;
      if (rc = MacFinalRun(key, &last); rc != SAR_OK) return rc;
      if (!last.Full()) return SAR_FAIL;  // fewer than 16 bytes make no MAC
      guard.Commit();
      return AnswerWithSize(last.data(), kMacLen, pbMacData, pulMacLen);
    });
  });
}

ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
  return ExportCall([&]() -> ULONG {
    if (hMac == nullptr || pbData == nullptr || ulDataLen == 0) return SAR_INVALIDPARAMERR;
    return WithMac(hMac, [&](MacEntry &mac, KeyEntry &key) -> ULONG {
      LastBlock last = mac.last;
      uint32_t rc = MacUpdateRun(key, pbData, ulDataLen, &last);
      if (rc == SAR_OK) mac.last = last;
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
      ChainGuard guard(key);
      LastBlock last = mac.last;
      if (rc = MacFinalRun(key, &last); rc != SAR_OK) return rc;
      // Nothing at all gives 16 zero bytes; fewer than 16 bytes make no MAC, as in SKF_Mac.
      if (!last.Empty() && !last.Full()) return SAR_FAIL;
      guard.Commit();
      mac.last = last;
      return AnswerWithSize(last.data(), kMacLen, pbMacData, pulMacDataLen);
    });
  });
}

}  // extern "C"
