// Session-key transport end to end, with OpenSSL as the other party: the
// key an export wraps for an OpenSSL key pair decrypts with OpenSSL to the
// key behind the returned handle, and a key OpenSSL wraps for a
// container's SM2 or RSA encryption key opens on the software token as a
// handle that encrypts like that key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <skf.h>

#include <cstring>
#include <vector>

#include "integration/skf_fixture.h"
#include "integration/rsa_openssl.h"
#include "integration/sm2_openssl.h"

namespace skf::itest {

// Checks that a session key survives wrapping in both directions between a container and OpenSSL.
// Transport prepares an application and a container with an SM2 encryption pair, and the tests
// repeat each transfer for SM4 and AES-256. They compare ciphertexts instead of key bytes:
// HandleEcb encrypts one block through the handle, OpenSslEcb encrypts it under the bytes OpenSSL
// unwrapped or wrapped, and equal results mean equal keys.
DEVHANDLE ConnectAuthenticated(const char *number);  // applications_test.cpp

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kUserPin[] = "87654321";

const EVP_CIPHER *EcbOf(ULONG alg) { return alg == SGD_AES256_ECB ? EVP_aes_256_ecb() : EVP_sm4_ecb(); }

// One block in ECB under a key, by OpenSSL.
Bytes OpenSslEcb(ULONG alg, const Bytes &key, const Bytes &block) {
  Bytes out(block.size() + 16);
  int n = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EcbOf(alg), nullptr, key.data(), nullptr);
  // With padding off, a whole block comes out of the update call in full, so no final call
  // follows.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The same block under a session-key handle.
Bytes HandleEcb(HANDLE key, const Bytes &block) {
  // The zeroed parameter asks for no padding and ECB needs no IV, so the result is as long as the
  // block and out has no spare room.
  BLOCKCIPHERPARAM param{};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns Bytes.
  EXPECT_EQ(SKF(SKF_EncryptInit)(key, param), SAR_OK);
  Bytes out(block.size());
  ULONG len = ULONG(out.size());
  EXPECT_EQ(SKF(SKF_Encrypt)(key, const_cast<BYTE *>(block.data()), ULONG(block.size()), out.data(), &len), SAR_OK);
  out.resize(len);
  return out;
}

struct Case {
  ULONG alg;
  size_t key_len;
};
constexpr Case kCases[] = {{SGD_SM4_ECB, 16}, {SGD_AES256_ECB, 32}};

class Transport : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken("USBKEY  QRVL01");
    DEVHANDLE dev = ConnectAuthenticated("769");
    ASSERT_EQ(SKF(SKF_CreateApplication)(dev, S("APP"), S("12345678"), 5, S(kUserPin), 5, SECURE_USER_ACCOUNT, &app),
              SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF(SKF_VerifyPIN)(app, USER_TYPE, S(kUserPin), &retry), SAR_OK);
    ASSERT_EQ(SKF(SKF_CreateContainer)(app, S("c"), &container), SAR_OK);
    // FALSE chooses the encryption pair, the one SKF_ImportSessionKey unwraps with; enc keeps its
    // public half so that OpenSSL can wrap to it.
    ASSERT_EQ(SKF(SKF_GenECCKeyPairExVexa)(container, FALSE, SGD_SM2_1, &enc), SAR_OK);
  }

  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  ECCPUBLICKEYBLOB enc{};
  // One block for either cipher: SM4 and AES-256 both work on 16 bytes although their keys differ
  // in length.
  const Bytes block = Bytes(16, 0x3C);
};

TEST_F(Transport, EccExportDecryptsWithOpenSslToTheHandlesKey) {
  OpenSslKeyPair peer = NewKeyPair();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.alg);
    // The blob is measured up to Cipher plus the key: 164 + 16 = 180 bytes for SM4, 164 + 32 = 196
    // for AES-256.
    Bytes blob(offsetof(ECCCIPHERBLOB, Cipher) + c.key_len);
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    HANDLE key = nullptr;
    ASSERT_EQ(SKF(SKF_ECCExportSessionKey)(container, c.alg, &peer.pub, cipher, &key), SAR_OK);
    EXPECT_EQ(cipher->CipherLen, c.key_len);
    Bytes unwrapped = OpenSslDecryptBlob(peer.key.get(), *cipher);
    ASSERT_EQ(unwrapped.size(), c.key_len);
    EXPECT_EQ(HandleEcb(key, block), OpenSslEcb(c.alg, unwrapped, block));
    EXPECT_EQ(SKF(SKF_CloseHandle)(key), SAR_OK);
  }
}

