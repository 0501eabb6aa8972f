// A 1024-bit RSA key pair made once per process, for the harnesses' RSA
// steps: generating a key on every run would take most of the run's time.
// The values are big-endian, n and d as 128 bytes, the CRT values as 64,
// e from its first non-zero byte on.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace skf::fuzz {

struct FuzzRsaKey {
  static constexpr uint32_t kBits = 1024, kLen = kBits / 8, kHalf = kLen / 2;
  EVP_PKEY *pkey = nullptr;
  std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
  std::vector<uint8_t> der;  // PKCS #1 RSAPrivateKey

  // PKCS #1 v1.5 encryption (block type 2) of `plain` under the public key;
  // empty when OpenSSL refuses it (too long).
  std::vector<uint8_t> Encrypt(const std::vector<uint8_t> &plain) const {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    std::vector<uint8_t> out(kLen);
    size_t len = out.size();
    bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
  }
};

inline std::vector<uint8_t> RsaParam(EVP_PKEY *key, const char *name, size_t width) {
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) std::abort();
  size_t len = width ? width : static_cast<size_t>(BN_num_bytes(bn));
  std::vector<uint8_t> out(len);
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0) std::abort();
  BN_clear_free(bn);
  return out;
}

inline const FuzzRsaKey &RsaKeyOnce() {
  static const FuzzRsaKey key = [] {
    FuzzRsaKey k;
    k.pkey = EVP_RSA_gen(FuzzRsaKey::kBits);
    if (!k.pkey) std::abort();
    k.n = RsaParam(k.pkey, OSSL_PKEY_PARAM_RSA_N, FuzzRsaKey::kLen);
    k.e = RsaParam(k.pkey, OSSL_PKEY_PARAM_RSA_E, 0);
    k.d = RsaParam(k.pkey, OSSL_PKEY_PARAM_RSA_D, FuzzRsaKey::kLen);
    k.p = RsaParam(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, FuzzRsaKey::kHalf);
    k.q = RsaParam(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, FuzzRsaKey::kHalf);
    k.dp = RsaParam(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, FuzzRsaKey::kHalf);
    k.dq = RsaParam(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, FuzzRsaKey::kHalf);
    k.qinv = RsaParam(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, FuzzRsaKey::kHalf);
    unsigned char *der = nullptr;
    int len = i2d_PrivateKey(k.pkey, &der);
    if (len <= 0) std::abort();
    k.der.assign(der, der + len);
    OPENSSL_free(der);
    return k;
  }();
  return key;
}

}  // namespace skf::fuzz
