// Session keys through the exported functions against the software token:
// SM4 and AES-256 sessions and a MAC agree with OpenSSL, SKF_CloseHandle
// ends every kind of handle, and SM1 is reported as not supported.
#include <openssl/evp.h>

#include <cstring>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

// Takes one fixed key through SKF_SetSymmKey for SM4 and then AES-256 in CBC mode, and holds each
// result against OpensslCipher under the same key and IV. A single handle per cipher serves
// encryption, then decryption in update and final steps, then as the parent of a MAC handle. Both
// handles are closed at the end of each round, before the device is disconnected.
class SessionKeys : public SoftTokenTest {};

std::vector<uint8_t> OpensslCipher(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
                                   const std::vector<uint8_t> &in, bool pad) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 32);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, pad);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  // The final call writes behind the first n bytes. With padding it completes the last block, 1000
  // bytes becoming 1008; without padding it adds nothing, and the input must be whole blocks.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

TEST_F(SessionKeys, EncryptDecryptAndMacOnTheSoftwareToken) {
  InitToken("USBKEY  QRVL05");
  DEVHANDLE dev = Connect("773");
  ASSERT_NE(dev, nullptr);
  uint8_t key[32];
  // Both ciphers share these bytes: AES-256 uses all 32, SM4 the first 16.
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x30 + i);
  BLOCKCIPHERPARAM param{};
  for (int i = 0; i < 16; ++i) param.IV[i] = uint8_t(i);
  param.IVLen = 16;
  param.PaddingType = 1;
  std::vector<uint8_t> plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 13);
  struct Case {
    ULONG alg;
    const EVP_CIPHER *cipher;
  } cases[] = {{SGD_SM4_CBC, EVP_sm4_cbc()}, {SGD_AES256_CBC, EVP_aes_256_cbc()}};
  for (const Case &c : cases) {
    HANDLE h = nullptr;
    ASSERT_EQ(SKF(SKF_SetSymmKey)(dev, key, c.alg, &h), SAR_OK) << c.alg;
    ASSERT_EQ(SKF(SKF_EncryptInit)(h, param), SAR_OK);
    std::vector<uint8_t> cipher(plain.size() + 16);
    ULONG len = ULONG(cipher.size());
    ASSERT_EQ(SKF(SKF_Encrypt)(h, plain.data(), ULONG(plain.size()), cipher.data(), &len), SAR_OK);
    cipher.resize(len);
    EXPECT_EQ(cipher, OpensslCipher(c.cipher, key, param.IV, plain, true)) << c.alg;
    ASSERT_EQ(SKF(SKF_DecryptInit)(h, param), SAR_OK);
    std::vector<uint8_t> back(cipher.size());
    len = ULONG(back.size());
    ASSERT_EQ(SKF(SKF_DecryptUpdate)(h, cipher.data(), ULONG(cipher.size()), back.data(), &len), SAR_OK);
    // The final call gets only the room the update left, and tail returns what it added. Once the
    // 8 padding bytes are gone, len + tail is 1000 again.
    ULONG tail = ULONG(back.size() - len);
    ASSERT_EQ(SKF(SKF_DecryptFinal)(h, back.data() + len, &tail), SAR_OK);
    back.resize(len + tail);
    EXPECT_EQ(back, plain);
    // The MAC is the last block of the unpadded CBC encryption.
    BLOCKCIPHERPARAM mac_param = param;
    mac_param.PaddingType = 0;
    HANDLE mac = nullptr;
    ASSERT_EQ(SKF(SKF_MacInit)(h, &mac_param, &mac), SAR_OK);
    uint8_t tag[16];
    len = sizeof tag;
    // Without padding the MAC needs whole blocks, and 992 = 62 * 16 is the longest such prefix of
    // the 1000 bytes.
    ASSERT_EQ(SKF(SKF_Mac)(mac, plain.data(), 992, tag, &len), SAR_OK);
    std::vector<uint8_t> aligned(plain.begin(), plain.begin() + 992);
    std::vector<uint8_t> cbc = OpensslCipher(c.cipher, key, param.IV, aligned, false);
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), std::vector<uint8_t>(cbc.end() - 16, cbc.end()));
    // The MAC handle goes before the key handle it came from. The second close must fail, which
    // shows that the first one really ended the handle.
    for (HANDLE handle : {mac, h}) {
      EXPECT_EQ(SKF(SKF_CloseHandle)(handle), SAR_OK);
      EXPECT_EQ(SKF(SKF_CloseHandle)(handle), SAR_INVALIDPARAMERR);
    }
  }
  // This token computes neither SM1 nor SSF33, and says so.
  HANDLE sm1 = nullptr;
  EXPECT_EQ(SKF(SKF_SetSymmKey)(dev, key, SGD_SM1_CBC, &sm1), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF(SKF_SetSymmKey)(dev, key, SGD_SSF33_ECB, &sm1), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(sm1, nullptr);
  EXPECT_EQ(SKF(SKF_DisConnectDev)(dev), SAR_OK);
}

}  // namespace
}  // namespace skf::itest
