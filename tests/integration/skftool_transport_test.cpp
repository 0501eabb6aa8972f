// skftool agree, wrap and unwrap on the software token: the agreement
// reports that both sides derived one key (on one token and across two),
// a key wrapped for OpenSSL's key pair opens with OpenSSL and decrypts the
// data encrypted under it, and a key wrapped for a container opens there.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/skf_fixture.h"
#include "integration/sm2_openssl.h"

namespace skf::itest {
namespace {

using Bytes = std::vector<uint8_t>;

// SetUp hands this value to the tool on stdin and also exports it in the environment, so both
// tokens share one user PIN and a single variable can serve as PIN and peer PIN.
constexpr char kUserPin[] = "user-pin-1";

// SetUp leaves two tokens, each with the application APP holding containers c1 and c2 with an
// encryption key pair apiece. A test can thus agree within one token or across two, and wrap on
// one token for a container of the other.
class SkftoolTransportTest : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    setenv("SKFTOOL_TRANSPORT_PIN", kUserPin, 1);
    for (const auto &[token, device] : {std::pair{"USBKEY  QRVL01", "769"}, std::pair{"USBKEY  QRVL02", "770"}}) {
      InitToken(token);
      // This goes through RunTool, since Tool would append a --pin option. The PINs are read from
      // stdin instead: admin line first, then user line, in the order of the two options.
      ToolResult r = RunTool("skftool", {"app", "create", device, "APP", "--admin-pin-stdin", "--user-pin-stdin"},
                             std::string("admin-pin-1\n") + kUserPin + "\n");
      ASSERT_EQ(r.status, 0) << r.out;
      for (const char *container : {"c1", "c2"}) {
        ASSERT_EQ(Tool({"container", "create", device, "APP", container}).status, 0);
        ASSERT_EQ(Tool({"key", "gen", device, "--app", "APP", "--container", container, "--encryption"}).status, 0);
      }
    }
  }
  void TearDown() override {
    // The variable belongs to the test process, so it is removed here lest it remain set for later
    // tests.
    unsetenv("SKFTOOL_TRANSPORT_PIN");
    SoftTokenTest::TearDown();
  }
  // skftool with the user PIN (and the responder's) from the environment.
  ToolResult Tool(std::vector<std::string> args, bool peer_pin = false) {
    // args is a by-value copy, so the caller's list keeps its own contents. The argument names the
    // variable and does not carry the PIN itself.
    args.insert(args.end(), {"--pin", "env:SKFTOOL_TRANSPORT_PIN"});
    if (peer_pin) args.insert(args.end(), {"--peer-pin", "env:SKFTOOL_TRANSPORT_PIN"});
    return RunTool("skftool", args);
  }
  std::string Scratch(const std::string &name) { return TokenHome() + "/" + name; }
};

std::string PublicPem(EVP_PKEY *key) { return KeyPem(key, false); }

Bytes OpenSslSm2Decrypt(EVP_PKEY *key, const Bytes &der) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The plaintext is shorter than its DER ciphertext, which also carries a point and a hash, so
  // der.size() bytes are enough. len goes in as the capacity and comes back as the true length; a
  // failure yields an empty result.
  Bytes out(der.size());
  size_t len = out.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, out.data(), &len, der.data(), der.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? len : 0);
  return out;
}

Bytes Sm4CbcDecryptPadded(const Bytes &key, const Bytes &in) {
  Bytes out(in.size());
  uint8_t iv[16] = {};
  int n = 0, m = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // The tool's data must be under a zero IV with standard padding for this to match. For 1000
  // bytes the ciphertext is 1008: Update holds back the last block and gives n = 992, Final strips
  // the padding and gives m = 8.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n + m) : 0);
  return out;
}

