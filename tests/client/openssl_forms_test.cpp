// The OpenSSL forms of SKF blobs, checked against OpenSSL itself: the host's
// SM2 signer digest against OpenSSL's own Z, DigestInfo against OpenSSL's
// PKCS #1 v1.5 encoding, and blob round trips.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "client/openssl_forms.h"

namespace {

using skfclient::Bytes;
using skfclient::PkeyPtr;

// Makes fresh keys on each run and lets OpenSSL judge the conversions: what the client code builds
// must verify, sign or re-encode exactly as OpenSSL's own output does. Generate returns an empty
// pointer when any step fails, so tests assert on the key or on its first conversion before going
// further. An rsa_bits of 0 leaves the key size unset, as SM2 needs. Round trips compare DER
// bytes, since two key objects for the same key are different pointers.
PkeyPtr Generate(const char *type, int rsa_bits = 0) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY *key = nullptr;
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
      (rsa_bits == 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, rsa_bits) == 1))
    EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return PkeyPtr(key);
}

TEST(OpenSslForms, HostSm2DigestIsWhatOpenSslSignsWithTheId) {
  PkeyPtr key = Generate("SM2");
  ASSERT_TRUE(key);
  ECCPUBLICKEYBLOB pub{};
  ASSERT_TRUE(skfclient::EccBlobOf(key.get(), &pub));
  const std::string message = "order 42";
  for (const std::string &id : {std::string(skfclient::kDefaultSm2Id), std::string("alice@example"), std::string()}) {
    SCOPED_TRACE(id);
    // OpenSSL signs the message with Z of the ID ...
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    // A DER signature of two 32-byte numbers takes at most 72 bytes: 2 for the sequence and 35 for
    // each integer.
    size_t sig_len = 80;
    unsigned char sig[80];
    ASSERT_EQ(EVP_DigestSignInit(md, &pctx, EVP_sm3(), nullptr, key.get()), 1);
    // The ID enters the hash ahead of the message, so it must be set after the init and before any
    // data is signed. The context belongs to md and is not freed separately.
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()), 1);
    ASSERT_EQ(EVP_DigestSign(md, sig, &sig_len, reinterpret_cast<const unsigned char *>(message.data()),
                             message.size()),
              1);
    EVP_MD_CTX_free(md);
    // ... and that signature verifies over the host's e as a plain digest.
    uint8_t e[32];
    ASSERT_TRUE(skfclient::Sm2Digest(pub, id, reinterpret_cast<const uint8_t *>(message.data()), message.size(), e));
    EVP_PKEY_CTX *vctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(vctx), 1);
    // No digest is set on this context, so e is taken as the finished hash. It matches only if
    // Sm2Digest used the same ID, public key and message.
    EXPECT_EQ(EVP_PKEY_verify(vctx, sig, sig_len, e, sizeof e), 1);
    EVP_PKEY_CTX_free(vctx);
    // The signature converts to a blob and back to the same DER.
    ECCSIGNATUREBLOB blob{};
    ASSERT_TRUE(skfclient::Sm2SignatureBlobOf(Bytes(sig, sig + sig_len), &blob));
    // Equal bytes require the integers to be rebuilt in minimal form: leading zeros dropped, and a
    // zero byte added when the top bit is set.
    EXPECT_EQ(skfclient::Sm2SignatureDer(blob), Bytes(sig, sig + sig_len));
  }
}

TEST(OpenSslForms, DigestInfoIsOpenSslsPkcs1Encoding) {
  PkeyPtr key = Generate("RSA", 1024);
  ASSERT_TRUE(key);
  struct Case {
    const char *name;
    const EVP_MD *md;
  };
  // The spelling "sha-256" checks that case and hyphen do not matter in a digest name.
  for (const Case &c : {Case{"SHA1", EVP_sha1()}, Case{"sha-256", EVP_sha256()}, Case{"SHA384", EVP_sha384()},
                        Case{"SHA512", EVP_sha512()}}) {
    SCOPED_TRACE(c.name);
    const size_t digest_len = static_cast<size_t>(EVP_MD_get_size(c.md));
    Bytes digest(digest_len, 0x5a);
    // 128 bytes is the signature size of a 1024-bit key.
    unsigned char with_md[128], raw[128];
    size_t with_md_len = sizeof with_md, raw_len = sizeof raw;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    // With a digest set, OpenSSL puts the DigestInfo prefix before the hash itself. The second
    // signature below sets none, so there the prefix must come from DigestInfoOf. This padding has
    // no random part, so equal input gives equal signatures.
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, c.md), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, with_md, &with_md_len, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    Bytes info = skfclient::DigestInfoOf(c.name, digest.data(), digest.size());
    ASSERT_FALSE(info.empty());
    ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, raw, &raw_len, info.data(), info.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(Bytes(raw, raw + raw_len), Bytes(with_md, with_md + with_md_len));
    EXPECT_TRUE(skfclient::DigestInfoOf(c.name, digest.data(), digest_len - 1).empty());
  }
  EXPECT_EQ(skfclient::DigestInfoPrefix("MD5"), nullptr);
}

TEST(OpenSslForms, PublicKeyBlobsRoundTrip) {
  PkeyPtr sm2 = Generate("SM2"), rsa = Generate("RSA", 1024);
  ECCPUBLICKEYBLOB ecc{};
  RSAPUBLICKEYBLOB rsa_blob{};
  ASSERT_TRUE(skfclient::EccBlobOf(sm2.get(), &ecc));
  ASSERT_TRUE(skfclient::RsaBlobOf(rsa.get(), &rsa_blob));
  // The refusal must also leave ecc as it was, because the next check still reads the SM2 key from
  // it.
  EXPECT_FALSE(skfclient::EccBlobOf(rsa.get(), &ecc));
  EXPECT_EQ(skfclient::PublicKeyDer(skfclient::Sm2PublicKeyOf(ecc).get()), skfclient::PublicKeyDer(sm2.get()));
  EXPECT_EQ(skfclient::PublicKeyDer(skfclient::RsaPublicKeyOf(rsa_blob).get()), skfclient::PublicKeyDer(rsa.get()));
  ECCPUBLICKEYBLOB empty{};
  EXPECT_FALSE(skfclient::Sm2PublicKeyOf(empty));
}

TEST(OpenSslForms, Sm2CiphertextDerAndBlobRoundTrip) {
  PkeyPtr key = Generate("SM2");
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // sizeof counts the terminating NUL, so 18 bytes are encrypted.
  const unsigned char plain[] = "session key bytes";
  unsigned char der[256];
  size_t der_len = sizeof der;
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, der, &der_len, plain, sizeof plain), 1);
  EVP_PKEY_CTX_free(ctx);
  Bytes blob = skfclient::Sm2CipherBlobOfDer(Bytes(der, der + der_len));
  // The blob ends with the ciphertext itself, so its size is counted from the offset of Cipher;
  // sizeof the struct would include the placeholder array and padding.
  ASSERT_EQ(blob.size(), offsetof(ECCCIPHERBLOB, Cipher) + sizeof plain);
  EXPECT_EQ(skfclient::Sm2CipherDerOfBlob(blob.data(), blob.size()), Bytes(der, der + der_len));
  // A blob that states more than it holds is refused, not read past.
  EXPECT_TRUE(skfclient::Sm2CipherDerOfBlob(blob.data(), blob.size() - 1).empty());
  // Cut by one byte, the DER states a longer sequence than it holds and must give an empty result.
  EXPECT_TRUE(skfclient::Sm2CipherBlobOfDer(Bytes(der, der + der_len - 1)).empty());
}

}  // namespace
