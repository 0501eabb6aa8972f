// The SKF-to-PKCS #11 mapping against a table of fake SKF functions: the
// objects a container and a file give, template matching, the attribute
// size protocol with sensitive attributes, the SAR translation and the
// settings.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <string>

#include "ckr.h"
#include "client/openssl_forms.h"
#include "config.h"
#include "objects.h"

namespace vexaskf::pkcs11 {
namespace {

// What the fake token holds; its SKF functions read it.
struct FakeContainer {
  ULONG type = 0;  // 1 RSA, 2 SM2
  std::map<bool, Bytes> keys, certs;
};
struct FakeFile {
  ULONG read_rights = SECURE_ANYONE_ACCOUNT;
  Bytes value;
};
struct FakeApp {
  std::map<std::string, FakeContainer> containers;
  std::map<std::string, FakeFile> files;
  bool logged_in = false;
} g_app;

ULONG Multi(const std::vector<std::string> &names, LPSTR out, ULONG *len) {
  std::string multi;
  for (const auto &n : names) multi += n + '\0';
  multi += '\0';
  if (out == nullptr) {
    *len = static_cast<ULONG>(multi.size());
    return SAR_OK;
  }
  if (*len < multi.size()) return SAR_BUFFER_TOO_SMALL;
  std::memcpy(out, multi.data(), multi.size());
  *len = static_cast<ULONG>(multi.size());
  return SAR_OK;
}

ULONG Sized(const Bytes &b, BYTE *out, ULONG *len) {
  if (out == nullptr) {
    *len = static_cast<ULONG>(b.size());
    return SAR_OK;
  }
  if (*len < b.size()) return SAR_BUFFER_TOO_SMALL;
  std::memcpy(out, b.data(), b.size());
  *len = static_cast<ULONG>(b.size());
  return SAR_OK;
}

FakeContainer *ContainerOf(HCONTAINER h) { return static_cast<FakeContainer *>(h); }

skfclient::SkfApi FakeApi() {
  skfclient::SkfApi api;
  api.SKF_EnumContainer = [](HAPPLICATION, LPSTR out, ULONG *len) -> ULONG {
    std::vector<std::string> names;
    for (auto &[n, c] : g_app.containers) names.push_back(n);
    return Multi(names, out, len);
  };
  api.SKF_OpenContainer = [](HAPPLICATION, LPSTR name, HCONTAINER *h) -> ULONG {
    auto it = g_app.containers.find(name);
    if (it == g_app.containers.end()) return SAR_FAIL;
    *h = &it->second;
    return SAR_OK;
  };
  api.SKF_CloseContainer = [](HCONTAINER) -> ULONG { return SAR_OK; };
  api.SKF_GetContainerType = [](HCONTAINER h, ULONG *type) -> ULONG {
    *type = ContainerOf(h)->type;
    return SAR_OK;
  };
  api.SKF_ExportPublicKey = [](HCONTAINER h, BOOL sign, BYTE *out, ULONG *len) -> ULONG {
    auto &keys = ContainerOf(h)->keys;
    auto it = keys.find(sign == TRUE);
    return it == keys.end() ? SAR_KEYNOTFOUNTERR : Sized(it->second, out, len);
  };
  api.SKF_ExportCertificate = [](HCONTAINER h, BOOL sign, BYTE *out, ULONG *len) -> ULONG {
    auto &certs = ContainerOf(h)->certs;
    auto it = certs.find(sign == TRUE);
    return it == certs.end() ? SAR_CERTNOTFOUNTERR : Sized(it->second, out, len);
  };
  api.SKF_EnumFiles = [](HAPPLICATION, LPSTR out, ULONG *len) -> ULONG {
    std::vector<std::string> names;
    for (auto &[n, f] : g_app.files) names.push_back(n);
    return Multi(names, out, len);
  };
  api.SKF_GetFileInfo = [](HAPPLICATION, LPSTR name, FILEATTRIBUTE *info) -> ULONG {
    const FakeFile &f = g_app.files.at(name);
    *info = FILEATTRIBUTE{};
    std::strncpy(info->FileName, name, sizeof info->FileName - 1);
    info->FileSize = static_cast<ULONG>(f.value.size());
    info->ReadRights = f.read_rights;
    info->WriteRights = SECURE_USER_ACCOUNT;
    return SAR_OK;
  };
  api.SKF_ReadFile = [](HAPPLICATION, LPSTR name, ULONG offset, ULONG size, BYTE *out, ULONG *len) -> ULONG {
    const FakeFile &f = g_app.files.at(name);
    if (f.read_rights != SECURE_ANYONE_ACCOUNT && !g_app.logged_in) return SAR_USER_NOT_LOGGED_IN;
    if (offset != 0 || size > *len) return SAR_INVALIDPARAMERR;
    std::memcpy(out, f.value.data(), f.value.size());
    *len = static_cast<ULONG>(f.value.size());
    return SAR_OK;
  };
  return api;
}

class FakeContainers : public ContainerSource {
 public:
  explicit FakeContainers(const skfclient::SkfLibrary &lib) : lib_(lib) {}
  HCONTAINER Container(const std::string &name, ULONG *sar) override {
    HCONTAINER h = nullptr;
    *sar = SKF_CLIENT_CALL(lib_, SKF_OpenContainer, nullptr, const_cast<LPSTR>(name.c_str()), &h);
    return h;
  }

