// Generated RSA keys for the unit tests, in OpenSSL's form and as the two
// blobs, with OpenSSL's side of each operation.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <skf.h>

#include <cstring>
#include <map>
#include <memory>

#include "unit/engines_vectors.h"

namespace skf::rsa_test {

// The output is sized to the 32 bytes of a SHA-256 digest, so the length EVP_Digest could report
// is not requested. A failed digest marks the test as failed but still returns, with out as it
// stands.
inline Bytes Sha256(const Bytes &data) {
  Bytes out(32);
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr), 1);
  return out;
}

// The DER DigestInfo of SHA-256 over msg: what a caller passes as pbData.
inline Bytes Sha256DigestInfo(const Bytes &msg) {
  // The prefix is 19 bytes, so with the 32-byte digest the result is 51 bytes long, whatever the
  // size of msg.
  Bytes info = HexBytes("3031300d060960864801650304020105000420");
  Bytes digest = Sha256(msg);
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// Places a big-endian value (leading zero bytes dropped) right-aligned.
inline void PutField(uint8_t *field, size_t field_len, Bytes value) {
  while (!value.empty() && value.front() == 0) value.erase(value.begin());
  // ASSERT_LE returns from the function on failure, which is why this helper returns void. The
  // field is then left untouched, and the caller carries on.
  ASSERT_LE(value.size(), field_len);
  std::memset(field, 0, field_len);
  // For example, 01 00 01 in a 4-byte field is copied to offset 4 - 3 = 1 and reads 00 01 00 01.
  std::memcpy(field + field_len - value.size(), value.data(), value.size());
}

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

// Starting from a null bn makes OpenSSL allocate the number, which this function then owns.
// BN_bn2bin writes no leading zeros, so the result can be shorter than its blob field and PutField
// has to align it. The number is wiped when freed because some callers ask for private parts.
inline Bytes BnParam(EVP_PKEY *pkey, const char *name) {
  BIGNUM *bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

// A generated key in OpenSSL's form and as the two blobs.
struct RsaKey {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  RSAPUBLICKEYBLOB pub{};
  RSAPRIVATEKEYBLOB pri{};
  size_t k = 0;

  // bits must be a multiple of 8 for k to be the exact modulus length in bytes: 2048 gives 256.
  explicit RsaKey(unsigned bits) : pkey(EVP_RSA_gen(bits)), k(bits / 8) {
    pub.AlgID = pri.AlgID = SGD_RSA;
    pub.BitLen = pri.BitLen = bits;
    PutField(pub.Modulus, sizeof pub.Modulus, BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N));
    PutField(pub.PublicExponent, sizeof pub.PublicExponent, BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E));
    std::memcpy(pri.Modulus, pub.Modulus, sizeof pub.Modulus);
    std::memcpy(pri.PublicExponent, pub.PublicExponent, sizeof pub.PublicExponent);
    PutField(pri.PrivateExponent, sizeof pri.PrivateExponent, BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_D));
    PutField(pri.Prime1, sizeof pri.Prime1, BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
    PutField(pri.Prime2, sizeof pri.Prime2, BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
    PutField(pri.Prime1Exponent, sizeof pri.Prime1Exponent, BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1));
    PutField(pri.Prime2Exponent, sizeof pri.Prime2Exponent, BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2));
    PutField(pri.Coefficient, sizeof pri.Coefficient, BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  }

  // The modulus sits at the end of its field, so its last k bytes are the value without padding.
  // In a 256-byte field, a 1024-bit key yields bytes 128 to 255.
  Bytes Modulus() const { return Bytes(pub.Modulus + sizeof pub.Modulus - k, pub.Modulus + sizeof pub.Modulus); }

  // OpenSSL's private-key side: sign(PKCS #1 type 1) or raw, and decrypt.
  Bytes Sign(const Bytes &in, int padding) const { return Run(EVP_PKEY_sign_init, EVP_PKEY_sign, in, padding); }
  Bytes Decrypt(const Bytes &in) const { return Run(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, in, RSA_PKCS1_PADDING); }
  // Without padding, the input must be exactly k bytes long. Applied to a signature, this gives
  // back the whole padded block, so a test can look at the padding itself.
  Bytes RawPublic(const Bytes &in) const { return Run(EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, in, RSA_NO_PADDING); }

 private:
  // The sign, decrypt and encrypt calls of OpenSSL share one signature, so the init and operation
  // functions can be passed in as a pair.
  template <typename Init, typename Op>
  Bytes Run(Init init, Op op, const Bytes &in, int padding) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    // len goes in as the room and comes back as the bytes written. 512 bytes hold the result of
    // keys up to 4096 bits.
    size_t len = 512;
    Bytes out(len);
    // The order matters: the padding can be set only after init has chosen the operation.
    if (init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        op(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) {
      ADD_FAILURE() << "OpenSSL refused the operation";
      return {};
    }
    out.resize(len);
    return out;
  }
};

// Keys are generated once per test process.
inline const RsaKey &Key(unsigned bits) {
  static std::map<unsigned, std::unique_ptr<RsaKey>> keys;
  // A first request inserts an empty pointer, which the next line fills. The map owns each key
  // through a pointer, so references handed out earlier stay valid as more sizes are added.
  auto &key = keys[bits];
  if (!key) key = std::make_unique<RsaKey>(bits);
  return *key;
}

}  // namespace skf::rsa_test
