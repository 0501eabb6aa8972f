// skftool encrypt, decrypt and mac on the software token: what the tool
// writes is what OpenSSL's EVP (the engine of `openssl enc`) gives for the
// same key, IV and padding, and decrypting it gives the input back.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

// Runs skftool as a child process on patterned files in the token home and compares what it leaves
// there, or prints, with the same cipher run through EVP in this process. Key, IV and padding
// reach both sides from the same variables. The scratch files keep fixed names, so each step reads
// what the step before it wrote.
constexpr char kToken[] = "USBKEY  QRVL01";
constexpr char kDevice[] = "769";

using Bytes = std::vector<unsigned char>;

std::string Hex(const Bytes &b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Adding i >> 8 keeps neighbouring 256-byte stretches from being equal: with seed 3, byte 0 is 3
// and byte 256 is 4.
Bytes Pattern(size_t len, unsigned seed) {
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(seed + 7 * i + (i >> 8));
  return out;
}

// What `openssl enc -e` writes for this cipher, key, IV and padding.
Bytes OpensslEncrypt(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, bool pad, const Bytes &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // The spare 32 bytes hold the padding block; 100 bytes under SM4-CBC come out as 112.
  Bytes out(in.size() + 32);
  int len = 0, tail = 0;
  // The chain stops at the first failure. With padding off, the final step fails for CBC or ECB
  // input that is not whole blocks.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) &&
            EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) &&
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) &&
            EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(ok ? static_cast<size_t>(len + tail) : 0);
  return out;
}

class SkftoolCipherTest : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken(kToken);
  }
  std::string Scratch(const std::string &name) { return TokenHome() + "/" + name; }
};

TEST_F(SkftoolCipherTest, EncryptMatchesOpensslAndDecryptGivesTheInputBack) {
  struct Case {
    const char *alg;
    const EVP_CIPHER *cipher;
    size_t key_len, iv_len;
    bool pad;
    size_t data_len;  // 200000 crosses the tool's 64 KiB pieces
  } cases[] = {
      {"sm4-cbc", EVP_sm4_cbc(), 16, 16, true, 100},     {"sm4-cbc", EVP_sm4_cbc(), 16, 16, true, 200000},
      {"sm4-ecb", EVP_sm4_ecb(), 16, 0, false, 64},      {"sm4-ofb", EVP_sm4_ofb(), 16, 16, false, 100},
      {"aes256-cbc", EVP_aes_256_cbc(), 32, 16, true, 33}, {"3des-cbc", EVP_des_ede3_cbc(), 24, 8, true, 20},
  };
  for (const Case &c : cases) {
    const std::string label = std::string(c.alg) + ", " + std::to_string(c.data_len) + " bytes";
    const Bytes key = Pattern(c.key_len, 1), iv = Pattern(c.iv_len, 2), plain = Pattern(c.data_len, 3);
    WriteAll(Scratch("plain"), plain);
    // The child inherits this variable through environ; the overwrite flag lets each case replace
    // the last key.
    setenv("SKF_TEST_SESSION_KEY", Hex(key).c_str(), 1);
    std::vector<std::string> common{"--alg", c.alg, "--key", "env:SKF_TEST_SESSION_KEY"};
    // ECB has an IV length of 0, so the option is left out here and OpensslEncrypt passes a null
    // IV.
    if (c.iv_len) common.insert(common.end(), {"--iv", Hex(iv)});
    common.push_back(c.pad ? "--pad" : "--nopad");

    std::vector<std::string> enc{"encrypt", kDevice, "--in", Scratch("plain"), "--out", Scratch("cipher")};
    enc.insert(enc.end(), common.begin(), common.end());
    ToolResult r = RunTool("skftool", enc);
    ASSERT_EQ(r.status, 0) << label << ": " << r.out;
    EXPECT_EQ(ReadAll(Scratch("cipher")), OpensslEncrypt(c.cipher, key, iv, c.pad, plain)) << label;

    std::vector<std::string> dec{"decrypt", kDevice, "--in", Scratch("cipher"), "--out", Scratch("back")};
    dec.insert(dec.end(), common.begin(), common.end());
    r = RunTool("skftool", dec);
    ASSERT_EQ(r.status, 0) << label << ": " << r.out;
    EXPECT_EQ(ReadAll(Scratch("back")), plain) << label;
  }
  unsetenv("SKF_TEST_SESSION_KEY");
}

// The CBC-MAC is the last block of the CBC encryption with a zero IV.
TEST_F(SkftoolCipherTest, MacIsTheLastCbcBlock) {
  const Bytes key = Pattern(16, 9), data = Pattern(96, 4);
  WriteAll(Scratch("data"), data);
  ToolResult r = RunTool("skftool", {"mac", kDevice, "--alg", "sm4-cbc", "--key", Hex(key), "--in", Scratch("data")});
  ASSERT_EQ(r.status, 0) << r.out;
  // The 96 bytes are six whole blocks, so no padding is needed and the MAC is bytes 80 to 95 of
  // this output.
  Bytes cbc = OpensslEncrypt(EVP_sm4_cbc(), key, Bytes(16, 0), false, data);
  ASSERT_EQ(cbc.size(), data.size());
  // The search allows other text around the MAC but needs its digits in upper case, as Hex writes
  // them.
  EXPECT_NE(r.out.find(Hex(Bytes(cbc.end() - 16, cbc.end()))), std::string::npos) << r.out;
}

}  // namespace
}  // namespace skf::itest