TEST_F(SkftoolTransportTest, AgreeShowsBothSidesDerivedOneKey) {
  struct Case {
    const char *label;
    std::vector<std::string> args;
    // Set when the responder sits on a second token, which takes its own PIN; the device check
    // below also uses it to tell the cases apart.
    bool peer_pin;
  } cases[] = {
      {"two containers of one application", {"agree", "769", "--app", "APP", "--container", "c1", "--peer-container", "c2"},
       false},
      {"two tokens, own IDs",
       {"agree", "769", "--app", "APP", "--container", "c1", "--peer-dev", "770", "--peer-container", "c2", "--id",
        "alice", "--peer-id", "bob"},
       true},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.label);
    c.args.push_back("--json");
    ToolResult r = Tool(c.args, c.peer_pin);
    ASSERT_EQ(r.status, 0) << r.out;
    nlohmann::json shown = nlohmann::json::parse(r.out);
    EXPECT_EQ(shown["agree"], true);
    EXPECT_EQ(shown["alg"], "sm4-ecb");
    // What is reported: the algorithm, the two sides and the outcome; never a key.
    std::vector<std::string> fields;
    for (const auto &[name, value] : shown.items()) fields.push_back(name);
    // The JSON library keeps object keys sorted, so the expected list is alphabetical, and one
    // additional field would fail the comparison.
    EXPECT_EQ(fields, (std::vector<std::string>{"agree", "alg", "responder", "sponsor"}));
    EXPECT_EQ(shown["responder"]["device"], c.peer_pin ? "770" : "769");
  }
  // A container without an encryption key pair cannot take part.
  ASSERT_EQ(Tool({"container", "create", "769", "APP", "empty"}).status, 0);
  EXPECT_NE(Tool({"agree", "769", "--app", "APP", "--container", "c1", "--peer-container", "empty"}).status, 0);
}

TEST_F(SkftoolTransportTest, AKeyWrappedForOpenSslOpensThereAndDecryptsTheData) {
  OpenSslKeyPair recipient = NewKeyPair();
  WriteAll(Scratch("to.pem"), [&] {
    std::string pem = PublicPem(recipient.key.get());
    return Bytes(pem.begin(), pem.end());
  }());
  // 1000 is no multiple of 16, so the last block is partly padding.
  Bytes data = RandomBytes(1000);
  WriteAll(Scratch("data"), data);
  ToolResult r = Tool({"wrap", "769", "--app", "APP", "--container", "c1", "--to", Scratch("to.pem"), "--out",
                       Scratch("wrapped"), "--data", Scratch("data"), "--data-out", Scratch("data.enc")});
  ASSERT_EQ(r.status, 0) << r.out;
  Bytes key = OpenSslSm2Decrypt(recipient.key.get(), ReadAll(Scratch("wrapped")));
  // This has to be fatal, as the SM4 decryption reads 16 bytes from key.data() and a failed unwrap
  // returns an empty vector.
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(Sm4CbcDecryptPadded(key, ReadAll(Scratch("data.enc"))), data);
}

TEST_F(SkftoolTransportTest, AKeyWrappedForAContainerUnwrapsThere) {
  ToolResult pem = Tool({"pubkey", "770", "APP", "c2", "--enc", "--pem"});
  ASSERT_EQ(pem.status, 0) << pem.out;
  WriteAll(Scratch("c2.pem"), Bytes(pem.out.begin(), pem.out.end()));
  Bytes data = RandomBytes(333);
  WriteAll(Scratch("data"), data);
  // Wrapping runs on device 769, while the recipient's key came from 770. The unwrap must name the
  // same algorithm.
  ASSERT_EQ(Tool({"wrap", "769", "--app", "APP", "--container", "c1", "--to", Scratch("c2.pem"), "--alg",
                  "aes256-cbc", "--out", Scratch("wrapped"), "--data", Scratch("data"), "--data-out",
                  Scratch("data.enc")})
                .status,
            0);
  ToolResult r = Tool({"unwrap", "770", "--app", "APP", "--container", "c2", "--alg", "aes256-cbc", "--in",
                       Scratch("wrapped"), "--data", Scratch("data.enc"), "--data-out", Scratch("data.back")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadAll(Scratch("data.back")), data);
  // Another container's key pair does not open it.
  EXPECT_NE(Tool({"unwrap", "770", "--app", "APP", "--container", "c1", "--alg", "aes256-cbc", "--in",
                  Scratch("wrapped")})
                .status,
            0);
}

}  // namespace
}  // namespace skf::itest
