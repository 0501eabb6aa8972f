// agreement.cpp - SM2KeyAgreementInit and SM2GenAgreementKey: the SM2 key
// exchange of GM/T 0003 (GB/T 32918.3) in both roles, with the static
// encryption key pair of a container and a temporary key pair that the
// temporary-key-pair command made. OpenSSL has no interface for this key
// exchange, so it is computed here on OpenSSL's big numbers and points.
//
// The caller names no key length, so the token chooses it: the derived key
// is 32 bytes of the key derivation (klen = 256 bits), enough for every
// session-key cipher. The derivation's output for a shorter klen is a
// prefix of it, so the caller takes as many bytes as its cipher needs.
#include "agreement.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "answer.h"
#include "crypto.h"
#include "entry_points.h"
#include "openssl_ptr.h"
#include "sm2.h"
#include "sm2_keys.h"

namespace lumo::token {
namespace {

constexpr size_t kMaxTempPairs = 8;  // a connection keeps the newest ones
constexpr uint32_t kFirstNumber = 1;
constexpr uint32_t kLastNumber = 0xFF;  // the release command names an agreement by one byte
constexpr size_t kPublicKeyLen = 2 * kSm2Len;
constexpr size_t kValueLen = 32;
constexpr size_t kDerivedKeyLen = 32;
constexpr uint32_t kMaxIdLen = 8191;  // its bit length fits the 16-bit ENTL
constexpr int kReducedBits = 127;     // w = ceil(ceil(log2 n) / 2) - 1 for the 256-bit order
constexpr uint32_t kRoleSponsor = 0;
constexpr uint32_t kRoleResponder = 1;

using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// One side of the exchange as the other sees it: static and temporary
// public keys and the identity.
struct Party {
  Sm2PublicKey pub;
  Sm2PublicKey temp;
  const uint8_t* id = nullptr;
  size_t id_len = 0;
};

bool PutCoordinate(const BIGNUM* v, uint8_t out[kSm2Len]) {
  return BN_bn2binpad(v, out, kSm2Len) == static_cast<int>(kSm2Len);
}

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y).
bool IdentityHash(const Party& party, BN_CTX* ctx, uint8_t z[kSm2Len]) {
  const EC_GROUP* group = Sm2Curve();
  Bn p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  uint8_t curve[4 * kSm2Len];
  if (!p || !a || !b || !gx || !gy || EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx) != 1 ||
      EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx.get(), gy.get(), ctx) != 1 ||
      !PutCoordinate(a.get(), curve) || !PutCoordinate(b.get(), curve + kSm2Len) ||
      !PutCoordinate(gx.get(), curve + 2 * kSm2Len) || !PutCoordinate(gy.get(), curve + 3 * kSm2Len)) {
    return false;
  }
  const uint8_t entl[2] = {static_cast<uint8_t>(party.id_len * 8 >> 8), static_cast<uint8_t>(party.id_len * 8)};
  MdCtx md(EVP_MD_CTX_new());
  unsigned int len = 0;
  return md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 &&
         EVP_DigestUpdate(md.get(), entl, sizeof entl) == 1 &&
         (party.id_len == 0 || EVP_DigestUpdate(md.get(), party.id, party.id_len) == 1) &&
         EVP_DigestUpdate(md.get(), curve, sizeof curve) == 1 &&
         EVP_DigestUpdate(md.get(), party.pub.x.data(), kSm2Len) == 1 &&
         EVP_DigestUpdate(md.get(), party.pub.y.data(), kSm2Len) == 1 &&
         EVP_DigestFinal_ex(md.get(), z, &len) == 1 && len == kSm2Len;
}

// x̄ = 2^w + (x mod 2^w) of a temporary public key's x.
Bn Reduced(const Sm2PublicKey& temp) {
  Bn x(BN_bin2bn(temp.x.data(), kSm2Len, nullptr));
  if (!x || BN_mask_bits(x.get(), kReducedBits) != 1 || BN_set_bit(x.get(), kReducedBits) != 1) return nullptr;
  return x;
}

Point PointOf(const Sm2PublicKey& key, BN_CTX* ctx) {
  Point point(EC_POINT_new(Sm2Curve()));
  Bn x(BN_bin2bn(key.x.data(), kSm2Len, nullptr)), y(BN_bin2bn(key.y.data(), kSm2Len, nullptr));
  if (!point || !x || !y ||
      EC_POINT_set_affine_coordinates(Sm2Curve(), point.get(), x.get(), y.get(), ctx) != 1 ||
      EC_POINT_is_on_curve(Sm2Curve(), point.get(), ctx) != 1) {
    return nullptr;
  }
  return point;
}

