// The tests' own party of the SM2 key exchange (GB/T 32918.3), written on
// OpenSSL's big numbers and points apart from the token's code, so that a
// key the token derives is checked against a second computation. Points
// are 64 bytes X || Y.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <string>
#include <vector>

namespace skf::itest {

using ExBytes = std::vector<uint8_t>;

// One party as the other sees it, and the secrets of the own side.
struct ExchangePublic {
  ExBytes point;       // static public key
  ExBytes temp_point;  // temporary public key
  ExBytes id;
};
struct ExchangeSecret {
  ExBytes d;  // static private key
  ExBytes r;  // temporary private key
};

inline ExBytes Sm3(const ExBytes &in) {
  ExBytes out(32);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

inline ExBytes CurveHex(const std::string &hex) {
  ExBytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y), the curve values as
// GB/T 32918.5 prints them.
inline ExBytes IdentityValue(const ExBytes &id, const ExBytes &point) {
  ExBytes in{static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
  in.insert(in.end(), id.begin(), id.end());
  for (const char *hex : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
    ExBytes v = CurveHex(hex);
    in.insert(in.end(), v.begin(), v.end());
  }
  in.insert(in.end(), point.begin(), point.end());
  return Sm3(in);
}

// KDF(z, len) = SM3(z || 1) || SM3(z || 2) || ..., cut to len bytes.
inline ExBytes KeyDerivation(const ExBytes &z, size_t len) {
  ExBytes out;
  for (uint32_t ct = 1; out.size() < len; ++ct) {
    ExBytes in = z;
    for (int shift = 24; shift >= 0; shift -= 8) in.push_back(static_cast<uint8_t>(ct >> shift));
    ExBytes block = Sm3(in);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(len);
  return out;
}

// The shared key of len bytes as `own` computes it with the other party's
// public values; A (the initiator, the sponsor) comes first in the key
// derivation. Empty when the point U is at infinity or a key is no point.
inline ExBytes ExchangeKey(const ExchangeSecret &own_secret, const ExchangePublic &own, const ExchangePublic &other,
                           bool own_is_initiator, size_t len) {
  EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *ctx = BN_CTX_new();
  const BIGNUM *n = EC_GROUP_get0_order(group);
  auto bn = [](const uint8_t *p, size_t l) { return BN_bin2bn(p, static_cast<int>(l), nullptr); };
  auto point = [&](const ExBytes &xy) {
    EC_POINT *p = EC_POINT_new(group);
    BIGNUM *x = bn(xy.data(), 32), *y = bn(xy.data() + 32, 32);
    if (EC_POINT_set_affine_coordinates(group, p, x, y, ctx) != 1) {
      EC_POINT_free(p);
      p = nullptr;
    }
    BN_free(x);
    BN_free(y);
    return p;
  };
  // x̄ = 2^127 + (x mod 2^127)
  BIGNUM *two_w = BN_new();
  BN_one(two_w);
  BN_lshift(two_w, two_w, 127);
  auto bar = [&](const ExBytes &xy) {
    BIGNUM *x = bn(xy.data(), 32);
    BN_mod(x, x, two_w, ctx);
    BN_add(x, x, two_w);
    return x;
  };
  BIGNUM *d = bn(own_secret.d.data(), 32), *r = bn(own_secret.r.data(), 32);
  BIGNUM *own_bar = bar(own.temp_point), *other_bar = bar(other.temp_point);
  BIGNUM *t = BN_new(), *s = BN_new();
  BN_mod_mul(t, own_bar, r, n, ctx);
  BN_mod_add(t, t, d, n, ctx);       // t = d + x̄ r
  BN_mod_mul(s, t, other_bar, n, ctx);  // t x̄'
  EC_POINT *p = point(other.point), *rp = point(other.temp_point);
  EC_POINT *u = EC_POINT_new(group), *v = EC_POINT_new(group);
  ExBytes key;
  if (p && rp && EC_POINT_mul(group, u, nullptr, p, t, ctx) == 1 && EC_POINT_mul(group, v, nullptr, rp, s, ctx) == 1 &&
      EC_POINT_add(group, u, u, v, ctx) == 1 && !EC_POINT_is_at_infinity(group, u)) {
    uint8_t encoded[65];
    EC_POINT_point2oct(group, u, POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, ctx);
    ExBytes z(encoded + 1, encoded + 65);
    ExBytes za = IdentityValue(own_is_initiator ? own.id : other.id, own_is_initiator ? own.point : other.point);
    ExBytes zb = IdentityValue(own_is_initiator ? other.id : own.id, own_is_initiator ? other.point : own.point);
    z.insert(z.end(), za.begin(), za.end());
    z.insert(z.end(), zb.begin(), zb.end());
    key = KeyDerivation(z, len);
  }
  for (BIGNUM *b : {two_w, d, r, own_bar, other_bar, t, s}) BN_clear_free(b);
  for (EC_POINT *q : {p, rp, u, v}) EC_POINT_free(q);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  return key;
}

}  // namespace skf::itest
