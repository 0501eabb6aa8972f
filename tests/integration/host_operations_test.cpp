// Host-side operations through the exported functions: hash sessions on a
// connected software token, and SM2 with keys held by the caller, with
// OpenSSL as the independent reference.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

// Checks hashing and SM2 with caller-held keys against OpenSSL. The digest test needs a connected
// token, because a hash session is opened on a device handle; its results are compared with
// OpensslDigest. The SM2 test takes a key pair from OpenSSL, repacks it into the SKF key blobs and
// passes those through signing, verifying, encrypting and decrypting.
class HostOperations : public SoftTokenTest {};

std::vector<uint8_t> OpensslDigest(const EVP_MD *md, const std::string &data) {
  // Starts at the largest digest size and is cut to the length OpenSSL reports, so vectors of
  // different algorithms compare by length as well as content.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

TEST_F(HostOperations, DigestsOnAConnectedTokenEqualOpenssl) {
  InitToken("USBKEY  QRVL03");
  DEVHANDLE dev = Connect("771");
  ASSERT_NE(dev, nullptr);
  const std::string message(10000, 'm');
  struct Case {
    ULONG alg;
    const EVP_MD *md;
  } cases[] = {{SGD_SM3, EVP_sm3()}, {SGD_SHA1, EVP_sha1()}, {SGD_SHA256, EVP_sha256()}};
  for (const Case &c : cases) {
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF(SKF_DigestInit)(dev, c.alg, nullptr, nullptr, 0, &hash), SAR_OK) << c.alg;
    // In two pieces, then in one call on the re-initialised session.
    ASSERT_EQ(SKF(SKF_DigestUpdate)(hash, (BYTE *)message.data(), 3333), SAR_OK);
    // The split at 3333 is not on a 64-byte block boundary (52 * 64 = 3328), so the session has to
    // carry 5 bytes over into this call.
    ASSERT_EQ(SKF(SKF_DigestUpdate)(hash, (BYTE *)message.data() + 3333, message.size() - 3333), SAR_OK);
    BYTE digest[64];
    ULONG len = sizeof digest;
    ASSERT_EQ(SKF(SKF_DigestFinal)(hash, digest, &len), SAR_OK);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + len), OpensslDigest(c.md, message)) << c.alg;

    ASSERT_EQ(SKF(SKF_DigestInit)(dev, c.alg, nullptr, nullptr, 0, &hash), SAR_OK);
    // SKF_DigestFinal has replaced len with the digest's length, so the buffer size is set again.
    len = sizeof digest;
    ASSERT_EQ(SKF(SKF_Digest)(hash, (BYTE *)message.data(), message.size(), digest, &len), SAR_OK);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + len), OpensslDigest(c.md, message)) << c.alg;
  }
}

TEST_F(HostOperations, ExternalSm2SignVerifyEncryptDecryptRoundTrip) {
  // A key pair made by OpenSSL.
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ASSERT_NE(key, nullptr);
  uint8_t d[32], pub[65];
  size_t pub_len = 0;
  BIGNUM *priv = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, "priv", &priv));
  // Pads on the left to 32 bytes; a key with leading zero bytes would otherwise come out shorter
  // and shifted.
  BN_bn2binpad(priv, d, 32);
  ASSERT_TRUE(EVP_PKEY_get_octet_string_param(key, "pub", pub, sizeof pub, &pub_len));
  ECCPRIVATEKEYBLOB pri{};
  pri.BitLen = 256;
  // The blob fields are 64 bytes wide and hold numbers right-aligned, so a 256-bit value goes into
  // the last 32 bytes and the zeroed first half stays.
  std::memcpy(pri.PrivateKey + 32, d, 32);
  ECCPUBLICKEYBLOB pubblob{};
  pubblob.BitLen = 256;
  // OpenSSL's point is 65 bytes: a format byte, X from 1 and Y from 33.
  std::memcpy(pubblob.XCoordinate + 32, pub + 1, 32);
  std::memcpy(pubblob.YCoordinate + 32, pub + 33, 32);

  int no_device = 0;  // external-key operations do not need a connected device
  BYTE e[32];
  RAND_bytes(e, sizeof e);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF(SKF_ExtECCSign)(&no_device, &pri, e, sizeof e, &sig), SAR_OK);
  EXPECT_EQ(SKF(SKF_ExtECCVerify)(&no_device, &pubblob, e, sizeof e, &sig), SAR_OK);
  EXPECT_EQ(SKF(SKF_ECCVerify)(&no_device, &pubblob, e, sizeof e, &sig), SAR_OK);
  // One flipped bit in the signed value must make the same signature fail.
  e[0] ^= 1;
  EXPECT_EQ(SKF(SKF_ExtECCVerify)(&no_device, &pubblob, e, sizeof e, &sig), SAR_FAIL);

  const std::string plain = "session key material";
  // The ciphertext lies at the end of the structure and runs on behind it, so the buffer has room
  // for the 20 bytes of plaintext on top.
  std::vector<uint8_t> blob(sizeof(ECCCIPHERBLOB) + plain.size());
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  ASSERT_EQ(SKF(SKF_ExtECCEncrypt)(&no_device, &pubblob, (BYTE *)plain.data(), plain.size(), cipher), SAR_OK);
  EXPECT_EQ(cipher->CipherLen, plain.size());
  ULONG out_len = 0;
  // A null output buffer asks for the plaintext length only.
  ASSERT_EQ(SKF(SKF_ExtECCDecrypt)(&no_device, &pri, cipher, nullptr, &out_len), SAR_OK);
  ASSERT_EQ(out_len, plain.size());
  std::vector<BYTE> out(out_len);
  ASSERT_EQ(SKF(SKF_ExtECCDecrypt)(&no_device, &pri, cipher, out.data(), &out_len), SAR_OK);
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  OPENSSL_cleanse(d, sizeof d);
  BN_clear_free(priv);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace skf::itest
