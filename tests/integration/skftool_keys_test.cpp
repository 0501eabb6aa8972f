// skftool's key commands on the software token, with OpenSSL as the other
// party: what `sign --der` writes verifies with OpenSSL's SM2 or RSA under
// the key `pubkey --pem` prints, an imported PEM key comes back as its own
// public key, and OpenSSL's ciphertexts decrypt to their plaintext.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "integration/rsa_openssl.h"
#include "integration/skf_fixture.h"
#include "integration/sm2_openssl.h"

namespace skf::itest {
namespace {

// Checks skftool's key commands by crossing each result over to OpenSSL: keys made on the token
// leave as PEM and verify signatures or encrypt here, and keys made here are imported and then
// used by the tool. The fixture gives each test a new token with one application and one empty
// container, and the commands then share that container's signature and encryption pairs. Files in
// the token home carry messages, signatures and ciphertexts between the two sides, under names
// that are reused from case to case.
constexpr char kToken[] = "USBKEY  QRVL01";
constexpr char kDevice[] = "769";
constexpr char kApp[] = "KEYAPP";
constexpr char kContainer[] = "keys";
constexpr char kUserPin[] = "user-pin-1";

using Bytes = std::vector<uint8_t>;

// The pointer leads into the BIO's own buffer, so the text is copied out here, before the caller
// frees the BIO. A length of zero or less gives an empty string.
std::string Text(BIO *bio) {
  char *data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len > 0 ? len : 0));
}

std::string PublicPem(EVP_PKEY *key) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  std::string pem = Text(bio);
  BIO_free(bio);
  return pem;
}

// The memory BIO reads straight from pem without copying it, which is enough because parsing ends
// before the return. Text that is not a public key gives a null key, which the tests catch with
// ASSERT_TRUE.
Pkey KeyFromPublicPem(const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// OpenSSL's whole SM2 verification: Z from the key and ID, SM3, the check.
bool OpenSslVerifiesMessage(EVP_PKEY *key, const std::string &id, const Bytes &message, const Bytes &der) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  // The ID has to be set between the init and the verify call, because Z is hashed ahead of the
  // message. pctx belongs to md and is freed with it.
  bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) == 1 &&
            EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// r || s in hex as the DER ECDSA-Sig-Value.
