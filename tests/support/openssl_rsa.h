// OpenSSL as the other party of the token's and the module's RSA tests: a
// public key from a modulus and exponent, and PKCS #1 v1.5 encryption to it.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The public key of an RSA modulus and exponent (big-endian bytes). The caller
// frees it with EVP_PKEY_free; null when OpenSSL refuses the values.
inline EVP_PKEY *NewRsaPublicKey(const uint8_t *n, size_t n_len, const uint8_t *e, size_t e_len) {
  BIGNUM *bn_n = BN_bin2bn(n, static_cast<int>(n_len), nullptr);
  BIGNUM *bn_e = BN_bin2bn(e, static_cast<int>(e_len), nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

// PKCS #1 v1.5 encryption (block type 2) to key.
inline std::vector<uint8_t> OpenSslEncryptPkcs1(EVP_PKEY *key, const std::vector<uint8_t> &plain) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  std::vector<uint8_t> out(len);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size());
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}
