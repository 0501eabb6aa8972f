// OpenSSL as the other party of the RSA tests: keys to and from the
// module's blobs, PKCS #1 v1.5 signatures verified and ciphertexts made.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <skf.h>

#include <cstring>
#include <string>
#include <vector>

#include "integration/sm2_openssl.h"
#include "support/openssl_rsa.h"

namespace skf::itest {


inline std::vector<uint8_t> BnBytes(const BIGNUM *bn, size_t width) {
  std::vector<uint8_t> out(width);
  BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  return out;
}

inline std::vector<uint8_t> KeyParam(EVP_PKEY *key, const char *name, size_t width) {
  BIGNUM *bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::vector<uint8_t> out = width ? BnBytes(bn, width) : BnBytes(bn, static_cast<size_t>(BN_num_bytes(bn)));
  BN_clear_free(bn);
  return out;
}

inline void PutRight(uint8_t *field, size_t field_len, const std::vector<uint8_t> &value) {
  std::memset(field, 0, field_len);
  std::memcpy(field + field_len - value.size(), value.data(), value.size());
}

inline Pkey NewRsaKey(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }

// The RSAPRIVATEKEYBLOB of an OpenSSL key pair.
inline RSAPRIVATEKEYBLOB PrivateBlobOf(EVP_PKEY *key) {
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key)), h = k / 2;
  RSAPRIVATEKEYBLOB b{};
  b.AlgID = SGD_RSA;
  b.BitLen = static_cast<ULONG>(8 * k);
  PutRight(b.Modulus, sizeof b.Modulus, KeyParam(key, OSSL_PKEY_PARAM_RSA_N, k));
  PutRight(b.PublicExponent, sizeof b.PublicExponent, KeyParam(key, OSSL_PKEY_PARAM_RSA_E, 0));
  PutRight(b.PrivateExponent, sizeof b.PrivateExponent, KeyParam(key, OSSL_PKEY_PARAM_RSA_D, k));
  PutRight(b.Prime1, sizeof b.Prime1, KeyParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1, h));
  PutRight(b.Prime2, sizeof b.Prime2, KeyParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2, h));
  PutRight(b.Prime1Exponent, sizeof b.Prime1Exponent, KeyParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, h));
  PutRight(b.Prime2Exponent, sizeof b.Prime2Exponent, KeyParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, h));
  PutRight(b.Coefficient, sizeof b.Coefficient, KeyParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h));
  return b;
}

// The OpenSSL public key of a blob: the last BitLen / 8 bytes of Modulus
// and the whole exponent field.
inline Pkey PublicKeyOf(const RSAPUBLICKEYBLOB &blob) {
  const size_t k = blob.BitLen / 8;
  return Pkey(NewRsaPublicKey(blob.Modulus + sizeof blob.Modulus - k, k, blob.PublicExponent,
                              sizeof blob.PublicExponent));
}

// The DigestInfo of SHA-256 over msg, the bytes a PKCS #1 v1.5 signer signs.
inline std::vector<uint8_t> Sha256DigestInfo(const std::vector<uint8_t> &msg) {
  static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<uint8_t> out(kPrefix, kPrefix + sizeof kPrefix);
  out.resize(sizeof kPrefix + SHA256_DIGEST_LENGTH);
  SHA256(msg.data(), msg.size(), out.data() + sizeof kPrefix);
  return out;
}

// Whether OpenSSL accepts sig as the PKCS #1 v1.5 SHA-256 signature of msg.
inline bool OpenSslVerifiesSha256(EVP_PKEY *key, const std::vector<uint8_t> &msg, const uint8_t *sig, size_t sig_len) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, sig_len, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline std::vector<uint8_t> OpenSslSignSha256(EVP_PKEY *key, const std::vector<uint8_t> &msg) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  std::vector<uint8_t> sig(len);
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// The PKCS #1 RSAPrivateKey of a key pair in DER.
inline std::vector<uint8_t> PrivateKeyDer(EVP_PKEY *key) {
  unsigned char *der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

inline std::vector<uint8_t> HexBytes(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace skf::itest
