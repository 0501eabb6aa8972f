// sym_keys.cpp - ImportPlainSymKey: the token keeps a plain session key and
// names it by an index. SM1 and SSF33 are not public algorithms, so this
// token refuses them as "not supported", and it computes with no key itself
// (SymCryptInit, SymCryptUpdate and SymCryptFinal answer "not supported").
#include "sym_keys.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "entry_points.h"
#include "session.h"

namespace lumo::token {
namespace {

struct SymKeyKind {
  uint32_t alg;
  uint32_t key_len;
  const EVP_CIPHER* (*ecb)();
};
// SM4, DES, triple DES and AES-256.
const SymKeyKind kKeptKinds[] = {
    {0x70, 16, EVP_sm4_ecb}, {0x11, 8, EVP_des_ecb}, {0x13, 24, EVP_des_ede3_ecb}, {0x23, 32, EVP_aes_256_ecb}};
constexpr uint32_t kSm1 = 0x50;
constexpr uint32_t kSsf33 = 0x60;
// Indexes 1 to 0xFE; 0xFF is the caller's "no token key".
constexpr uint32_t kFirstIndex = 1;
constexpr uint32_t kLastIndex = 0xFE;

const SymKeyKind* KindOf(uint32_t alg) {
  for (const SymKeyKind& k : kKeptKinds)
    if (k.alg == alg) return &k;
  return nullptr;
}

}  // namespace

bool DestroySymKey(Connection& conn, uint32_t index) { return conn.sym_keys.erase(index) != 0; }

TKSTATUS CheckSymKey(uint32_t alg, size_t key_len) {
  if (alg == kSm1 || alg == kSsf33) return TK_NOT_SUPPORTED;
  const SymKeyKind* kind = KindOf(alg);
  if (!kind) return TK_INVALID_PARAM;
  return key_len == kind->key_len ? TK_OK : TK_DATA_LEN_INVALID;
}

TKSTATUS KeepSymKey(Connection& conn, uint32_t alg, const uint8_t* key, size_t key_len, uint32_t* index) {
  for (uint32_t i = kFirstIndex; i <= kLastIndex; ++i) {
    if (conn.sym_keys.count(i)) continue;
    conn.sym_keys[i] = SymKey{alg, SecretBytes(key, key_len)};
    *index = i;
    return TK_OK;
  }
  return TK_NO_ROOM;
}

bool EcbDecrypt(const SymKey& key, const uint8_t* in, size_t len, uint8_t* out) {
  const SymKeyKind* kind = KindOf(key.alg);
  if (!kind || key.key.size() != kind->key_len || len > INT32_MAX) return false;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  return ctx && EVP_DecryptInit_ex(ctx.get(), kind->ecb(), nullptr, key.key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1 && static_cast<size_t>(n + tail) == len;
}

const SymKey* FindSymKey(const Connection& conn, uint32_t index) {
  auto it = conn.sym_keys.find(index);
  return it == conn.sym_keys.end() ? nullptr : &it->second;
}

namespace impl {

TKSTATUS ImportPlainSymKey(uint32_t dev, uint32_t alg, const uint8_t* key, uint32_t key_len, uint32_t, uint32_t,
                           uint32_t* key_index) {
  if (alg == kSm1 || alg == kSsf33) return TK_NOT_SUPPORTED;
  if (!KindOf(alg) || !key || !key_index) return TK_INVALID_PARAM;
  if (TKSTATUS status = CheckSymKey(alg, key_len); status != TK_OK) return status;
  return WithDevice(dev, Access::kRead,
                    [&](Device& d) -> TKSTATUS { return KeepSymKey(d.conn, alg, key, key_len, key_index); });
}

}  // namespace impl
}  // namespace lumo::token