 private:
  const skfclient::SkfLibrary &lib_;
};

template <typename Blob>
Bytes BytesOf(const Blob &blob) {
  const auto *p = reinterpret_cast<const uint8_t *>(&blob);
  return Bytes(p, p + sizeof blob);
}

// A 1024-bit RSA public blob with a recognisable modulus.
Bytes RsaBlob(uint8_t fill) {
  RSAPUBLICKEYBLOB b{};
  b.AlgID = SGD_RSA;
  b.BitLen = 1024;
  std::memset(b.Modulus + MAX_RSA_MODULUS_LEN - 128, fill, 128);
  b.Modulus[MAX_RSA_MODULUS_LEN - 128] = 0xC1;
  b.PublicExponent[1] = 0x01;
  b.PublicExponent[3] = 0x01;
  return BytesOf(b);
}

// The SM2 curve's generator as a public key.
Bytes Sm2Blob() {
  ECCPUBLICKEYBLOB b{};
  b.BitLen = 256;
  const char *gx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
  const char *gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
  BIGNUM *x = nullptr, *y = nullptr;
  BN_hex2bn(&x, gx);
  BN_hex2bn(&y, gy);
  BN_bn2binpad(x, b.XCoordinate + 32, 32);
  BN_bn2binpad(y, b.YCoordinate + 32, 32);
  BN_free(x);
  BN_free(y);
  return BytesOf(b);
}

Bytes Sha1(const Bytes &b) {
  Bytes d(SHA_DIGEST_LENGTH);
  SHA1(b.data(), b.size(), d.data());
  return d;
}

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void *>(value), len};
}

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_app = FakeApp{};
    lib_ = skfclient::SkfLibrary::FromTable(FakeApi(), "fake");
  }
  ReadResult Read(const Sm2Codes &codes = kCommonSm2Codes) {
    FakeContainers containers(*lib_);
    return ReadApplicationObjects(*lib_, nullptr, "WORK", containers, g_app.logged_in, codes);
  }
  const Object *Of(const ReadResult &r, ObjectKind kind, const std::string &container, bool sign = true) {
    for (const Object &o : r.objects) {
      if (o.kind == kind && o.container == container && o.sign_pair == sign) return &o;
    }
    return nullptr;
  }
  std::shared_ptr<const skfclient::SkfLibrary> lib_;
};

