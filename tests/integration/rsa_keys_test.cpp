// RSA key pairs in containers end to end, with OpenSSL as the other party:
// keys generated on the software token sign DigestInfos that OpenSSL
// verifies and decrypt what OpenSSL encrypted to them; an envelope built
// with OpenSSL imports; keys in the clear import after their self-test,
// the published decryption vectors among them; a key generated for export
// is one key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <skf.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "integration/key_container_fixture.h"
#include "integration/rsa_openssl.h"
#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

using Bytes = std::vector<uint8_t>;

bool Same(const RSAPUBLICKEYBLOB &a, const RSAPUBLICKEYBLOB &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The public half of a private blob.
RSAPUBLICKEYBLOB PublicOf(const RSAPRIVATEKEYBLOB &pri) {
  RSAPUBLICKEYBLOB pub;
  std::memcpy(&pub, &pri, sizeof pub);
  return pub;
}

class RsaKeysEndToEnd : public KeyContainerTest {
 protected:
  RSAPUBLICKEYBLOB Exported(BOOL sign) {
    RSAPUBLICKEYBLOB blob{};
    ULONG len = sizeof blob;
    EXPECT_EQ(SKF(SKF_ExportPublicKey)(container, sign, reinterpret_cast<BYTE *>(&blob), &len), SAR_OK);
    return blob;
  }
  // The kinds and sizes of the token's files, as lumotoken shows them.
  std::map<uint32_t, std::vector<uint32_t>> TokenFiles() {
    ToolResult r = Lumotoken({"show", kToken, "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<uint32_t, std::vector<uint32_t>> files;
    const nlohmann::json shown = nlohmann::json::parse(r.out);
    for (const auto &f : shown["files"]) {
      std::vector<uint32_t> &row = files[f["id"].get<uint32_t>()];
      for (const char *field : {"kind", "size", "read_right", "write_right", "third_right"}) {
        row.push_back(f[field].get<uint32_t>());
      }
    }
    return files;
  }
  // A signature over a SHA-256 DigestInfo that OpenSSL and SKF_RSAVerify
  // accept under the exported key, and nothing else.
  void ExpectSignsForOpenSsl(BOOL sign_flag, bool use_ex) {
    RSAPUBLICKEYBLOB pub = Exported(sign_flag == 1);
    Pkey key = PublicKeyOf(pub);
    ASSERT_TRUE(key);
    Bytes msg = RandomBytes(40), info = Sha256DigestInfo(msg);
    Bytes sig(256);
    ULONG len = static_cast<ULONG>(sig.size());
    ULONG rv = use_ex ? SKF(SKF_RSASignDataExVexa)(container, sign_flag, info.data(), ULONG(info.size()), sig.data(), &len)
                      : SKF(SKF_RSASignData)(container, info.data(), ULONG(info.size()), sig.data(), &len);
    ASSERT_EQ(rv, SAR_OK);
    ASSERT_EQ(len, pub.BitLen / 8);
    EXPECT_TRUE(OpenSslVerifiesSha256(key.get(), msg, sig.data(), len));
    EXPECT_EQ(SKF(SKF_RSAVerify)(dev, &pub, info.data(), ULONG(info.size()), sig.data(), len), SAR_OK);
    msg[0] ^= 1;
    EXPECT_FALSE(OpenSslVerifiesSha256(key.get(), msg, sig.data(), len));
  }
  void ExpectDecryptsOpenSsl(BOOL sign_flag, size_t plain_len = 32) {
    Pkey key = PublicKeyOf(Exported(sign_flag == 1));
    Bytes plain = RandomBytes(plain_len), cipher = OpenSslEncryptPkcs1(key.get(), plain);
    ASSERT_FALSE(cipher.empty());
    Bytes out(256);
    ULONG len = 0;
    ASSERT_EQ(SKF(SKF_RSADecrypt)(container, sign_flag, cipher.data(), ULONG(cipher.size()), nullptr, &len), SAR_OK);
    EXPECT_EQ(len, plain.size());
    len = static_cast<ULONG>(plain.size() - 1);
    EXPECT_EQ(SKF(SKF_RSADecryptExVexa)(container, sign_flag, cipher.data(), ULONG(cipher.size()), out.data(), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, plain.size());
    len = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF(SKF_RSADecrypt)(container, sign_flag, cipher.data(), ULONG(cipher.size()), out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
  }

};

TEST_F(RsaKeysEndToEnd, GeneratedKeysSignAndDecryptForOpenSslAndLiveInTheirKeyFiles) {
  for (ULONG bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    RSAPUBLICKEYBLOB generated;
    std::memset(&generated, 0xEE, sizeof generated);
    ASSERT_EQ(SKF(SKF_GenRSAKeyPair)(container, bits, &generated), SAR_OK);
    EXPECT_EQ(generated.AlgID, SGD_RSA);
    EXPECT_EQ(generated.BitLen, bits);
    const size_t k = bits / 8;
    EXPECT_EQ(Bytes(generated.Modulus, generated.Modulus + 256 - k), Bytes(256 - k, 0));
    EXPECT_NE(generated.Modulus[256 - k], 0) << "the modulus fills its bits / 8 bytes";
    EXPECT_EQ(Bytes(generated.PublicExponent, generated.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
    EXPECT_TRUE(Same(Exported(TRUE), generated));
    ULONG type = 0;
    ASSERT_EQ(SKF(SKF_GetContainerType)(container, &type), SAR_OK);
    EXPECT_EQ(type, 1u);
    ExpectSignsForOpenSsl(1, false);
    ExpectSignsForOpenSsl(1, true);
    ExpectDecryptsOpenSsl(1);

    // The size answers of the signing.
    Bytes info = Sha256DigestInfo({1, 2, 3});
    ULONG len = 0;
    EXPECT_EQ(SKF(SKF_RSASignData)(container, info.data(), ULONG(info.size()), nullptr, &len), SAR_OK);
    EXPECT_EQ(len, k);
    Bytes sig(100);
    len = 100;
    EXPECT_EQ(SKF(SKF_RSASignData)(container, info.data(), ULONG(info.size()), sig.data(), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, k);
  }
  std::map<uint32_t, std::vector<uint32_t>> files = TokenFiles();
  EXPECT_EQ(files[kAppId + 1], (std::vector<uint32_t>{0x0A, 0x200, 0, kUserRight, kUserRight}));
  EXPECT_EQ(files[kAppId + 2], (std::vector<uint32_t>{0x0B, 0x3E8, kUserRight, kUserRight, kUserRight}));
}

TEST_F(RsaKeysEndToEnd, ExtensionAndClearImportFillThePairTheFlagChooses) {
  RSAPUBLICKEYBLOB sign_pub{}, enc_pub{};
  ASSERT_EQ(SKF(SKF_GenRSAKeyPairExVexa)(container, 1, 1024, &sign_pub), SAR_OK);
  ASSERT_EQ(SKF(SKF_GenRSAKeyPairExVexa)(container, 0, 2048, &enc_pub), SAR_OK);
  EXPECT_TRUE(Same(Exported(TRUE), sign_pub));
  EXPECT_TRUE(Same(Exported(FALSE), enc_pub));
  ExpectSignsForOpenSsl(0, true);
  ExpectDecryptsOpenSsl(0);
  ExpectDecryptsOpenSsl(1);
  std::map<uint32_t, std::vector<uint32_t>> files = TokenFiles();
  EXPECT_EQ(files[kAppId + 4][0], 0x0Au);
  EXPECT_EQ(files[kAppId + 5][0], 0x0Bu);

  // A clear pair with bSignFlag 0 replaces the encryption pair only.
  Pkey key = NewRsaKey(2048);
  RSAPRIVATEKEYBLOB pri = PrivateBlobOf(key.get());
  ASSERT_EQ(SKF(SKF_ImportExtRSAKeyPair)(container, 0, &pri), SAR_OK);
  EXPECT_TRUE(Same(Exported(FALSE), PublicOf(pri)));
  EXPECT_TRUE(Same(Exported(TRUE), sign_pub));
  ExpectSignsForOpenSsl(0, true);
  ExpectDecryptsOpenSsl(0, 245);  // the longest message a 2048-bit block carries
}

TEST_F(RsaKeysEndToEnd, ClearPairWhoseValuesDoNotBelongTogetherLeavesTheTokenUnchanged) {
  Pkey key = NewRsaKey(1024);
  RSAPRIVATEKEYBLOB good = PrivateBlobOf(key.get());
  std::map<uint32_t, std::vector<uint32_t>> before = TokenFiles();
  struct Case {
    const char *label;
    size_t offset;  // of the byte changed
  } cases[] = {
      {"coefficient", offsetof(RSAPRIVATEKEYBLOB, Coefficient) + 127},
      {"prime1 exponent", offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) + 100},
      {"prime2", offsetof(RSAPRIVATEKEYBLOB, Prime2) + 127},
      {"modulus", offsetof(RSAPRIVATEKEYBLOB, Modulus) + 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    RSAPRIVATEKEYBLOB bad = good;
    reinterpret_cast<uint8_t *>(&bad)[c.offset] ^= 0x04;
    EXPECT_EQ(SKF(SKF_ImportExtRSAKeyPair)(container, TRUE, &bad), SAR_FAIL);
    EXPECT_EQ(TokenFiles(), before);
  }
  // A private exponent that does not belong to the CRT values passes the
  // self-test, which does not use it; the host's check of the whole key
  // refuses it before the token is asked to write anything.
  RSAPRIVATEKEYBLOB bad_d = good;
  bad_d.PrivateExponent[255] ^= 0x02;
  EXPECT_EQ(SKF(SKF_ImportExtRSAKeyPair)(container, TRUE, &bad_d), SAR_FAIL);
  ULONG len = sizeof(RSAPUBLICKEYBLOB);
  BYTE blob[sizeof(RSAPUBLICKEYBLOB)];
  EXPECT_EQ(SKF(SKF_ExportPublicKey)(container, TRUE, blob, &len), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(TokenFiles(), before);
  // A blob without the private exponent imports: the token works it out.
  RSAPRIVATEKEYBLOB no_d = good;
  std::memset(no_d.PrivateExponent, 0, sizeof no_d.PrivateExponent);
  ASSERT_EQ(SKF(SKF_ImportExtRSAKeyPair)(container, TRUE, &no_d), SAR_OK);
  ExpectSignsForOpenSsl(1, false);
  ExpectDecryptsOpenSsl(1);
}

TEST_F(RsaKeysEndToEnd, EnvelopeBuiltWithOpenSslImportsAndItsKeyDecrypts) {
  for (ULONG sign_bits : {1024u, 2048u}) {
    SCOPED_TRACE(sign_bits);
    RSAPUBLICKEYBLOB sign_pub{};
    ASSERT_EQ(SKF(SKF_GenRSAKeyPair)(container, sign_bits, &sign_pub), SAR_OK);
    Pkey sign_key = PublicKeyOf(sign_pub);
    Pkey enc = NewRsaKey(2048);
    Bytes sm4_key = RandomBytes(16), der = PrivateKeyDer(enc.get());
    der.resize((der.size() / 16 + 1) * 16, 0);  // whole blocks
    Bytes encrypted = Sm4EcbEncrypt(sm4_key, der.data(), der.size());
    Bytes wrapped = OpenSslEncryptPkcs1(sign_key.get(), sm4_key);
    ASSERT_EQ(wrapped.size(), sign_bits / 8);
    ASSERT_EQ(SKF(SKF_ImportRSAKeyPair)(container, SGD_SM4_ECB, wrapped.data(), ULONG(wrapped.size()),
                                        encrypted.data(), ULONG(encrypted.size())),
              SAR_OK);
    RSAPUBLICKEYBLOB enc_pub = Exported(FALSE);
    EXPECT_EQ(Bytes(enc_pub.Modulus, enc_pub.Modulus + 256), KeyParam(enc.get(), OSSL_PKEY_PARAM_RSA_N, 256));
    ExpectDecryptsOpenSsl(0);
    ExpectSignsForOpenSsl(1, false);

    // Data that does not decrypt to a key pair, and a wrapped key of the
    // other length, are refused, and the container keeps the pair it had.
    std::map<uint32_t, std::vector<uint32_t>> before = TokenFiles();
    Bytes damaged = encrypted;
    damaged[20] ^= 1;
    Bytes other_length = OpenSslEncryptPkcs1(NewRsaKey(sign_bits == 1024 ? 2048 : 1024).get(), sm4_key);
    struct Refused {
      const char *label;
      const Bytes &wrapped, &data;
    } refused[] = {{"damaged key pair", wrapped, damaged}, {"wrapped key of the other length", other_length, encrypted}};
    for (const Refused &r : refused) {
      SCOPED_TRACE(r.label);
      EXPECT_NE(SKF(SKF_ImportRSAKeyPair)(container, SGD_SM4_ECB, const_cast<BYTE *>(r.wrapped.data()),
                                          ULONG(r.wrapped.size()), const_cast<BYTE *>(r.data.data()),
                                          ULONG(r.data.size())),
                SAR_OK);
      EXPECT_EQ(TokenFiles(), before);
      RSAPUBLICKEYBLOB still = Exported(FALSE);
      EXPECT_EQ(std::memcmp(&still, &enc_pub, sizeof still), 0);
      ExpectDecryptsOpenSsl(0);
    }
  }
}

// The published PKCS #1 v1.5 decryption vectors, each group's key imported
// in the clear: valid ciphertexts give their message back; every invalid
// one of the key's length fails with one and the same code, and one of
// another length is refused as an argument.
TEST_F(RsaKeysEndToEnd, PublishedDecryptionVectors) {
  const std::string path = std::string(SKF_VECTORS_DIR) + "/wycheproof/testvectors_v1_rsa_pkcs1_2048_test.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot open " << path;
  nlohmann::json doc = nlohmann::json::parse(in);
  std::vector<ULONG> failures;
  size_t run = 0;
  for (const auto &group : doc.at("testGroups")) {
    const auto &k = group.at("privateKey");
    RSAPRIVATEKEYBLOB pri{};
    pri.AlgID = SGD_RSA;
    pri.BitLen = group.at("keySize");
    auto put = [](uint8_t *field, size_t len, const std::string &hex) {
      Bytes v = HexBytes(hex);
      while (!v.empty() && v.front() == 0) v.erase(v.begin());  // the sign byte
      PutRight(field, len, v);
    };
    put(pri.Modulus, sizeof pri.Modulus, k.at("modulus"));
    put(pri.PublicExponent, sizeof pri.PublicExponent, k.at("publicExponent"));
    put(pri.PrivateExponent, sizeof pri.PrivateExponent, k.at("privateExponent"));
    put(pri.Prime1, sizeof pri.Prime1, k.at("prime1"));
    put(pri.Prime2, sizeof pri.Prime2, k.at("prime2"));
    put(pri.Prime1Exponent, sizeof pri.Prime1Exponent, k.at("exponent1"));
    put(pri.Prime2Exponent, sizeof pri.Prime2Exponent, k.at("exponent2"));
    put(pri.Coefficient, sizeof pri.Coefficient, k.at("coefficient"));
    ASSERT_EQ(SKF(SKF_ImportExtRSAKeyPair)(container, FALSE, &pri), SAR_OK);
    for (const auto &t : group.at("tests")) {
      SCOPED_TRACE("#" + std::to_string(t.at("tcId").get<int>()));
      Bytes ct = HexBytes(t.at("ct")), out(256);
      ULONG len = static_cast<ULONG>(out.size());
      ULONG rv = SKF(SKF_RSADecrypt)(container, FALSE, ct.data(), ULONG(ct.size()), out.data(), &len);
      if (t.at("result") == "valid") {
        ASSERT_EQ(rv, SAR_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), HexBytes(t.at("msg")));
      } else if (ct.size() != 256) {
        EXPECT_EQ(rv, SAR_INVALIDPARAMERR);
      } else {
        EXPECT_NE(rv, SAR_OK);
        failures.push_back(rv);
      }
      ++run;
    }
  }
  EXPECT_EQ(run, doc.at("numberOfTests").get<size_t>());
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(std::vector<ULONG>(failures.size(), failures[0]), failures) << "one code for every failure";
}

TEST_F(RsaKeysEndToEnd, KeyGeneratedForExportIsOneKeyThatSignsForOpenSsl) {
  for (ULONG bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    RSAPRIVATEKEYBLOB pri;
    std::memset(&pri, 0xEE, sizeof pri);
    ASSERT_EQ(SKF(SKF_GenExtRSAKey)(dev, bits, &pri), SAR_OK);
    EXPECT_EQ(pri.AlgID, SGD_RSA);
    EXPECT_EQ(pri.BitLen, bits);
    EXPECT_EQ(Bytes(pri.PublicExponent, pri.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
    // The self-test of the clear import proves the CRT values; the token
    // checks the rest.
    ASSERT_EQ(SKF(SKF_ImportExtRSAKeyPair)(container, TRUE, &pri), SAR_OK);
    ExpectSignsForOpenSsl(1, false);
    // What the host signs with the blob verifies with OpenSSL too.
    RSAPUBLICKEYBLOB pub = PublicOf(pri);
    Pkey key = PublicKeyOf(pub);
    Bytes msg{7, 7, 7}, info = Sha256DigestInfo(msg);
    const size_t k = bits / 8;
    Bytes block(k, 0xFF), sig(256);
    block[0] = 0;
    block[1] = 1;
    block[k - info.size() - 1] = 0;
    std::memcpy(block.data() + k - info.size(), info.data(), info.size());
    ULONG len = static_cast<ULONG>(sig.size());
    ASSERT_EQ(SKF(SKF_ExtRSAPriKeyOperation)(dev, &pri, block.data(), ULONG(k), sig.data(), &len), SAR_OK);
    EXPECT_TRUE(OpenSslVerifiesSha256(key.get(), msg, sig.data(), len));
  }
}

}  // namespace
}  // namespace skf::itest
