// device_auth.cpp - device authentication: SM4-ECB of the connection's last
// challenge under the token's device authentication key.
#include <openssl/crypto.h>

#include <cstring>

#include "crypto.h"
#include "entry_points.h"
#include "session.h"

namespace lumo::token::impl {
namespace {

constexpr uint32_t kAuthKeyId = 1;
constexpr size_t kAuthDataLen = 16;
// Refused once the failure limit is reached: translated to SAR_FAIL.
constexpr TKSTATUS kAuthBlocked = 0x0F000024u;

}  // namespace

TKSTATUS KeyExternAuth(uint32_t dev, uint32_t key_id, const uint8_t* data, uint32_t len) {
  if (key_id != kAuthKeyId || !data) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    std::vector<uint8_t> challenge = d.conn.TakeChallenge();
    if (d.info.auth_failures >= kAuthFailureLimit) return kAuthBlocked;
    if (len != kAuthDataLen) return TK_DATA_LEN_INVALID;
    if (challenge.empty()) return TK_AUTH_FAILED;
    uint8_t block[16] = {0};  // a short challenge is padded with zero bytes
    uint8_t expected[16];
    WipeOnExit wipe(expected);
    std::memcpy(block, challenge.data(), challenge.size());
    SecretBytes key = d.store.AuthKey();
    if (key.size() != kAuthKeyLen || !Sm4EncryptBlock(key.data(), block, expected)) return TK_FAIL;
    if (CRYPTO_memcmp(expected, data, sizeof(expected)) != 0) {
      d.store.SetAuthFailures(d.info.auth_failures + 1);
      return TK_AUTH_FAILED;
    }
    d.store.SetAuthFailures(0);
    d.conn.authenticated = true;
    return TK_OK;
  });
}

TKSTATUS WriteDefExternKey(uint32_t dev, const uint8_t* key, uint32_t key_len) {
  if (!key) return TK_INVALID_PARAM;
  if (key_len != kAuthKeyLen) return TK_DATA_LEN_INVALID;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    if (!d.conn.authenticated) return TK_RIGHT_NOT_HELD;
    d.store.SetAuthKey(key, key_len);
    return TK_OK;
  });
}

}  // namespace lumo::token::impl