TEST_F(MappingTest, ContainerPairsBecomeKeysSharingIdAndLabel) {
  g_app.containers["signing"] = {1, {{true, RsaBlob(0x11)}, {false, RsaBlob(0x22)}}, {}};
  g_app.containers["sm2"] = {2, {{true, Sm2Blob()}}, {}};
  g_app.containers["empty"] = {};
  ReadResult r = Read();
  ASSERT_EQ(r.sar, SAR_OK);
  ASSERT_EQ(r.objects.size(), 6u);  // two RSA pairs and one SM2 pair; the empty container shows nothing

  const Object *priv = Of(r, ObjectKind::kPrivateKey, "signing");
  const Object *pub = Of(r, ObjectKind::kPublicKey, "signing");
  ASSERT_TRUE(priv && pub);
  Bytes blob = RsaBlob(0x11);
  Bytes modulus(blob.begin() + 8 + 128, blob.begin() + 8 + 256);
  EXPECT_EQ(*priv->Find(CKA_ID), Sha1(modulus));
  EXPECT_EQ(*pub->Find(CKA_ID), *priv->Find(CKA_ID));
  EXPECT_EQ(*pub->Find(CKA_MODULUS), modulus);
  EXPECT_EQ(*pub->Find(CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(std::string(priv->Find(CKA_LABEL)->begin(), priv->Find(CKA_LABEL)->end()), "signing");
  EXPECT_TRUE(priv->Flag(CKA_SIGN));
  EXPECT_FALSE(priv->Flag(CKA_DECRYPT));
  EXPECT_TRUE(priv->Flag(CKA_SENSITIVE));
  EXPECT_FALSE(priv->Flag(CKA_EXTRACTABLE));
  EXPECT_TRUE(priv->is_private);
  EXPECT_FALSE(pub->is_private);

  const Object *enc = Of(r, ObjectKind::kPrivateKey, "signing", false);
  ASSERT_TRUE(enc);
  EXPECT_FALSE(enc->Flag(CKA_SIGN));
  EXPECT_TRUE(enc->Flag(CKA_DECRYPT));
  EXPECT_TRUE(enc->Flag(CKA_UNWRAP));
  EXPECT_NE(*enc->Find(CKA_ID), *priv->Find(CKA_ID));

  const Object *sm2 = Of(r, ObjectKind::kPublicKey, "sm2");
  ASSERT_TRUE(sm2);
  Bytes point = skfclient::Sm2Point(*reinterpret_cast<const ECCPUBLICKEYBLOB *>(Sm2Blob().data()));
  Bytes ec_point{0x04, 0x41};
  ec_point.insert(ec_point.end(), point.begin(), point.end());
  EXPECT_EQ(*sm2->Find(CKA_EC_POINT), ec_point);
  EXPECT_EQ(*sm2->Find(CKA_EC_PARAMS), kSm2EcParams);
  EXPECT_EQ(*sm2->Find(CKA_ID), Sha1(point));
  CK_ULONG key_type;
  std::memcpy(&key_type, sm2->Find(CKA_KEY_TYPE)->data(), sizeof key_type);
  EXPECT_EQ(key_type, 0x80000016UL);
  EXPECT_EQ(sm2->SignatureLen(), 64u);
}

TEST_F(MappingTest, FilesBecomeDataObjectsReadOnlyWhenAllowed) {
  g_app.files["public.txt"] = {SECURE_ANYONE_ACCOUNT, {'h', 'i'}};
  g_app.files["secret.txt"] = {SECURE_USER_ACCOUNT, {'s'}};
  ReadResult r = Read();
  ASSERT_EQ(r.objects.size(), 2u);
  for (const Object &o : r.objects) {
    EXPECT_EQ(o.kind, ObjectKind::kData);
    EXPECT_EQ(*o.Find(CKA_APPLICATION), (Bytes{'W', 'O', 'R', 'K'}));
    if (o.file == "public.txt") {
      EXPECT_FALSE(o.is_private);
      EXPECT_EQ(*o.Find(CKA_VALUE), (Bytes{'h', 'i'}));
    } else {
      EXPECT_TRUE(o.is_private);
      EXPECT_EQ(o.Find(CKA_VALUE), nullptr) << "read without a login";
    }
  }
  g_app.logged_in = true;
  r = Read();
  for (const Object &o : r.objects) EXPECT_NE(o.Find(CKA_VALUE), nullptr) << o.file;
}

TEST_F(MappingTest, ConfiguredVendorCodesNameTheSm2KeyType) {
  Config config;
  std::string error;
  ASSERT_TRUE(ApplySettings("sm2-key-type = 0x80000099; sm2-sign=0x80001111", &config, &error)) << error;
  EXPECT_EQ(config.sm2.sign, 0x80001111UL);
  EXPECT_EQ(config.sm2.sm3_sm2, kCommonSm2Codes.sm3_sm2);
  g_app.containers["sm2"] = {2, {{true, Sm2Blob()}}, {}};
  ReadResult r = Read(config.sm2);
  CK_ULONG key_type;
  std::memcpy(&key_type, r.objects.at(0).Find(CKA_KEY_TYPE)->data(), sizeof key_type);
  EXPECT_EQ(key_type, 0x80000099UL);
  MechanismTable table(config.sm2);
  ASSERT_NE(table.Find(0x80001111UL), nullptr);
  EXPECT_EQ(table.Find(0x80001111UL)->kind, MechanismKind::kSm2Digest);
  EXPECT_EQ(table.Find(kCommonSm2Codes.sign), nullptr);
}

TEST(Settings, UnknownOrMalformedSettingsAreRefused) {
  const char *bad[] = {"colour = blue", "sm2-sign = twelve", "library", "sm2-codes = nobody", "sm3 = 0x1FFFFFFFF"};
  for (const char *text : bad) {
    Config config;
    std::string error;
    EXPECT_FALSE(ApplySettings(text, &config, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  Config config;
  std::string error;
  EXPECT_TRUE(ApplySettings("# comment\n\nlibrary = /opt/vendor/libskf.so\nsm2-codes = common\n", &config, &error));
  EXPECT_EQ(config.library, "/opt/vendor/libskf.so");
}

class TemplateTest : public MappingTest {
 protected:
  void SetUp() override {
    MappingTest::SetUp();
    g_app.containers["signing"] = {1, {{true, RsaBlob(0x11)}}, {}};
    objects_ = Read().objects;
    ASSERT_EQ(objects_.size(), 2u);
    id_ = *objects_[0].Find(CKA_ID);
  }
  // How many objects a template matches.
  size_t Count(std::vector<CK_ATTRIBUTE> tmpl) {
    Template t(tmpl.data(), tmpl.size());
    size_t n = 0;
    for (const Object &o : objects_) n += Matches(o, t);
    return n;
  }
  std::vector<Object> objects_;
  Bytes id_;
};

TEST_F(TemplateTest, TemplatesMatchOnEveryAttributeAndNeverOnSensitiveOnes) {
  CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY, cert = CKO_CERTIFICATE;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE short_class[sizeof(CK_OBJECT_CLASS) - 1] = {CKO_PRIVATE_KEY};  // the class, one byte short
  Bytes exponent_guess(128, 0);
  struct Case {
    const char *label;
    std::vector<CK_ATTRIBUTE> tmpl;
    size_t matches;
  } cases[] = {
      {"empty template", {}, 2},
      {"private class", {Attr(CKA_CLASS, &priv, sizeof priv)}, 1},
      {"public class and id", {Attr(CKA_CLASS, &pub, sizeof pub), Attr(CKA_ID, id_.data(), id_.size())}, 1},
      {"certificate class", {Attr(CKA_CLASS, &cert, sizeof cert)}, 0},
      {"key type and label", {Attr(CKA_KEY_TYPE, &rsa, sizeof rsa), Attr(CKA_LABEL, "signing", 7)}, 2},
      {"other label", {Attr(CKA_LABEL, "signin", 6)}, 0},
      {"id one byte short", {Attr(CKA_ID, id_.data(), id_.size() - 1)}, 0},
      {"class of the wrong size", {Attr(CKA_CLASS, short_class, sizeof short_class)}, 0},
      {"sign flag", {Attr(CKA_SIGN, &yes, sizeof yes)}, 1},
      {"sensitive attribute", {Attr(CKA_PRIVATE_EXPONENT, exponent_guess.data(), exponent_guess.size())}, 0},
      {"attribute no object has", {Attr(CKA_VALUE_LEN, &rsa, sizeof rsa)}, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(Count(c.tmpl), c.matches) << c.label;
}

TEST_F(TemplateTest, AttributeSizeProtocol) {
  const Object &priv = objects_[0].kind == ObjectKind::kPrivateKey ? objects_[0] : objects_[1];
  // A size query, then the bytes.
  CK_ATTRIBUTE a = Attr(CKA_MODULUS, nullptr, 0);
  ASSERT_EQ(AnswerAttributes(priv, &a, 1), CKR_OK);
  EXPECT_EQ(a.ulValueLen, 128u);
  Bytes buf(a.ulValueLen);
  a.pValue = buf.data();
  ASSERT_EQ(AnswerAttributes(priv, &a, 1), CKR_OK);
  EXPECT_EQ(buf[0], 0xC1);

  // Each attribute is answered; the call reports the trouble.
  Bytes small(3), label(16), modulus(256);
  CK_ATTRIBUTE attrs[] = {
      Attr(CKA_LABEL, label.data(), label.size()),
      Attr(CKA_MODULUS, small.data(), small.size()),
      Attr(CKA_VALUE_LEN, nullptr, 0),
      Attr(CKA_PRIVATE_EXPONENT, modulus.data(), modulus.size()),
      Attr(CKA_ID, nullptr, 0),
  };
  EXPECT_EQ(AnswerAttributes(priv, attrs, 5), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(attrs[0].ulValueLen, 7u);
  EXPECT_EQ(std::string(label.begin(), label.begin() + 7), "signing");
  EXPECT_EQ(attrs[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(attrs[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(attrs[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(attrs[4].ulValueLen, 20u);
  EXPECT_EQ(std::count(modulus.begin(), modulus.end(), 0), 256) << "nothing written for a sensitive attribute";

  CK_ATTRIBUTE unknown_then_short[] = {Attr(CKA_VALUE_LEN, nullptr, 0), Attr(CKA_MODULUS, small.data(), 3)};
  EXPECT_EQ(AnswerAttributes(priv, unknown_then_short, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  CK_ATTRIBUTE only_short = Attr(CKA_MODULUS, small.data(), 3);
  EXPECT_EQ(AnswerAttributes(priv, &only_short, 1), CKR_BUFFER_TOO_SMALL);
}

TEST(SarTranslation, FunctionsOverrideTheCommonTranslation) {
  struct Case {
    Fn fn;
    ULONG sar;
    CK_RV ckr;
  } cases[] = {
      {Fn::kSign, SAR_INDATALENERR, CKR_DATA_LEN_RANGE},
      {Fn::kDecrypt, SAR_INDATALENERR, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {Fn::kDecrypt, SAR_DECRYPTPADERR, CKR_ENCRYPTED_DATA_INVALID},
      {Fn::kLogin, SAR_PIN_LEN_RANGE, CKR_PIN_INCORRECT},
      {Fn::kSetPin, SAR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE},
      {Fn::kAny, SAR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
      {Fn::kSign, SAR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
      {Fn::kAny, SAR_PIN_LOCKED, CKR_PIN_LOCKED},
      {Fn::kAny, SAR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
      {Fn::kAny, SAR_OK, CKR_OK},
      {Fn::kAny, 0x0A0000FF, CKR_DEVICE_ERROR},
  };
  for (const Case &c : cases) EXPECT_EQ(CkrOf(c.fn, c.sar), c.ckr) << std::hex << c.sar;
}

}  // namespace
}  // namespace vexaskf::pkcs11
