// sm2.cpp - the token's SM2 through OpenSSL's EVP interface. OpenSSL's SM2
// takes ciphertexts in their DER form (SEQUENCE of x, y, the SM3 check
// value C3 and C2), so a C1 || C2 || C3 string is re-encoded before it is
// decrypted.
#include "sm2.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

#include "openssl_ptr.h"

namespace lumo::token {
namespace {

using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

const EC_GROUP* Curve() { return Sm2Curve(); }

std::array<uint8_t, 65> Encoded(const Sm2PublicKey& pub) {
  std::array<uint8_t, 65> point{};
  point[0] = 0x04;
  std::copy(pub.x.begin(), pub.x.end(), point.begin() + 1);
  std::copy(pub.y.begin(), pub.y.end(), point.begin() + 1 + kSm2Len);
  return point;
}

bool InRange(const BIGNUM* d) {
  Bn limit(BN_dup(EC_GROUP_get0_order(Curve())));
  return limit && BN_sub_word(limit.get(), 1) && !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, limit.get()) < 0;
}

// The token's SM2 is OpenSSL's own. The token library may run inside a
// program that has also loaded a provider offering SM2 (an SKF bridge over
// this very token, say); its keys and operations then still come from
// OpenSSL's default provider, never from that one.
constexpr char kOwnSm2[] = "?provider=default";

// The key as an EVP_PKEY for OpenSSL's SM2 (public part included).
Pkey KeyOf(const uint8_t* d, const Sm2PublicKey& pub) {
  Bn priv(BN_bin2bn(d, kSm2Len, nullptr));
  auto point = Encoded(pub);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!priv || !bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", kOwnSm2));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// DER of a SEQUENCE around the given contents.
bool PutDer(std::vector<uint8_t>* out, int tag, bool constructed, const uint8_t* body, size_t len) {
  int total = ASN1_object_size(constructed ? 1 : 0, static_cast<int>(len), tag);
  if (total < 0) return false;
  size_t at = out->size();
  out->resize(at + static_cast<size_t>(total));
  unsigned char* p = out->data() + at;
  ASN1_put_object(&p, constructed ? 1 : 0, static_cast<int>(len), tag, V_ASN1_UNIVERSAL);
  if (len) std::copy(body, body + len, p);
  return true;
}

// A non-negative INTEGER of big-endian bytes, in its minimal form.
bool PutInteger(std::vector<uint8_t>* out, const uint8_t* value, size_t len) {
  while (len > 1 && value[0] == 0) {
    ++value;
    --len;
  }
  std::vector<uint8_t> body;
  if (value[0] & 0x80) body.push_back(0);
  body.insert(body.end(), value, value + len);
  return PutDer(out, V_ASN1_INTEGER, false, body.data(), body.size());
}

}  // namespace

const EC_GROUP* Sm2Curve() {
  static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  return group;
}

bool Sm2Generate(SecretBytes* d, Sm2PublicKey* pub) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, kOwnSm2, "SM2"));
  BIGNUM* priv = nullptr;
  uint8_t point[65];
  size_t point_len = 0;
  if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) return false;
  Bn held(priv);
  SecretBytes value(kSm2Len);
  if (BN_bn2binpad(priv, value.data(), kSm2Len) != static_cast<int>(kSm2Len) ||
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1 ||
      point_len != sizeof point || point[0] != 0x04) {
    return false;
  }
  std::copy(point + 1, point + 1 + kSm2Len, pub->x.begin());
  std::copy(point + 1 + kSm2Len, point + 65, pub->y.begin());
  *d = value;
  return true;
}