// The shared point U = [h * t](P' + [x̄'] R') with t = (d + x̄ * r) mod n
// (h = 1), as xU || yU. False when a step fails or U is the point at
// infinity.
bool SharedPoint(const uint8_t* d, const uint8_t* r, const Sm2PublicKey& own_temp, const Party& peer, BN_CTX* ctx,
                 uint8_t out[kPublicKeyLen]) {
  const EC_GROUP* group = Sm2Curve();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  Bn bd(BN_bin2bn(d, kSm2Len, nullptr)), br(BN_bin2bn(r, kSm2Len, nullptr)), t(BN_new());
  Bn own_bar = Reduced(own_temp), peer_bar = Reduced(peer.temp);
  Point peer_pub = PointOf(peer.pub, ctx), peer_temp = PointOf(peer.temp, ctx);
  Point sum(EC_POINT_new(group)), u(EC_POINT_new(group));
  Bn xu(BN_new()), yu(BN_new());
  if (!bd || !br || !t || !own_bar || !peer_bar || !peer_pub || !peer_temp || !sum || !u || !xu || !yu) return false;
  BN_set_flags(t.get(), BN_FLG_CONSTTIME);
  return BN_mod_mul(t.get(), own_bar.get(), br.get(), n, ctx) == 1 &&
         BN_mod_add(t.get(), t.get(), bd.get(), n, ctx) == 1 &&
         EC_POINT_mul(group, sum.get(), nullptr, peer_temp.get(), peer_bar.get(), ctx) == 1 &&
         EC_POINT_add(group, sum.get(), sum.get(), peer_pub.get(), ctx) == 1 &&
         EC_POINT_mul(group, u.get(), nullptr, sum.get(), t.get(), ctx) == 1 &&
         EC_POINT_is_at_infinity(group, u.get()) == 0 &&
         EC_POINT_get_affine_coordinates(group, u.get(), xu.get(), yu.get(), ctx) == 1 &&
         PutCoordinate(xu.get(), out) && PutCoordinate(yu.get(), out + kSm2Len);
}

// K = KDF(xU || yU || ZA || ZB, 256 bits): SM3(xU || yU || ZA || ZB ||
// 00 00 00 01), one digest. A is the sponsor, B the responder.
bool ExchangeKey(const uint8_t* d, const Party& own, const uint8_t* r, const Party& peer, uint32_t role,
                 uint8_t key[kDerivedKeyLen]) {
  BnCtx ctx(BN_CTX_secure_new());
  uint8_t input[kPublicKeyLen + 2 * kSm2Len + 4] = {};
  WipeOnExit wipe(input);
  uint8_t* za = input + kPublicKeyLen;
  uint8_t* zb = za + kSm2Len;
  const Party& sponsor = role == kRoleSponsor ? own : peer;
  const Party& responder = role == kRoleSponsor ? peer : own;
  input[sizeof input - 1] = 1;  // the counter of the first block
  uint8_t digest[kSm2Len];
  WipeOnExit wipe_digest(digest);
  unsigned int len = 0;
  if (!ctx || !SharedPoint(d, r, own.temp, peer, ctx.get(), input) || !IdentityHash(sponsor, ctx.get(), za) ||
      !IdentityHash(responder, ctx.get(), zb) ||
      EVP_Digest(input, sizeof input, digest, &len, EVP_sm3(), nullptr) != 1 || len != kSm2Len) {
    return false;
  }
  std::copy(digest, digest + kDerivedKeyLen, key);
  return true;
}

// A free agreement number of the connection, or 0.
uint32_t FreeNumber(const Connection& conn) {
  for (uint32_t n = kFirstNumber; n <= kLastNumber; ++n)
    if (!conn.agreements.count(n)) return n;
  return 0;
}

// The pending temporary key pair with this public key and value.
std::vector<TempKeyPair>::iterator FindTempPair(Connection& conn, const uint8_t* pub, const uint8_t* value) {
  return std::find_if(conn.temp_pairs.begin(), conn.temp_pairs.end(), [&](const TempKeyPair& p) {
    return std::equal(p.pub.x.begin(), p.pub.x.end(), pub) && std::equal(p.pub.y.begin(), p.pub.y.end(), pub + kSm2Len) &&
           CRYPTO_memcmp(p.value.data(), value, kValueLen) == 0;
  });
}