Bytes DerOfHex(const std::string &hex) {
  BIGNUM *r = nullptr, *s = nullptr;
  // The first 64 digits are r and the next 64 are s. Anything after digit 128 is ignored, so the
  // tool's output can be passed in with its newline.
  if (hex.size() < 128 || !BN_hex2bn(&r, hex.substr(0, 64).c_str()) || !BN_hex2bn(&s, hex.substr(64, 64).c_str())) {
    return {};
  }
  ECDSA_SIG *sig = ECDSA_SIG_new();
  // From here sig owns r and s, and freeing sig frees them too.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char *der = nullptr;
  // A null der makes OpenSSL allocate the buffer, hence OPENSSL_free below. An error returns a
  // negative length, which max turns into an empty result.
  int len = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + std::max(len, 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// The i >> 9 term sets neighbouring 512-byte stretches apart: with seed 5, byte 0 is 5 and byte
// 512 is 6.
Bytes Pattern(size_t len, unsigned seed) {
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(seed + 13 * i + (i >> 9));
  return out;
}

class SkftoolKeysTest : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken(kToken);
    // Must be set before the first Skftool call, which names this variable in place of the PIN
    // itself.
    setenv("SKFTOOL_KEYS_PIN", kUserPin, 1);
    // Runs through RunTool directly, since this command takes both PINs from standard input, one
    // to a line, the admin PIN first.
    ToolResult r = RunTool("skftool", {"app", "create", kDevice, kApp, "--admin-pin-stdin", "--user-pin-stdin"},
                           std::string("admin-pin-1\n") + kUserPin + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(Skftool({"container", "create", kDevice, kApp, kContainer}).status, 0);
  }
  void TearDown() override {
    unsetenv("SKFTOOL_KEYS_PIN");
    SoftTokenTest::TearDown();
  }

  // skftool with the user PIN from the environment after the arguments.
  ToolResult Skftool(std::vector<std::string> args) {
    args.insert(args.end(), {"--pin", "env:SKFTOOL_KEYS_PIN"});
    return RunTool("skftool", args);
  }
  // A key command on the test container: skftool COMMAND... DEV --app --container.
  ToolResult OnContainer(std::vector<std::string> command, const std::vector<std::string> &options = {}) {
    // The device number follows the command words, so callers pass just the words, such as "key"
    // and "gen", and put the switches in options.
    command.insert(command.end(), {kDevice, "--app", kApp, "--container", kContainer});
    command.insert(command.end(), options.begin(), options.end());
    return Skftool(command);
  }
  // RunTool captures standard output alone here, so the result can be parsed or compared as PEM as
  // it stands. A failure is recorded with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string PubkeyPem(bool sign) {
    ToolResult r = Skftool({"pubkey", kDevice, kApp, kContainer, sign ? "--sign" : "--enc", "--pem"});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  std::string Scratch(const std::string &name) { return TokenHome() + "/" + name; }
};

TEST_F(SkftoolKeysTest, SignatureOfAGeneratedKeyVerifiesWithOpenSsl) {
  struct Case {
    const char *label;
    bool encryption;
    const char *id;  // nullptr: the default ID
    size_t message_len;
  } cases[] = {
      {"signature pair, default ID", false, nullptr, 17},
      {"encryption pair, own ID, a message over the 64 KiB pieces", true, "alice@example.com", 200000},
  };
  for (const Case &c : cases) {
    // The same switch goes to key generation and to signing, so both work on one pair; without it
    // they use the signature pair.
    std::vector<std::string> pair = c.encryption ? std::vector<std::string>{"--encryption"} : std::vector<std::string>{};
    ToolResult gen = OnContainer({"key", "gen"}, pair);
    ASSERT_EQ(gen.status, 0) << c.label << ": " << gen.out;
    Pkey key = KeyFromPublicPem(PubkeyPem(!c.encryption));
    ASSERT_TRUE(key) << c.label;
    const Bytes message = Pattern(c.message_len, 5);
    WriteAll(Scratch("message"), message);
    // When the case has no ID, none is passed to the tool, and the signature verifies only if the
    // tool falls back to this same value.
    const std::string id = c.id ? c.id : "1234567812345678";

    auto sign = [&](std::vector<std::string> output) {
      std::vector<std::string> options = pair;
      options.insert(options.end(), {"--in", Scratch("message")});
      if (c.id) options.insert(options.end(), {"--id", c.id});
      options.insert(options.end(), output.begin(), output.end());
      return OnContainer({"sign"}, options);
    };
    ASSERT_EQ(sign({"--der", "--out", Scratch("sig.der")}).status, 0) << c.label;
    EXPECT_TRUE(OpenSslVerifiesMessage(key.get(), id, message, ReadAll(Scratch("sig.der")))) << c.label;

    ToolResult hex = sign({});  // r || s in hex on standard output
    ASSERT_EQ(hex.status, 0) << c.label;
    // r and s are 32 bytes each, so 64 bytes make 128 hex digits, and the newline makes 129.
    EXPECT_EQ(hex.out.size(), 129u) << c.label << ": " << hex.out;
    EXPECT_TRUE(OpenSslVerifiesMessage(key.get(), id, message, DerOfHex(hex.out))) << c.label;
    Bytes changed = message;
    // One flipped bit must make the same signature fail, which shows that the checks above do
    // depend on the message.
    changed[0] ^= 1;
    EXPECT_FALSE(OpenSslVerifiesMessage(key.get(), id, changed, DerOfHex(hex.out))) << c.label;
  }
}

TEST_F(SkftoolKeysTest, ImportedPemKeyIsThePairOnTheToken) {
  // The envelope is built for the container's signature pair; make one first.
  ASSERT_EQ(OnContainer({"key", "gen"}).status, 0);
  struct Case {
    const char *label;
    std::vector<std::string> options;
    bool sign;         // which pair the key lands in
    bool traditional;  // "EC PRIVATE KEY" instead of PKCS#8
  } cases[] = {
      {"in the clear, signature pair", {}, true, false},
      {"in the clear, encryption pair, EC PRIVATE KEY", {"--encryption"}, false, true},
      {"in an envelope", {"--envelope"}, false, false},
  };
  for (const Case &c : cases) {
    // A new pair for each case, so a key left over from an earlier case cannot match the
    // comparisons below.
    OpenSslKeyPair pair = NewKeyPair();
    BIO *bio = BIO_new(BIO_s_mem());
    if (c.traditional) {
      PEM_write_bio_PrivateKey_traditional(bio, pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PrivateKey(bio, pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }
    std::string pem = Text(bio);
    BIO_free(bio);
    WriteAll(Scratch("key.pem"), Bytes(pem.begin(), pem.end()));
    std::vector<std::string> options = c.options;
    // By now the target pair can already exist: the first case meets the generated signature pair,
    // and the third meets the encryption pair that the second case imported.
    options.insert(options.end(), {"--in", Scratch("key.pem"), "--pem", "--replace"});
    ToolResult r = OnContainer({"key", "import"}, options);
    ASSERT_EQ(r.status, 0) << c.label << ": " << r.out;
    // The import itself prints the public key; the next check reads it again from the container,
    // from the pair the case names.
    EXPECT_EQ(r.out, PublicPem(pair.key.get())) << c.label;
    EXPECT_EQ(PubkeyPem(c.sign), PublicPem(pair.key.get())) << c.label;

    // The private key arrived whole: it decrypts what OpenSSL encrypted to the pair.
    const Bytes plain = RandomBytes(48);
    WriteAll(Scratch("cipher.der"), OpenSslEncryptDer(pair.key.get(), plain));
    std::vector<std::string> decrypt{"--in", Scratch("cipher.der"), "--out", Scratch("plain")};
    // Without the switch, decrypt uses the signature pair, which is where the first case put its
    // key.
    if (!c.sign) decrypt.push_back("--encryption");
    ASSERT_EQ(OnContainer({"decrypt"}, decrypt).status, 0) << c.label;
    EXPECT_EQ(ReadAll(Scratch("plain")), plain) << c.label;
  }
}

TEST_F(SkftoolKeysTest, DecryptsOpenSslCiphertextsInEveryForm) {
  ASSERT_EQ(OnContainer({"key", "gen"}, {"--encryption"}).status, 0);
  Pkey key = KeyFromPublicPem(PubkeyPem(false));
  ASSERT_TRUE(key);
  const Bytes plain = RandomBytes(100);
  const Bytes der = OpenSslEncryptDer(key.get(), plain);
  const Bytes blob = CipherBlobFromDer(der);
  ASSERT_FALSE(blob.empty());
  // c points into blob, so blob has to outlive the copies made below.
  const auto *c = reinterpret_cast<const ECCCIPHERBLOB *>(blob.data());
  Bytes c1{0x04};
  // The blob's coordinate fields are 64 bytes wide with the 32-byte value in the upper half, hence
  // the offset of 32. After the 0x04 mark of an uncompressed point, C1 is 65 bytes long.
  c1.insert(c1.end(), c->XCoordinate + 32, c->XCoordinate + 64);
  c1.insert(c1.end(), c->YCoordinate + 32, c->YCoordinate + 64);
  const Bytes c2(c->Cipher, c->Cipher + c->CipherLen), c3(c->HASH, c->HASH + 32);
  auto join = [](std::initializer_list<const Bytes *> parts) {
    Bytes out;
    for (const Bytes *p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  Bytes changed = der;
  // The change leaves the DER structure intact, so the input still parses and it is the comparison
  // with C3 that has to reject it.
  changed[changed.size() - 1] ^= 1;  // the last byte of C2
  struct Case {
    const char *label;
    Bytes input;
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {"DER", der, {}, 0},
      {"C1C3C2", join({&c1, &c3, &c2}), {"--form", "c1c3c2"}, 0},
      {"C1C2C3", join({&c1, &c2, &c3}), {"--form", "c1c2c3"}, 0},
      {"DER with a changed byte", changed, {}, 1},
      {"C1C2C3 read as C1C3C2", join({&c1, &c2, &c3}), {"--form", "c1c3c2"}, 1},
      {"not DER", join({&c1, &c3, &c2}), {}, 1},
  };
  for (const Case &k : cases) {
    WriteAll(Scratch("cipher"), k.input);
    // Removes the plaintext of the case before; otherwise a failing case would find that file and
    // look as if it had written output.
    std::remove(Scratch("plain").c_str());
    std::vector<std::string> options{"--encryption", "--in", Scratch("cipher"), "--out", Scratch("plain")};
    options.insert(options.end(), k.options.begin(), k.options.end());
    // RunTool reports a child killed by a signal as 128 plus its number, so an expected status of
    // 1 does not let a crash pass as a refusal.
    EXPECT_EQ(OnContainer({"decrypt"}, options).status, k.status) << k.label;
    if (k.status == 0) {
      EXPECT_EQ(ReadAll(Scratch("plain")), plain) << k.label;
    } else {
      // ReadAll gives no bytes for a missing file, so this accepts both no file and an empty one.
      EXPECT_TRUE(ReadAll(Scratch("plain")).empty()) << k.label << ": no plaintext is written";
    }
  }
}

TEST_F(SkftoolKeysTest, RsaKeysSignForOpenSslAndDecryptItsCiphertexts) {
  ToolResult gen = OnContainer({"key", "gen"}, {"--rsa", "2048"});
  ASSERT_EQ(gen.status, 0) << gen.out;
  // The two pairs get different sizes, so the bit counts below show that each switch reached the
  // right pair.
  ASSERT_EQ(OnContainer({"key", "gen"}, {"--rsa", "1024", "--encryption"}).status, 0);
  Pkey sign_key = KeyFromPublicPem(PubkeyPem(true)), enc_key = KeyFromPublicPem(PubkeyPem(false));
  ASSERT_TRUE(sign_key && enc_key);
  EXPECT_EQ(EVP_PKEY_get_bits(sign_key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_get_bits(enc_key.get()), 1024);
  const Bytes message = Pattern(100000, 3);
  WriteAll(Scratch("message"), message);

  // The signature bytes, as openssl dgst -sha256 -verify takes them.
  ASSERT_EQ(OnContainer({"sign"}, {"--in", Scratch("message"), "--der", "--out", Scratch("sig")}).status, 0);
  Bytes sig = ReadAll(Scratch("sig"));
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_TRUE(OpenSslVerifiesSha256(sign_key.get(), message, sig.data(), sig.size()));
  Bytes changed = message;
  // The last byte of the message is changed, so the signature must cover the input to its very
  // end.
  changed[99999] ^= 1;
  EXPECT_FALSE(OpenSslVerifiesSha256(sign_key.get(), changed, sig.data(), sig.size()));

  // SHA-1 with the encryption pair, in hex.
  ToolResult hex = OnContainer({"sign"}, {"--in", Scratch("message"), "--encryption", "--hash", "sha1"});
  ASSERT_EQ(hex.status, 0) << hex.out;
  // A 1024-bit key signs in 128 bytes, which are 256 hex digits plus the newline. The length is
  // asserted because the digits are cut out next.
  ASSERT_EQ(hex.out.size(), 2 * 128u + 1) << hex.out;
  Bytes sha1_sig = HexBytes(hex.out.substr(0, 256));
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EXPECT_TRUE(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, enc_key.get()) == 1 &&
              EVP_DigestVerify(md, sha1_sig.data(), sha1_sig.size(), message.data(), message.size()) == 1);
  EVP_MD_CTX_free(md);

  // OpenSSL's PKCS #1 v1.5 ciphertexts decrypt with the pair they were made for.
  for (bool encryption : {false, true}) {
    const Bytes plain = RandomBytes(32);
    // Both pairs are tried, each with a ciphertext made under its own public key; the message on
    // failure prints 0 for the signature pair and 1 for the encryption pair.
    WriteAll(Scratch("cipher"), OpenSslEncryptPkcs1((encryption ? enc_key : sign_key).get(), plain));
    std::remove(Scratch("plain").c_str());
    std::vector<std::string> options{"--in", Scratch("cipher"), "--out", Scratch("plain")};
    if (encryption) options.push_back("--encryption");
    ASSERT_EQ(OnContainer({"decrypt"}, options).status, 0) << encryption;
    EXPECT_EQ(ReadAll(Scratch("plain")), plain) << encryption;
  }
  // A ciphertext for the other pair does not decrypt, and nothing is written.
  WriteAll(Scratch("cipher"), OpenSslEncryptPkcs1(sign_key.get(), RandomBytes(32)));
  std::remove(Scratch("plain").c_str());
  // The ciphertext is 256 bytes long, as the 2048-bit key makes it, while the encryption pair's
  // modulus has 128.
  EXPECT_EQ(OnContainer({"decrypt"}, {"--in", Scratch("cipher"), "--out", Scratch("plain"), "--encryption"}).status, 1);
  EXPECT_TRUE(ReadAll(Scratch("plain")).empty());
}

}  // namespace
}  // namespace skf::itest

namespace skf::itest {
namespace {

// An RSA key from OpenSSL lands in the container whole: its public key comes
// back and its signatures verify with OpenSSL.
TEST_F(SkftoolKeysTest, ImportedRsaPemKeySignsForOpenSsl) {
  for (unsigned bits : {1024u, 2048u}) {
    Pkey key = NewRsaKey(bits);
    ASSERT_TRUE(key);
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    const std::string pem = Text(bio);
    BIO_free(bio);
    WriteAll(Scratch("rsa.pem"), Bytes(pem.begin(), pem.end()));
    // The 2048-bit round finds the 1024-bit key of the first round in the same place, so --replace
    // is needed.
    ToolResult r = OnContainer({"key", "import"}, {"--in", Scratch("rsa.pem"), "--pem", "--replace"});
    ASSERT_EQ(r.status, 0) << bits << ": " << r.out;
    // Comparing the whole PEM text covers the modulus and the exponent; the signature below then
    // shows that the private part works as well.
    EXPECT_EQ(r.out, PublicPem(key.get())) << bits;
    const Bytes message = Pattern(3000, 8);
    WriteAll(Scratch("message"), message);
    ASSERT_EQ(OnContainer({"sign"}, {"--in", Scratch("message"), "--der", "--out", Scratch("sig")}).status, 0);
    Bytes sig = ReadAll(Scratch("sig"));
    EXPECT_TRUE(OpenSslVerifiesSha256(key.get(), message, sig.data(), sig.size())) << bits;
  }
  // A single byte is no key in any form; the import, run here without --pem, has to end with
  // status 1.
  WriteAll(Scratch("rsa.pem"), Bytes{'x'});
  EXPECT_EQ(OnContainer({"key", "import"}, {"--in", Scratch("rsa.pem")}).status, 1);
}

}  // namespace
}  // namespace skf::itest