bool Sm2PublicOf(const uint8_t* d, Sm2PublicKey* pub) {
  Bn priv(BN_bin2bn(d, kSm2Len, nullptr));
  BnCtx ctx(BN_CTX_new());
  Point point(EC_POINT_new(Curve()));
  uint8_t out[65];
  if (!priv || !ctx || !point || !InRange(priv.get()) ||
      EC_POINT_mul(Curve(), point.get(), priv.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(Curve(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, ctx.get()) !=
          sizeof out) {
    return false;
  }
  std::copy(out + 1, out + 1 + kSm2Len, pub->x.begin());
  std::copy(out + 1 + kSm2Len, out + 65, pub->y.begin());
  return true;
}

bool Sm2OnCurve(const Sm2PublicKey& pub) {
  auto encoded = Encoded(pub);
  BnCtx ctx(BN_CTX_new());
  Point point(EC_POINT_new(Curve()));
  return ctx && point &&
         EC_POINT_oct2point(Curve(), point.get(), encoded.data(), encoded.size(), ctx.get()) == 1 &&
         EC_POINT_is_on_curve(Curve(), point.get(), ctx.get()) == 1;
}

std::unique_ptr<Sm2PrivateKey> Sm2PrivateKey::Build(const uint8_t* d, const Sm2PublicKey& pub) {
  Pkey key = KeyOf(d, pub);
  if (!key) return nullptr;
  return std::unique_ptr<Sm2PrivateKey>(new Sm2PrivateKey(key.release()));
}

Sm2PrivateKey::~Sm2PrivateKey() {
  EVP_PKEY_CTX_free(sign_);
  EVP_PKEY_CTX_free(decrypt_);
  EVP_PKEY_free(key_);
}

namespace {

// The context of one kind of operation on a key, made and initialised the
// first time it is needed.
EVP_PKEY_CTX* ContextFor(EVP_PKEY* key, EVP_PKEY_CTX** slot, int (*init)(EVP_PKEY_CTX*)) {
  if (*slot) return *slot;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, kOwnSm2));
  if (!ctx || init(ctx.get()) != 1) return nullptr;
  return *slot = ctx.release();
}

}  // namespace

bool Sm2PrivateKey::Sign(const uint8_t* e, size_t e_len, uint8_t rs[64]) {
  // OpenSSL signs a 32-byte digest; e of another length stands for the
  // same integer once reduced modulo n, which the signature uses only so.
  Bn value(BN_bin2bn(e, static_cast<int>(e_len), nullptr));
  BnCtx bn_ctx(BN_CTX_new());
  uint8_t digest[kSm2Len];
  if (!value || !bn_ctx || BN_nnmod(value.get(), value.get(), EC_GROUP_get0_order(Curve()), bn_ctx.get()) != 1 ||
      BN_bn2binpad(value.get(), digest, kSm2Len) != static_cast<int>(kSm2Len)) {
    return false;
  }
  EVP_PKEY_CTX* ctx = ContextFor(key_, &sign_, EVP_PKEY_sign_init);
  uint8_t der[80];
  size_t der_len = sizeof der;
  if (!ctx || EVP_PKEY_sign(ctx, der, &der_len, digest, kSm2Len) != 1) return false;
  const unsigned char* p = der;
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  return sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, kSm2Len) == static_cast<int>(kSm2Len) &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + kSm2Len, kSm2Len) == static_cast<int>(kSm2Len);
}

bool Sm2PrivateKey::Decrypt(const uint8_t* cipher, size_t len, SecretBytes* plain) {
  if (len < kSm2CipherOverhead || cipher[0] != 0x04 || len > 0x7FFFFFF0u) return false;
  // An empty C2 is refused: its key stream t is empty, that is all zero,
  // which decryption must refuse; and the empty output buffer would make the
  // second decryption call a size query too, which never checks C3.
  size_t c2_len = len - kSm2CipherOverhead;
  if (c2_len == 0) return false;
  const uint8_t* x = cipher + 1;
  const uint8_t* y = cipher + 1 + kSm2Len;
  const uint8_t* c2 = cipher + 65;
  const uint8_t* c3 = cipher + len - 32;
  std::vector<uint8_t> body;
  if (!PutInteger(&body, x, kSm2Len) || !PutInteger(&body, y, kSm2Len) ||
      !PutDer(&body, V_ASN1_OCTET_STRING, false, c3, 32) || !PutDer(&body, V_ASN1_OCTET_STRING, false, c2, c2_len)) {
    return false;
  }
  std::vector<uint8_t> der;
  if (!PutDer(&der, V_ASN1_SEQUENCE, true, body.data(), body.size())) return false;
  EVP_PKEY_CTX* ctx = ContextFor(key_, &decrypt_, EVP_PKEY_decrypt_init);
  size_t out_len = 0;
  if (!ctx || EVP_PKEY_decrypt(ctx, nullptr, &out_len, der.data(), der.size()) != 1) return false;
  SecretBytes out(out_len);
  if (EVP_PKEY_decrypt(ctx, out.data(), &out_len, der.data(), der.size()) != 1 || out_len != c2_len) return false;
  *plain = SecretBytes(out.data(), out_len);
  return true;
}

bool Sm2DecryptString(const uint8_t* d, const Sm2PublicKey& pub, const uint8_t* cipher, size_t len,
                      SecretBytes* plain) {
  std::unique_ptr<Sm2PrivateKey> key = Sm2PrivateKey::Build(d, pub);
  return key && key->Decrypt(cipher, len, plain);
}

}  // namespace lumo::token
