// sym_keys.cpp - ImportPlainSymKey: the token keeps a plain session key and
// names it by an index. SM1 and SSF33 are not public algorithms, so this
// token refuses them as "not supported", and it computes with no key itself
// (SymCryptInit, SymCryptUpdate and SymCryptFinal answer "not supported").
#include "sym_keys.h"

#include "entry_points.h"
#include "session.h"

namespace lumo::token {
namespace {

struct SymKeyKind {
  uint32_t alg;
  uint32_t key_len;
};
// SM4, DES, triple DES and AES-256.
constexpr SymKeyKind kKeptKinds[] = {{0x70, 16}, {0x11, 8}, {0x13, 24}, {0x23, 32}};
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

namespace impl {

TKSTATUS ImportPlainSymKey(uint32_t dev, uint32_t alg, const uint8_t* key, uint32_t key_len, uint32_t, uint32_t,
                           uint32_t* key_index) {
  if (alg == kSm1 || alg == kSsf33) return TK_NOT_SUPPORTED;
  const SymKeyKind* kind = KindOf(alg);
  if (!kind || !key || !key_index) return TK_INVALID_PARAM;
  if (key_len != kind->key_len) return TK_DATA_LEN_INVALID;
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    for (uint32_t index = kFirstIndex; index <= kLastIndex; ++index) {
      if (d.conn.sym_keys.count(index)) continue;
      d.conn.sym_keys[index] = SymKey{alg, SecretBytes(key, key_len)};
      *key_index = index;
      return TK_OK;
    }
    return TK_NO_ROOM;
  });
}

}  // namespace impl
}  // namespace lumo::token
