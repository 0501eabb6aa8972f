// SKF_SetSymmKey and SKF_CloseHandle (session keys, hashes, MACs and
// agreements); the key registry and the destroy-key command for keys the
// token holds.
#include "sessions/keys.h"

#include <cstring>
#include <new>

#include "asym/ecc_agreement.h"
#include "device/device_registry.h"
#include "engines/wipe.h"
#include "frame/call_frame.h"
#include "sessions/hash.h"
#include "sessions/mac.h"

namespace skf {
namespace {

// Turns algorithm ids into a cipher and a mode, and keeps session keys as registered records whose
// handles callers hold. SKF_SetSymmKey looks the id up, imports the key into the token when the
// host does not run that cipher, then registers a record. Closing a handle only unlinks the
// record; its destructor ends the token's copy and wipes the host's. MAC ids share the CBC mode of
// their cipher.
constexpr SymAlgorithm kSymAlgorithms[] = {
    {SGD_SM1_ECB, kSymSm1, kModeEcb},     {SGD_SM1_CBC, kSymSm1, kModeCbc},     {SGD_SM1_MAC, kSymSm1, kModeCbc},
    {SGD_SSF33_ECB, kSymSsf33, kModeEcb}, {SGD_SSF33_CBC, kSymSsf33, kModeCbc}, {SGD_SSF33_MAC, kSymSsf33, kModeCbc},
    {SGD_SM4_ECB, kSymSm4, kModeEcb},     {SGD_SM4_CBC, kSymSm4, kModeCbc},     {SGD_SM4_OFB, kSymSm4, kModeOfb},
    {SGD_SM4_MAC, kSymSm4, kModeCbc},     {SGD_AES256_ECB, kSymAes256, kModeEcb}, {SGD_AES256_CBC, kSymAes256, kModeCbc},
    {SGD_DES_ECB, kSymDes, kModeEcb},     {SGD_DES_CBC, kSymDes, kModeCbc},     {SGD_3DES_ECB, kSymTripleDes, kModeEcb},
    {SGD_3DES_CBC, kSymTripleDes, kModeCbc},
};

// The raw command that ends a token-held key: class 0x80, instruction 0x64,
// P1 0x01, P2 the key's index. The answer is not examined.
void DestroyTokenKey(uint32_t token_id, uint32_t key_index) {
  const uint8_t command[5] = {0x80, 0x64, 0x01, static_cast<uint8_t>(key_index & 0xFF), 0x00};
  uint8_t answer[512];
  uint32_t answer_len = sizeof answer;
  uint32_t sw = 0;
  TokenCall<&TokenApi::Transmit>(token_id, command, uint32_t{sizeof command}, answer, &answer_len, &sw);
}

}  // namespace

// Writes *out only on a match, so callers must check the result before reading it.
uint32_t SymAlgLookup(uint32_t alg_id, SymAlgorithm *out) {
  for (const SymAlgorithm &a : kSymAlgorithms) {
    if (a.id == alg_id) {
      *out = a;
      return SAR_OK;
    }
  }
  return SAR_INVALIDPARAMERR;
}

KeyEntry::~KeyEntry() {
  if (!cipher().on_host) DestroyTokenKey(token_id, key_index);
  SecureWipe(key, sizeof key);
  Sm4KeyWipe(&sm4);
  SecureWipe(pending, sizeof pending);
  SecureWipe(iv, sizeof iv);
  DiscardStored();
}

void KeyEntry::DiscardStored() { stored.reset(); }

Registry<KeyEntry> &KeyRegistry() {
  static auto *registry = new Registry<KeyEntry>;  // records outlive module end, as abandoned
  return *registry;
}

uint32_t KeyEntryCreate(DEVHANDLE device, uint32_t token_id, uint32_t code, const uint8_t *key, uint32_t key_len,
                        uint32_t key_index, uint32_t mode, HANDLE *out) {
  if (key_len > kMaxSessionKeyLen) return SAR_INVALIDPARAMERR;
  try {
    auto entry = std::make_shared<KeyEntry>();
    entry->device = device;
    DeviceSeenNow(device, &entry->device_seen);
    entry->token_id = token_id;
    entry->code = code;
    entry->key_index = key_index;
    entry->mode = mode;
    if (key != nullptr && key_len != 0) std::memcpy(entry->key, key, key_len);
    entry->key_len = key_len;
    if (code == kSymSm4) Sm4KeyExpand(entry->key, &entry->sm4);
    *out = KeyRegistry().Insert(std::move(entry));
    return SAR_OK;
  } catch (const std::bad_alloc &) {
    return SAR_MEMORYERR;  // nothing registered, so the caller's own clean-up still runs
  }
}

uint32_t KeyEntryRemove(HANDLE key) {
  // A key the token holds is destroyed there when its last user lets go.
  return KeyRegistry().RemoveReporting(key, SAR_FAIL, SAR_INDATALENERR);
}

uint32_t ImportPlainSessionKey(const uint8_t *key, uint32_t key_len, uint32_t code, DEVHANDLE device,
                               uint32_t token_id, uint32_t mode, HANDLE *out) {
  // KeyEntryCreate checks this too, but only after the import, when the token would already hold
  // the key.
  if (key_len > kMaxSessionKeyLen) return SAR_INVALIDPARAMERR;
  // Stays in the record for host ciphers: SM4 skips the token call, while SM1 replaces it with the
  // index the token returns.
  uint32_t key_index = kHostKeyIndex;
  if (!SymCipherOf(code).on_host) {
    uint32_t status =
        TokenCall<&TokenApi::ImportPlainSymKey>(token_id, code, key, key_len, 0xFFu, 0xFFFFFFFFu, &key_index);
    if (status != TK_OK) return Translate(status);
  }
  return KeyEntryCreate(device, token_id, code, key, key_len, key_index, mode, out);
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
  return ExportCall([&]() -> ULONG {
    if (hDev == nullptr) return SAR_INVALIDPARAMERR;
    // Held until the lambda returns, so the token lookup and the import run under one lock.
    CrossProcessLock lock = ApiLockDevice(hDev);
    uint32_t token_id;
    if (uint32_t rc = DeviceTokenId(hDev, &token_id); rc != SAR_OK) return rc;
    SymAlgorithm alg;
    if (uint32_t rc = SymAlgLookup(ulAlgID, &alg); rc != SAR_OK) return rc;
    if (pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    HANDLE key;
    // The caller passes no length: pbKey must hold the cipher's full key, such as 16 bytes for SM4
    // or 32 for AES-256.
    uint32_t rc = ImportPlainSessionKey(pbKey, SymCipherOf(alg.code).key_len, alg.code, hDev, token_id, alg.mode, &key);
    if (rc == SAR_OK) *phKey = key;
    return rc;
  });
}

// Tries each registry in turn; the first that holds the handle closes it.
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
  return ExportCall([&]() -> ULONG {
    if (hHandle == nullptr) return SAR_INVALIDPARAMERR;
    // A failure here only means trying the next registry, so the separate error codes are dropped.
    if (KeyEntryRemove(hHandle) == SAR_OK) return SAR_OK;
    if (HashEntryRemove(hHandle) == SAR_OK) return SAR_OK;
    if (MacEntryRemove(hHandle) == SAR_OK) return SAR_OK;
    if (AgreementEntryRemove(hHandle) == SAR_OK) return SAR_OK;
    return SAR_INVALIDPARAMERR;
  });
}

}  // extern "C"
