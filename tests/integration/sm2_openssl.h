// OpenSSL as the other party of the SM2 tests: keys from and to the
// module's blobs, signatures verified, ciphertexts made, in OpenSSL's own
// forms (DER signatures and DER ciphertexts).
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <skf.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace skf::itest {

struct PkeyFree {
  // unique_ptr does not call this for a null pointer, and it gives up one reference, which frees
  // the key when it was the last.
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key as PEM: its SubjectPublicKeyInfo, or its PKCS #8 private key.
inline std::string KeyPem(EVP_PKEY *key, bool private_key) {
  BIO *bio = BIO_new(BIO_s_mem());
  if (private_key) {
    // The null cipher leaves the private key unencrypted, so no passphrase is needed to read it
    // back.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char *data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free. A length of zero
  // or less gives an empty string.
  std::string pem(data, static_cast<size_t>(len > 0 ? len : 0));
  BIO_free(bio);
  return pem;
}

inline std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// point is the uncompressed form 04 || X || Y, 65 bytes for SM2. A null priv makes a public key
// only; otherwise priv must stay alive until the parameters are built, and the caller still owns
// it.
inline Pkey PkeyFrom(const uint8_t *point, size_t point_len, const BIGNUM *priv) {
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, point_len);
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // The selection has to follow priv, because a key pair import expects the private value among
  // the parameters.
  EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// The public key of an ECCPUBLICKEYBLOB as OpenSSL's key.
inline Pkey PublicKeyOf(const ECCPUBLICKEYBLOB &blob) {
  // 04 marks an uncompressed point. The blob right-aligns each 32-byte coordinate in a wider
  // field, hence the offset of 32 when copying.
  uint8_t point[65] = {0x04};
  std::memcpy(point + 1, blob.XCoordinate + 32, 32);
  std::memcpy(point + 33, blob.YCoordinate + 32, 32);
  return PkeyFrom(point, sizeof point, nullptr);
}

// A fresh SM2 key pair made by OpenSSL, with its blobs.
struct OpenSslKeyPair {
  Pkey key;
  // Value initialisation matters: NewKeyPair writes the low 32 bytes of each number, and the
  // leading bytes have to be zero.
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB pri{};
};
inline OpenSslKeyPair NewKeyPair() {
  OpenSslKeyPair pair;
  pair.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  uint8_t point[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(pair.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  // Starting from null makes OpenSSL allocate the number, which is then freed here with its
  // contents wiped.
  BIGNUM *d = nullptr;
  EVP_PKEY_get_bn_param(pair.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
  pair.pub.BitLen = 256;
  // Byte 0 of point is the format mark, so X starts at 1 and Y at 33.
  std::memcpy(pair.pub.XCoordinate + 32, point + 1, 32);
  std::memcpy(pair.pub.YCoordinate + 32, point + 33, 32);
  pair.pri.BitLen = 256;
  // The padded form keeps the number right-aligned: a d of 31 significant bytes gets one leading
  // zero, where a plain conversion would shift it by a byte.
  BN_bn2binpad(d, pair.pri.PrivateKey + 32, 32);
  BN_clear_free(d);
  return pair;
}

// Whether OpenSSL's SM2 accepts the signature blob over the 32-byte digest.
inline bool OpenSslVerifies(EVP_PKEY *key, const std::vector<uint8_t> &digest, const ECCSIGNATUREBLOB &sig) {
  ECDSA_SIG *s = ECDSA_SIG_new();
  // set0 hands both numbers to s, so freeing s frees them too.
  ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
  unsigned char *der = nullptr;
  int der_len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The digest is verified as given, with no hashing and no identity value mixed in, so the caller
  // must already have included the signer's identity in it.
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// OpenSSL's SM2 encryption of plain to key, in its DER form (SEQUENCE of
// x, y, C3 and C2), as `openssl pkeyutl -encrypt` writes it.
inline std::vector<uint8_t> OpenSslEncryptDer(EVP_PKEY *key, const std::vector<uint8_t> &plain) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t der_len = 0;
  EVP_PKEY_encrypt_init(ctx);
  // Without an output buffer this call only reports an upper bound. DER integers vary in length,
  // so the second call sets the real size and the vector is cut to it.
  EVP_PKEY_encrypt(ctx, nullptr, &der_len, plain.data(), plain.size());
  std::vector<uint8_t> der(der_len);
  EVP_PKEY_encrypt(ctx, der.data(), &der_len, plain.data(), plain.size());
  EVP_PKEY_CTX_free(ctx);
  der.resize(der_len);
  return der;
}

// An OpenSSL DER SM2 ciphertext as an ECCCIPHERBLOB (164 bytes and C2).
inline std::vector<uint8_t> CipherBlobFromDer(const std::vector<uint8_t> &der) {
  // The parser advances the pointer it is given, so it gets a separate one.
  const unsigned char *p = der.data();
  ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (!seq || sk_ASN1_TYPE_num(seq) != 4) return {};
  const ASN1_OCTET_STRING *hash = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
  const ASN1_OCTET_STRING *c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
  // At least one Cipher byte is allocated even for an empty C2. With 16 bytes of C2 the blob takes
  // 164 + 16 = 180 bytes, all zero at first, which leaves the unused high halves of the
  // coordinates zero.
  std::vector<uint8_t> blob(offsetof(ECCCIPHERBLOB, Cipher) +
                            std::max<size_t>(static_cast<size_t>(ASN1_STRING_length(c2)), 1));
  auto *c = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  BIGNUM *x = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, 0)->value.integer, nullptr);
  BIGNUM *y = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, 1)->value.integer, nullptr);
  // DER drops leading zeros from an integer, and padding to 32 bytes restores them.
  BN_bn2binpad(x, c->XCoordinate + 32, 32);
  BN_bn2binpad(y, c->YCoordinate + 32, 32);
  std::memcpy(c->HASH, ASN1_STRING_get0_data(hash), 32);
  c->CipherLen = static_cast<ULONG>(ASN1_STRING_length(c2));
  std::memcpy(c->Cipher, ASN1_STRING_get0_data(c2), c->CipherLen);
  BN_free(x);
  BN_free(y);
  // hash and c2 point into seq, so it can be released only after both copies.
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return blob;
}

// OpenSSL's SM2 encryption of plain to key, as an ECCCIPHERBLOB.
inline std::vector<uint8_t> OpenSslEncrypt(EVP_PKEY *key, const std::vector<uint8_t> &plain) {
  return CipherBlobFromDer(OpenSslEncryptDer(key, plain));
}

// OpenSSL's SM2 decryption of an ECCCIPHERBLOB, re-encoded to OpenSSL's DER
// form; empty when OpenSSL refuses it.
inline std::vector<uint8_t> OpenSslDecryptBlob(EVP_PKEY *key, const ECCCIPHERBLOB &blob) {
  ASN1_SEQUENCE_ANY *seq = sk_ASN1_TYPE_new_null();
  auto push = [&](int type, void *value) {
    ASN1_TYPE *t = ASN1_TYPE_new();
    // The ASN1_TYPE takes ownership of value, so freeing the sequence later releases the integers
    // and octet strings as well.
    ASN1_TYPE_set(t, type, value);
    sk_ASN1_TYPE_push(seq, t);
  };
  for (const uint8_t *coordinate : {blob.XCoordinate + 32, blob.YCoordinate + 32}) {
    BIGNUM *v = BN_bin2bn(coordinate, 32, nullptr);
    push(V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v, nullptr));
    BN_free(v);
  }
  // OpenSSL expects the hash before C2. The ciphertext runs on past the declared struct for
  // CipherLen bytes, so blob must refer to the full buffer and not to a copy of the struct.
  for (const auto &[bytes, len] : {std::pair<const uint8_t *, ULONG>{blob.HASH, 32}, {blob.Cipher, blob.CipherLen}}) {
    ASN1_OCTET_STRING *o = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(o, bytes, static_cast<int>(len));
    push(V_ASN1_OCTET_STRING, o);
  }
  unsigned char *der = nullptr;
  int der_len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t out_len = 0;
  std::vector<uint8_t> out;
  if (der_len > 0 && EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_decrypt(ctx, nullptr, &out_len, der, static_cast<size_t>(der_len)) == 1) {
    out.resize(out_len);
    if (EVP_PKEY_decrypt(ctx, out.data(), &out_len, der, static_cast<size_t>(der_len)) == 1) {
      out.resize(out_len);
    } else {
      // out was already sized for the plaintext, so it is emptied lest a refused ciphertext look
      // like a result.
      out.clear();
    }
  }
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return out;
}

// SM4-ECB of whole blocks.
inline std::vector<uint8_t> Sm4EcbEncrypt(const std::vector<uint8_t> &key, const uint8_t *in, size_t len) {
  std::vector<uint8_t> out(len);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  // len must be a multiple of 16. With padding off, Update emits each block at once, 32 bytes in
  // giving 32 out, and nothing is left for a final call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in, static_cast<int>(len));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace skf::itest