bool IdUsable(const uint8_t* id, uint32_t len) { return (id || len == 0) && len <= kMaxIdLen; }

}  // namespace

bool NewTempKeyPair(Connection& conn, std::vector<uint8_t>* answer) {
  TempKeyPair pair;
  if (!Sm2Generate(&pair.d, &pair.pub)) return false;
  FillRandom(pair.value.data(), pair.value.size());
  answer->clear();
  PutBe32(*answer, kPublicKeyLen);
  answer->insert(answer->end(), pair.pub.x.begin(), pair.pub.x.end());
  answer->insert(answer->end(), pair.pub.y.begin(), pair.pub.y.end());
  answer->push_back(0);
  PutBe16(*answer, kValueLen);
  answer->insert(answer->end(), pair.value.begin(), pair.value.end());
  if (conn.temp_pairs.size() >= kMaxTempPairs) conn.temp_pairs.erase(conn.temp_pairs.begin());
  conn.temp_pairs.push_back(std::move(pair));
  return true;
}

bool ReleaseAgreement(Connection& conn, uint32_t number) { return conn.agreements.erase(number) != 0; }

namespace impl {

TKSTATUS SM2KeyAgreementInit(uint32_t dev, const uint8_t* tmp_pub, uint32_t tmp_pub_len, const uint8_t* value,
                             uint32_t value_len, uint32_t* agreement) {
  if (!tmp_pub || tmp_pub_len != kPublicKeyLen || !value || value_len != kValueLen || !agreement)
    return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    auto pair = FindTempPair(d.conn, tmp_pub, value);
    if (pair == d.conn.temp_pairs.end()) return TK_DATA_INVALID;
    uint32_t number = FreeNumber(d.conn);
    if (number == 0) return TK_NO_ROOM;
    d.conn.agreements[number] = Agreement{pair->d, pair->pub};
    d.conn.temp_pairs.erase(pair);
    *agreement = number;
    return TK_OK;
  });
}

TKSTATUS SM2GenAgreementKey(uint32_t dev, uint32_t agreement, uint32_t pub_id, uint32_t pri_id, uint32_t,
                            const uint8_t* peer_pub, uint32_t peer_pub_len, const uint8_t* peer_tmp,
                            uint32_t peer_tmp_len, const uint8_t* own_id, uint32_t own_id_len, const uint8_t* peer_id,
                            uint32_t peer_id_len, uint8_t* key, uint32_t* key_len, uint32_t role) {
  if (!peer_pub || peer_pub_len != kPublicKeyLen || !peer_tmp || peer_tmp_len != kPublicKeyLen ||
      !IdUsable(own_id, own_id_len) || !IdUsable(peer_id, peer_id_len) || !key_len ||
      (role != kRoleSponsor && role != kRoleResponder)) {
    return TK_INVALID_PARAM;
  }
  Party peer{{}, {}, peer_id, peer_id_len};
  if (!PublicFrom(peer_pub, kSm2Len, peer_pub + kSm2Len, kSm2Len, &peer.pub) ||
      !PublicFrom(peer_tmp, kSm2Len, peer_tmp + kSm2Len, kSm2Len, &peer.temp)) {
    return TK_DATA_INVALID;
  }
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    auto found = d.conn.agreements.find(agreement);
    if (found == d.conn.agreements.end()) return TK_INVALID_PARAM;
    LoadedKey own_key;
    Sm2PublicKey stored_pub;
    if (TKSTATUS status = LoadPrivate(d, pri_id, &own_key); status != TK_OK) return status;
    if (TKSTATUS status = LoadPublic(d, pub_id, &stored_pub); status != TK_OK) return status;
    if (!(stored_pub == own_key.pub)) return TK_DATA_INVALID;
    const Party own{own_key.pub, found->second.pub, own_id, own_id_len};
    uint8_t derived[kDerivedKeyLen];
    WipeOnExit wipe(derived);
    if (!ExchangeKey(own_key.d.data(), own, found->second.d.data(), peer, role, derived)) return TK_FAIL;
    return AnswerBytes(derived, sizeof derived, key, key_len);
  });
}

}  // namespace impl
}  // namespace lumo::token