TEST_F(Transport, RsaExportDecryptsWithOpenSslToTheHandlesKey) {
  Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  ASSERT_TRUE(rsa);
  RSAPUBLICKEYBLOB pub{};
  pub.AlgID = SGD_RSA;
  pub.BitLen = 2048;
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  // BN_bn2binpad writes big-endian and fills the left with zeros, so an exponent of 65537 becomes
  // 0, 1, 0, 1 in its 4 bytes.
  BN_bn2binpad(n, pub.Modulus, 256);
  BN_bn2binpad(e, pub.PublicExponent, 4);
  BN_free(n);
  BN_free(e);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.alg);
    ULONG len = 0;
    HANDLE key = nullptr;
    ASSERT_EQ(SKF(SKF_RSAExportSessionKey)(container, c.alg, &pub, nullptr, &len, &key), SAR_OK);
    ASSERT_EQ(len, 256u);
    EXPECT_EQ(key, nullptr) << "a size query opens no key";
    Bytes wrapped(len);
    // len still holds 256 from the size query and now serves as the capacity of wrapped.
    ASSERT_EQ(SKF(SKF_RSAExportSessionKey)(container, c.alg, &pub, wrapped.data(), &len, &key), SAR_OK);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa.get(), nullptr);
    Bytes unwrapped(256);
    // Capacity on the way in, key length on the way out: 256 becomes 16 or 32.
    size_t out_len = unwrapped.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, unwrapped.data(), &out_len, wrapped.data(), wrapped.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    unwrapped.resize(out_len);
    ASSERT_EQ(unwrapped.size(), c.key_len);
    EXPECT_EQ(HandleEcb(key, block), OpenSslEcb(c.alg, unwrapped, block));
    EXPECT_EQ(SKF(SKF_CloseHandle)(key), SAR_OK);
  }
}

TEST_F(Transport, AKeyOpenSslWrapsForTheContainerImportsAsThatKey) {
  Pkey container_key = PublicKeyOf(enc);
  ASSERT_TRUE(container_key);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.alg);
    Bytes known = RandomBytes(c.key_len);
    Bytes blob = OpenSslEncrypt(container_key.get(), known);  // exactly 164 + key length bytes
    ASSERT_EQ(blob.size(), offsetof(ECCCIPHERBLOB, Cipher) + c.key_len);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF(SKF_ImportSessionKey)(container, c.alg, blob.data(), ULONG(blob.size()), &key), SAR_OK);
    EXPECT_EQ(HandleEcb(key, block), OpenSslEcb(c.alg, known, block));
    EXPECT_EQ(SKF(SKF_CloseHandle)(key), SAR_OK);
    blob[128] ^= 1;  // the check value C3
    // key still holds the value of the closed handle; without this reset the null check below
    // could not show that a refused import hands out no handle.
    key = nullptr;
    EXPECT_NE(SKF(SKF_ImportSessionKey)(container, c.alg, blob.data(), ULONG(blob.size()), &key), SAR_OK);
    EXPECT_EQ(key, nullptr);
  }
  // A container without an encryption key pair has nothing to unwrap with.
  HCONTAINER sign_only = nullptr;
  ASSERT_EQ(SKF(SKF_CreateContainer)(app, S("s"), &sign_only), SAR_OK);
  ECCPUBLICKEYBLOB sign_pub{};
  ASSERT_EQ(SKF(SKF_GenECCKeyPair)(sign_only, SGD_SM2_1, &sign_pub), SAR_OK);
  // The blob is well formed and made for the container's own signature key, so the refusal comes
  // from the absent encryption pair and not from damaged data.
  Bytes blob = OpenSslEncrypt(PublicKeyOf(sign_pub).get(), Bytes(16, 1));
  HANDLE key = nullptr;
  EXPECT_EQ(SKF(SKF_ImportSessionKey)(sign_only, SGD_SM4_ECB, blob.data(), ULONG(blob.size()), &key),
            SAR_CERTNOTFOUNTERR);
}

TEST_F(Transport, AKeyOpenSslWrapsForAnRsaContainerImportsAsThatKey) {
  HCONTAINER rsa = nullptr;
  ASSERT_EQ(SKF(SKF_CreateContainer)(app, S("r"), &rsa), SAR_OK);
  RSAPUBLICKEYBLOB rsa_enc{};
  // A 1024-bit pair makes every wrapped key 128 bytes long, and PKCS #1 v1.5 leaves room for 128 -
  // 11 = 117 bytes, enough for either key.
  ASSERT_EQ(SKF(SKF_GenRSAKeyPairExVexa)(rsa, FALSE, 1024, &rsa_enc), SAR_OK);
  Pkey rsa_key = PublicKeyOf(rsa_enc);
  ASSERT_TRUE(rsa_key);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.alg);
    Bytes known = RandomBytes(c.key_len);
    Bytes wrapped = OpenSslEncryptPkcs1(rsa_key.get(), known);
    ASSERT_EQ(wrapped.size(), 128u);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF(SKF_ImportSessionKey)(rsa, c.alg, wrapped.data(), ULONG(wrapped.size()), &key), SAR_OK);
    EXPECT_EQ(HandleEcb(key, block), OpenSslEcb(c.alg, known, block));
    EXPECT_EQ(SKF(SKF_CloseHandle)(key), SAR_OK);
  }
  // A key shorter than the cipher's is refused rather than filled up.
  Bytes short_key = OpenSslEncryptPkcs1(rsa_key.get(), RandomBytes(15));
  HANDLE key = nullptr;
  // The wrapping itself is valid; only the content is wrong, 15 bytes where SM4 needs 16.
  EXPECT_NE(SKF(SKF_ImportSessionKey)(rsa, SGD_SM4_ECB, short_key.data(), ULONG(short_key.size()), &key), SAR_OK);
  EXPECT_EQ(key, nullptr);
}

}  // namespace
}  // namespace skf::itest
