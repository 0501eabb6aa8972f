// skftool against the slips a new user makes: a key pair or certificate
// overwritten, a PIN source taken as the PIN, a login left open, a PIN typed
// differently twice, a container named in the other grammar, a usage mistake.
// Each must be refused or said before it costs a key, a PIN try or a login.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#if defined(__linux__)
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "integration/rsa_openssl.h"
#include "integration/skf_fixture.h"
#include "integration/sm2_openssl.h"

namespace skf::itest {
namespace {

// kToken and kDevice are one token under two names: SetUp creates it by name and the commands then
// address it by number, so the two must change together. The two spaces belong to the name.
constexpr char kToken[] = "USBKEY  QRVL01";
constexpr char kDevice[] = "769";
constexpr char kApp[] = "WORK";
constexpr char kAdminPin[] = "admin-pin-1";
constexpr char kUserPin[] = "user-pin-1";

using Bytes = std::vector<uint8_t>;

// Returns an empty string when part is found, and otherwise a text with both the missing part and
// the whole output. Callers compare the result with "", so a failing check prints what the tool
// really said: Contains("abc", "x") gives: missing "x" in: abc.
std::string Contains(const std::string &out, const std::string &part) {
  return out.find(part) == std::string::npos ? "missing \"" + part + "\" in: " + out : "";
}

// A DER certificate for subject_key, issued by a P-256 key of its own.
Bytes CertificateFor(EVP_PKEY *subject_key, const char *cn) {
  // The issuer key is made here and dropped on return, so a certificate can be built for a subject
  // key without signing with it. The issuer name is still copied from the subject, which means the
  // certificate looks self-issued but does not verify under its own public key.
  Pkey issuer(EVP_EC_gen("P-256"));
  X509 *cert = X509_new();
  Bytes der;
  // The calls are chained so that the first failure skips the rest and leaves der empty. Version 2
  // is how X.509 encodes v3. Signing has to come last because the signature covers the fields set
  // before it, and X509_sign returns the signature's size, hence the comparison with 0.
  if (issuer && cert && X509_set_version(cert, 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert), 3) &&
      X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), 3600) &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char *>(cn), -1, -1, 0) &&
      X509_set_issuer_name(cert, X509_get_subject_name(cert)) && X509_set_pubkey(cert, subject_key) &&
      X509_sign(cert, issuer.get(), EVP_sha256()) > 0) {
    unsigned char *out = nullptr;
    // With out null, i2d_X509 allocates the buffer itself and returns its length, so the bytes are
    // copied into der before OPENSSL_free releases it.
    int len = i2d_X509(cert, &out);
    if (len > 0) der.assign(out, out + len);
    OPENSSL_free(out);
  }
  X509_free(cert);
  return der;
}

// Takes the public key PEM that pubkey --pem prints and gives a null Pkey when it cannot be
// parsed, which the caller asserts on. The BIO reads straight from pem's memory without copying
// it, so it is used and freed while pem is alive.
Pkey KeyFromRsaPem(const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// What openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:oaep writes.
Bytes OaepCiphertext(EVP_PKEY *key, const Bytes &plain) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  Bytes out;
  // OpenSSL wants the padding set after the init call. The first EVP_PKEY_encrypt has no output
  // buffer and just reports the room needed; the second encrypts and sets len to the bytes
  // written, which for an RSA 1024 key is 128.
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1) {
    out.resize(len);
    if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) == 1) out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A command line that must fail with a message (and with the usage line
// when it is a usage mistake).
struct Slip {
  const char *label;
  std::vector<std::string> args;
  // A part of the expected output, not the whole of it, so a row can quote just the words that
  // matter.
  std::string message;
  // Rows set this when the command has to log in before it can meet the slip; ExpectEach then runs
  // them through WithPin. Left false, the command gets no PIN beyond what args holds.
  bool login = false;  // with --pin
};

// Each test starts from a token with the application WORK and both PINs set. Commands share state
// through that token alone: containers, keys, tries left and open logins carry over from one call
// to the next within a test, so the order of calls matters.
class SkftoolSlipsTest : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken(kToken);
    // The tool inherits this variable from the test process, so it must be set before the first
    // WithPin. The application's own PINs go in by standard input instead, the administrator's on
    // the first line and the user's on the second.
    setenv("SKFTOOL_SLIPS_PIN", kUserPin, 1);
    ToolResult r = RunTool("skftool", {"app", "create", kDevice, kApp, "--admin-pin-stdin", "--user-pin-stdin"},
                           std::string(kAdminPin) + "\n" + kUserPin + "\n");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // token without its application.
    ASSERT_EQ(r.status, 0) << r.out;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable is removed here to keep it
    // from tests that run later in it.
    unsetenv("SKFTOOL_SLIPS_PIN");
    SoftTokenTest::TearDown();
  }

  // skftool with both output streams, standard input empty unless given.
  ToolResult Tool(const std::vector<std::string> &args, const std::string &stdin_text = "") {
    return RunTool("skftool", args, stdin_text, true);
  }
  // The same with the user PIN from the environment after the arguments.
  ToolResult WithPin(std::vector<std::string> args) {
    args.insert(args.end(), {"--pin", "env:SKFTOOL_SLIPS_PIN"});
    return Tool(args);
  }
  // Unlike Tool, this does not ask for both streams, so a warning cannot end up inside the text to
  // be parsed. A failing command gives a null value, and reading a number or string from it then
  // throws, which fails the test instead of passing on a made-up value.
  nlohmann::json Json(const std::vector<std::string> &args) {
    ToolResult r = RunTool("skftool", args);
    return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }
  int UserTriesLeft() { return Json({"pin", "info", kDevice, kApp, "--json"})["retries_left"].get<int>(); }
  std::string LoggedIn() { return Json({"pin", "state", kDevice, kApp, "--json"})["logged_in"].get<std::string>(); }
  // The exit status is dropped: a failed command shows itself as text that differs from the PEM
  // the caller expects. Without enc no pair is named, so the tool's own default, the signature
  // pair, is what gets printed.
  std::string Pubkey(const std::string &container, bool enc = false) {
    std::vector<std::string> args{"pubkey", kDevice, kApp, container, "--pem"};
    if (enc) args.push_back("--enc");
    return RunTool("skftool", args).out;
  }
  std::string Scratch(const std::string &name) { return TokenHome() + "/" + name; }
  // Each slip exits with status, saying its message.
  void ExpectEach(const std::vector<Slip> &slips, int status) {
    for (const Slip &c : slips) {
      SCOPED_TRACE(c.label);
      ToolResult r = c.login ? WithPin(c.args) : Tool(c.args);
      EXPECT_EQ(r.status, status) << r.out;
      EXPECT_EQ(Contains(r.out, c.message), "");
      // Status 2 is how the tool marks a usage mistake, so the usage line is demanded there. For
      // status 1 the output is not checked for the absence of that line.
      if (status == 2) {
        EXPECT_EQ(Contains(r.out, "usage: skftool"), "");
      }
    }
  }
  // Returns the full path, so a call can stand directly inside an argument list after --in or
  // --pubkey.
  std::string WriteScratch(const std::string &name, const Bytes &data) {
    WriteAll(Scratch(name), data);
    return Scratch(name);
  }
  std::string WriteScratch(const std::string &name, const std::string &text) {
    return WriteScratch(name, Bytes(text.begin(), text.end()));
  }
};

TEST_F(SkftoolSlipsTest, KeyGenAndImportKeepAPairUnlessTheyMayReplaceIt) {
  ASSERT_EQ(WithPin({"container", "create", kDevice, kApp, "keys"}).status, 0);
  OpenSslKeyPair held = NewKeyPair();
  const std::string key_file = WriteScratch("held.pem", KeyPem(held.key.get(), true));
  ASSERT_EQ(WithPin({"key", "import", kDevice, kApp, "keys", "--in", key_file}).status, 0);
  const std::string cert_file = WriteScratch("held.der", CertificateFor(held.key.get(), "slip holder"));
  ASSERT_EQ(WithPin({"cert", "import", kDevice, kApp, "keys", "--in", cert_file}).status, 0);
  // This is the baseline for the refusals below. Comparing it with OpenSSL's view of the key first
  // proves that the import took effect; without that, an unchanged but wrong key would pass.
  const std::string before = Pubkey("keys");
  ASSERT_EQ(before, KeyPem(held.key.get(), false));

  OpenSslKeyPair other = NewKeyPair();
  const std::string other_file = WriteScratch("other.pem", KeyPem(other.key.get(), true));
  struct Case {
    const char *label;
    std::vector<std::string> args;
  } refused[] = {
      {"key gen", {"key", "gen", kDevice, kApp, "keys"}},
      {"key gen --rsa, the other grammar", {"key", "gen", kDevice, "--app", kApp, "--container", "keys", "--rsa", "1024"}},
      {"key import", {"key", "import", kDevice, kApp, "keys", "--in", other_file}},
  };
  // The rows share one container and rely on a refused command changing nothing, which the last
  // check in the loop confirms before the next row runs. They have to come before the --replace
  // step, which swaps in the other key.
  for (const Case &c : refused) {
    SCOPED_TRACE(c.label);
    ToolResult r = WithPin(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Contains(r.out, "the container \"keys\" already holds an SM2 signature key pair and its certificate "
                              "\"/CN=slip holder\", which would no longer match: --replace replaces it"),
              "");
    EXPECT_EQ(Pubkey("keys"), before) << "the pair is still the one held";
  }
  ToolResult replaced = WithPin({"key", "import", kDevice, kApp, "keys", "--in", other_file, "--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_EQ(Pubkey("keys"), KeyPem(other.key.get(), false));
  // --enc aims at the encryption pair, which is still empty, yet the command is refused: putting
  // in an RSA pair would cost the container its SM2 signature pair. The last step shows the
  // reverse, that an SM2 encryption pair goes in without --replace.
  ToolResult rsa = WithPin({"key", "gen", kDevice, kApp, "keys", "--enc", "--rsa", "1024"});
  EXPECT_EQ(rsa.status, 1) << rsa.out;
  EXPECT_EQ(Contains(rsa.out, "holds an SM2 signature key pair, which an RSA key pair would replace"), "");
  EXPECT_EQ(Pubkey("keys"), KeyPem(other.key.get(), false)) << "the SM2 pair is still there";
  ASSERT_EQ(WithPin({"key", "gen", kDevice, kApp, "keys", "--enc"}).status, 0) << "the other pair was free";
}

TEST_F(SkftoolSlipsTest, ACertificateMustCarryTheContainersKey) {
  OpenSslKeyPair sm2 = NewKeyPair();
  ASSERT_EQ(WithPin({"container", "create", kDevice, kApp, "sm2"}).status, 0);
  ASSERT_EQ(WithPin({"key", "import", kDevice, kApp, "sm2", "--in", WriteScratch("sm2.pem", KeyPem(sm2.key.get(), true))})
                .status,
            0);
  ASSERT_EQ(WithPin({"container", "create", kDevice, kApp, "rsa"}).status, 0);
  ASSERT_EQ(WithPin({"key", "gen", kDevice, kApp, "rsa", "--rsa", "1024"}).status, 0);
  // A P-256 key is an elliptic curve key like SM2 but on another curve, so this certificate tests
  // that the curve is compared and not merely the kind of key.
  Pkey p256(EVP_EC_gen("P-256"));
  const std::string own = WriteScratch("own.der", CertificateFor(sm2.key.get(), "own"));
  // The temporary key pair lives until the end of the full expression, so the pointer stays valid
  // while CertificateFor uses it. Nothing keeps the key afterwards, and no container holds its
  // match.
  const std::string another = WriteScratch("another.der", CertificateFor(NewKeyPair().key.get(), "another"));
  const std::string nist = WriteScratch("p256.der", CertificateFor(p256.get(), "nist"));
  struct Case {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"another SM2 key", {"sm2", "--in", another}, 1,
       "the certificate \"/CN=another\" is not for the signature key pair of container \"sm2\": its SM2 public key "
       "is another key than the container's; --raw stores it all the same"},
      {"a P-256 key", {"sm2", "--in", nist}, 1, "it holds an EC prime256v1 public key, the container's signature key pair is SM2"},
      {"an SM2 certificate into an RSA container", {"rsa", "--in", own}, 1,
       "it holds an SM2 public key, the container's signature key pair is RSA 1024"},
      {"its own key", {"sm2", "--in", own}, 0, "sign certificate of"},
      {"another key with --raw", {"rsa", "--in", another, "--raw"}, 0, "sign certificate of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"cert", "import", kDevice, kApp};
    // A row's arguments begin with the container name, so they must follow the device and
    // application directly. The --raw row shows that the refusal can be overridden: it stores an
    // SM2 certificate in the RSA container.
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = WithPin(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(Contains(r.out, c.message), "");
  }
}

// OpenSSL's -passin forms give the PIN; any other "word:" is a usage error
// that never reaches the token, so no try is spent.
TEST_F(SkftoolSlipsTest, PinSourcesTakeOpenSslFormsAndRefuseOthersWithoutATry) {
  // The second line is there to prove that reading stops at the first newline; a PIN taken from
  // the whole file would be wrong and spend a try.
  const std::string pin_file = WriteScratch("pin.txt", std::string(kUserPin) + "\nsecond line\n");
  struct Case {
    const char *label;
    std::string pin;
    std::string stdin_text;
    int status;
    // The drop expected in the retry counter. A file that cannot be read exits 1 and not 2,
    // because the form of the source is right and just its content is out of reach, but it must
    // not cost a try either.
    int tries_spent;
  } cases[] = {
      {"pass:", std::string("pass:") + kUserPin, "", 0, 0},
      {"env:", "env:SKFTOOL_SLIPS_PIN", "", 0, 0},
      {"file:, its first line", "file:" + pin_file, "", 0, 0},
      {"stdin", "stdin", std::string(kUserPin) + "\n", 0, 0},
      {"fd:0", "fd:0", std::string(kUserPin) + "\n", 0, 0},
      {"pass: with a wrong PIN is read and spends a try", "pass:wrong", "", 1, 1},
      {"an unknown source", "path:" + pin_file, "", 2, 0},
      {"a source in capitals", std::string("PASS:") + kUserPin, "", 2, 0},
      {"a missing file", "file:/nonexistent/pin", "", 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Read anew for each row, so the check is on the difference. The counter stays at 10 through
    // the first five rows, pass:wrong takes it to 9, and the last three rows must leave it at 9.
    const int before = UserTriesLeft();
    ToolResult r = Tool({"pin", "verify", kDevice, kApp, "--pin", c.pin}, c.stdin_text);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 2) {
      EXPECT_EQ(Contains(r.out, "is not a PIN source: use pass:, env:, file:, fd: or stdin"), "");
      EXPECT_EQ(Contains(r.out, "usage: skftool pin verify"), "");
    }
    EXPECT_EQ(UserTriesLeft(), before - c.tries_spent);
    // pin verify leaves its login open, so it is ended here to let the next row start logged out.
    // The result is ignored because rows that failed have no login to end.
    RunTool("skftool", {"pin", "logout", kDevice, kApp});
  }
}

TEST_F(SkftoolSlipsTest, PinCommandsEndTheLoginsTheyMake) {
  // Each row sets a PIN to the value it already had, so the constants stay valid for the following
  // rows and for the verify after the loop. Keep pin unblock first: it is run again below as
  // cases[0].
  struct Case {
    const char *label;
    std::vector<std::string> args;
  } cases[] = {
      {"pin unblock", {"pin", "unblock", kDevice, kApp, "--admin-pin", std::string("pass:") + kAdminPin, "--new-pin",
                       std::string("pass:") + kUserPin}},
      {"pin change", {"pin", "change", kDevice, kApp, "--old-pin", std::string("pass:") + kUserPin, "--new-pin",
                      std::string("pass:") + kUserPin}},
      {"pin change --admin", {"pin", "change", kDevice, kApp, "--admin", "--old-pin",
                              std::string("pass:") + kAdminPin, "--new-pin", std::string("pass:") + kAdminPin}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolResult r = Tool(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(LoggedIn(), "none");
  }
  // A login that was there before is not the command's to end: it says what stays.
  ASSERT_EQ(Tool({"pin", "verify", kDevice, kApp, "--pin", "env:SKFTOOL_SLIPS_PIN"}).status, 0);
  // The same command that ended at "none" in the loop now finds the user logged in by pin verify.
  // It then leaves a login open and has to say so, and the check after it asks just that someone
  // is still logged in.
  ToolResult r = Tool(cases[0].args);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Contains(r.out, "the administrator login pin unblock made stays"), "");
  EXPECT_NE(LoggedIn(), "none");
}

#if defined(__linux__)
// Runs skftool on a pseudo-terminal and answers each prompt in turn.
ToolResult AtATerminal(const std::vector<std::string> &args, const std::vector<std::string> &answers) {
  // The result is dropped, as the call is made for its effect. It has to come before the fork so
  // that the child starts with whatever it sets up.
  TokenHome();
  std::string path = std::string(SKF_BIN_DIR) + "/skftool";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // The array borrows pointers from path and args, which outlive the execv call, and must end in
    // a null pointer. execv takes non-const pointers but does not change the strings, so the casts
    // are harmless.
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stream buffers copied from the
    // test process, which exit would run a second time; 127 is the shell's code for a command that
    // could not be started.
    _exit(127);
  }
  ToolResult result;
  if (pid < 0) return result;
  // answered counts the answers used, and answered_at is the length of the output when the last
  // one was sent. Looking for a prompt only after that point keeps one prompt from being answered
  // twice.
  size_t answered = 0, answered_at = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Ten seconds without output, or an error, ends the loop, so a tool waiting for an answer that
    // is not in the list cannot hang the test.
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    // On Linux, reading the master side fails with EIO once the child has closed the terminal, so
    // a negative result is the usual end here and not an error to report.
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
    // A new prompt: "...PIN...: " with nothing after it yet.
    const std::string fresh = result.out.substr(answered_at);
    // Output can arrive in pieces, so the test is made on all text since the last answer. A
    // half-received prompt ends in something other than a colon and a space and simply waits for
    // the next read.
    if (answered < answers.size() && fresh.size() >= 2 && fresh.compare(fresh.size() - 2, 2, ": ") == 0 &&
        fresh.find("PIN") != std::string::npos) {
      std::string line = answers[answered++] + "\n";
      (void)!write(master, line.data(), line.size());
      answered_at = result.out.size();
    }
  }
  // Closing the master hangs up the terminal before waitpid. A child still sitting at a prompt
  // after a timeout then loses its terminal and can end, where the opposite order could wait for
  // it without limit.
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST_F(SkftoolSlipsTest, NewPinsAreAskedTwiceAtAPromptThatNamesThem) {
  // The first two answers differ, so the administrator PIN is asked for again from the start and
  // takes the third and fourth. The last two set the user PIN. An extra or missing prompt would
  // shift the answers and fail the checks below.
  ToolResult r = AtATerminal({"app", "create", kDevice, "HOME"},
                             {"admin-new-1", "admin-typo-1", "admin-new-1", "admin-new-1", "user-new-1", "user-new-1"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char *prompt : {"administrator PIN of \"HOME\" on 769: ", "again, administrator PIN of \"HOME\" on 769: ",
                             "the two entries differ: try again", "user PIN of \"HOME\" on 769: "}) {
    EXPECT_EQ(Contains(r.out, prompt), "");
  }
  // Logging in with the typed values proves which PINs were stored; the prompts alone would not
  // show that the mistyped entry was thrown away.
  EXPECT_EQ(Tool({"pin", "verify", kDevice, "HOME", "--pin", "pass:user-new-1"}).status, 0);
  EXPECT_EQ(Tool({"pin", "verify", kDevice, "HOME", "--admin", "--pin", "pass:admin-new-1"}).status, 0);

  // The current PIN is asked for once, since the token itself checks it, and the new one twice.
  // That makes three answers.
  ToolResult change = AtATerminal({"pin", "change", kDevice, kApp}, {kUserPin, "fresh-1", "fresh-1"});
  ASSERT_EQ(change.status, 0) << change.out;
  EXPECT_EQ(Contains(change.out, "current user PIN of \"WORK\" on 769: "), "");
  EXPECT_EQ(Contains(change.out, "again, new user PIN of \"WORK\" on 769: "), "");
  EXPECT_EQ(Tool({"pin", "verify", kDevice, kApp, "--pin", "pass:fresh-1"}).status, 0);
}
#endif

// The cipher commands close their session key quietly: a library without
// SKF_CloseHandle does not end the process.
TEST_F(SkftoolSlipsTest, ALibraryWithoutCloseHandleDoesNotEndTheProcess) {
  const std::string stub = std::string(SKF_LIB_DIR) + "/" + SKF_STUB_FILE;
  // Exactly one SM4 block, so --nopad can be used and the output has the length of the input. Tool
  // returns both streams, so the exact comparison below also fails if closing the session key
  // prints a complaint.
  const std::string in = WriteScratch("block", std::string(16, 'b'));
  ToolResult r = Tool({"--lib", stub, "encrypt", kDevice, "--alg", "sm4-ecb", "--key",
                       "pass:00112233445566778899AABBCCDDEEFF", "--in", in, "--nopad"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string(16, 'b')) << "the stub's session key copies the data";
}

TEST_F(SkftoolSlipsTest, EveryContainerCommandTakesBothGrammars) {
  ASSERT_EQ(WithPin({"container", "create", kDevice, "--app", kApp, "--container", "both"}).status, 0);
  ASSERT_EQ(WithPin({"key", "gen", kDevice, kApp, "both"}).status, 0);
  ASSERT_EQ(WithPin({"key", "gen", kDevice, kApp, "both", "--encryption"}).status, 0);
  const std::string sign_pem = Pubkey("both"), enc_pem = Pubkey("both", true);
  // If the two pairs were equal, a command that picked the wrong one would go unnoticed in the
  // rows below.
  ASSERT_NE(sign_pem, enc_pem);
  struct Case {
    std::vector<std::string> args;
    const std::string *pem;
  } cases[] = {
      {{"pubkey", kDevice, kApp, "both", "--pem"}, &sign_pem},
      {{"pubkey", kDevice, kApp, "both", "--pem", "--sign"}, &sign_pem},
      {{"pubkey", kDevice, "--app", kApp, "--container", "both", "--pem"}, &sign_pem},
      {{"pubkey", kDevice, kApp, "--container", "both", "--pem", "--encryption"}, &enc_pem},
      {{"pubkey", kDevice, "--app", kApp, "both", "--pem", "--enc"}, &enc_pem},
  };
  for (const Case &c : cases) {
    ToolResult r = Tool(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, *c.pem) << c.args[2] << " " << c.args[3];
  }
  const std::string message = WriteScratch("message", std::string("signed in both grammars"));
  // The names are appended after the options, so this also covers names that come late on the
  // command line. Both rounds write the same signature file, and the checks after the loop use the
  // one from the second round.
  for (const std::vector<std::string> &target : {std::vector<std::string>{kApp, "both"},
                                                 std::vector<std::string>{"--app", kApp, "--container", "both"}}) {
    std::vector<std::string> sign{"sign", kDevice, "--in", message, "--der", "--out", Scratch("sig")};
    sign.insert(sign.end(), target.begin(), target.end());
    ASSERT_EQ(WithPin(sign).status, 0);
    std::vector<std::string> verify{"verify", kDevice, "--in", message, "--sig", Scratch("sig")};
    verify.insert(verify.end(), target.begin(), target.end());
    ToolResult v = Tool(verify);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(Contains(v.out, "Verified OK"), "");
  }
  // One character more than the signed message. A signature that does not fit exits 1, as an
  // answer, and not 2, as a usage mistake.
  const std::string changed = WriteScratch("changed", std::string("signed in both grammars!"));
  ToolResult bad = Tool({"verify", kDevice, kApp, "both", "--in", changed, "--sig", Scratch("sig")});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_EQ(Contains(bad.out, "Verification failure"), "");
  ToolResult by_pem = Tool({"verify", kDevice, "--pubkey", WriteScratch("sign.pem", sign_pem), "--in", message, "--sig",
                            Scratch("sig")});
  EXPECT_EQ(by_pem.status, 0) << by_pem.out;
}

TEST_F(SkftoolSlipsTest, UsageMistakesExitTwoWithTheUsageLine) {
  ASSERT_EQ(WithPin({"container", "create", kDevice, kApp, "sm2"}).status, 0);
  ASSERT_EQ(WithPin({"key", "gen", kDevice, kApp, "sm2"}).status, 0);
  ASSERT_EQ(WithPin({"container", "create", kDevice, kApp, "rsa"}).status, 0);
  ASSERT_EQ(WithPin({"key", "gen", kDevice, kApp, "rsa", "--rsa", "1024"}).status, 0);
  const std::string in = WriteScratch("in", std::string("data"));
  // Both kinds of container are needed because --hash and --id are each refused for the key type
  // they do not belong to. Standard input is empty and no terminal is attached, so the row without
  // a PIN gets a message where a user would get a prompt.
  ExpectEach({
      {"a mistyped command", {"sing"}, "unknown command 'sing'; did you mean 'sign'?"},
      {"a mistyped subcommand", {"pin", "verfy"}, "unknown command 'verfy'; did you mean 'verify'?"},
      {"no PIN and no terminal", {"pin", "verify", kDevice, kApp},
       "no user PIN given: use --pin env:NAME, --pin-stdin, or run at a terminal for a prompt"},
      {"no IV", {"encrypt", kDevice, "--key", "pass:00112233445566778899AABBCCDDEEFF", "--in", in},
       "sm4-cbc needs --iv of one block (32 hex digits)"},
      {"an unknown algorithm", {"encrypt", kDevice, "--alg", "sm5", "--key", "pass:00", "--in", in},
       "unknown algorithm \"sm5\""},
      {"no container", {"pubkey", kDevice, kApp}, "no container: give NAME or --container"},
      {"a name too many", {"pubkey", kDevice, kApp, "sm2", "--app", kApp}, "\"sm2\" is one name too many"},
      {"--hash for an SM2 key", {"sign", kDevice, kApp, "sm2", "--in", in, "--hash", "sha1"}, "--hash is for RSA keys",
       true},
      {"--id for an RSA key", {"sign", kDevice, kApp, "rsa", "--in", in, "--id", "alice"}, "--id is for SM2 keys", true},
      {"a session key option with a container", {"decrypt", kDevice, kApp, "sm2", "--in", in, "--nopad"},
       "--nopad is for a session key"},
  }, 2);
}

TEST_F(SkftoolSlipsTest, KnownCausesAreSaid) {
  // Two containers with their own encryption pairs: the session key is wrapped for a and then
  // unwrapped with b, which fails in the token itself and not in the tool's argument checks.
  for (const char *c : {"a", "b"}) {
    ASSERT_EQ(WithPin({"container", "create", kDevice, kApp, c}).status, 0);
    ASSERT_EQ(WithPin({"key", "gen", kDevice, kApp, c, "--enc"}).status, 0);
  }
  ASSERT_EQ(WithPin({"container", "create", kDevice, kApp, "rsa"}).status, 0);
  ASSERT_EQ(WithPin({"key", "gen", kDevice, kApp, "rsa", "--rsa", "1024"}).status, 0);
  const std::string a_pem = WriteScratch("a.pem", Pubkey("a", true));
  ASSERT_EQ(WithPin({"wrap", kDevice, kApp, "a", "--to", a_pem, "--out", Scratch("wrapped")}).status, 0);
  Pkey rsa_key = KeyFromRsaPem(Pubkey("rsa"));
  ASSERT_TRUE(rsa_key);
  const std::string oaep = WriteScratch("oaep", OaepCiphertext(rsa_key.get(), Bytes(16, 7)));
  // 1000 bytes are 62 whole blocks of 16 and 8 bytes over, so the length is refused both for
  // encryption without padding and for decryption.
  const std::string odd = WriteScratch("odd", Bytes(1000, 1));
  const std::string key = "pass:00112233445566778899AABBCCDDEEFF";
  ExpectEach({
      {"a partial block without padding",
       {"encrypt", kDevice, "--alg", "sm4-ecb", "--key", key, "--in", odd, "--out", Scratch("x"), "--nopad"},
       "1000 bytes is not a multiple of 16: leave out --nopad to pad it"},
      {"a ciphertext of partial blocks", {"decrypt", kDevice, "--alg", "sm4-ecb", "--key", key, "--in", odd},
       "1000 bytes is not a multiple of 16: not a whole sm4-ecb ciphertext"},
      {"a key wrapped for another container", {"unwrap", kDevice, kApp, "b", "--in", Scratch("wrapped")},
       "SKF_ImportSessionKey: SAR_INDATAERR (0x0A000011): the key was not wrapped for the encryption key pair of "
       "container \"b\"",
       true},
      {"SM1 on the software token", {"encrypt", kDevice, "--alg", "sm1-ecb", "--key", key, "--in", odd},
       "the software token has no SM1 or SSF33"},
      {"an OAEP ciphertext", {"decrypt", kDevice, kApp, "rsa", "--in", oaep},
       "only PKCS #1 v1.5 ciphertexts are taken", true},
      {"a number of five digits", {"info", "99999"}, "there is no device 99999: device numbers have three digits"},
      {"a name of no token", {"info", "abc"}, "there is no device \"abc\" (a token of that name would be listed as 513)"},
  }, 1);
  // Ten wrong tries use up the limit of ten and lock the user PIN. This has to stay at the end,
  // because WithPin would fail from here on.
  for (int i = 0; i < 10; ++i) Tool({"pin", "verify", kDevice, kApp, "--pin", "pass:wrong"});
  ToolResult locked = Tool({"pin", "info", kDevice, kApp});
  EXPECT_EQ(Contains(locked.out, "user PIN: locked (0 of 10 tries left): skftool pin unblock"), "");
}

// encrypt pads as openssl enc does unless --nopad, and decrypt takes the padding off.
TEST_F(SkftoolSlipsTest, EncryptPadsByDefault) {
  // The command line below repeats the key and IV as hex digits, so these bytes and those strings
  // must change together.
  const Bytes key(16, 0x42), iv(16, 0x24), plain(100, 0x61);
  const std::string in = WriteScratch("plain", plain);
  const std::vector<std::string> common{"--key", "pass:42424242424242424242424242424242", "--iv",
                                        "24242424242424242424242424242424"};
  std::vector<std::string> enc{"encrypt", kDevice, "--in", in, "--out", Scratch("cipher")};
  enc.insert(enc.end(), common.begin(), common.end());
  ASSERT_EQ(Tool(enc).status, 0);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Padding adds at most one block, so 16 spare bytes are enough. The 100 bytes come out as 96
  // from the update and 16 from the final call, 112 in all. No --alg is given to the tool, so a
  // match also shows that its default is SM4 in CBC mode.
  Bytes expected(plain.size() + 16);
  int len = 0, tail = 0;
  ASSERT_TRUE(EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data()) &&
              EVP_EncryptUpdate(ctx, expected.data(), &len, plain.data(), static_cast<int>(plain.size())) &&
              EVP_EncryptFinal_ex(ctx, expected.data() + len, &tail));
  EVP_CIPHER_CTX_free(ctx);
  expected.resize(static_cast<size_t>(len + tail));
  EXPECT_EQ(ReadAll(Scratch("cipher")), expected);
  std::vector<std::string> dec{"decrypt", kDevice, "--in", Scratch("cipher"), "--out", Scratch("back")};
  dec.insert(dec.end(), common.begin(), common.end());
  ASSERT_EQ(Tool(dec).status, 0);
  // The decrypted file must be 100 bytes again and not 112, which shows that the padding was taken
  // off.
  EXPECT_EQ(ReadAll(Scratch("back")), plain);
}

// show tells whether a stored certificate is for its pair, so a mismatch
// stored with --raw is seen.
TEST_F(SkftoolSlipsTest, ShowTellsWhichCertificatesMatchTheirPairs) {
  ASSERT_EQ(WithPin({"container", "create", kDevice, kApp, "keys"}).status, 0);
  OpenSslKeyPair pair = NewKeyPair();
  ASSERT_EQ(WithPin({"key", "import", kDevice, kApp, "keys", "--in", WriteScratch("k.pem", KeyPem(pair.key.get(), true))})
                .status,
            0);
  ASSERT_EQ(WithPin({"cert", "import", kDevice, kApp, "keys", "--in",
                     WriteScratch("own.der", CertificateFor(pair.key.get(), "own"))})
                .status,
            0);
  // This certificate goes into the encryption slot, where there is no key pair at all. show must
  // therefore report a null key there and a certificate that matches nothing, next to the good
  // match in the signature slot.
  ASSERT_EQ(WithPin({"cert", "import", kDevice, kApp, "keys", "--enc", "--raw", "--in",
                     WriteScratch("other.der", CertificateFor(NewKeyPair().key.get(), "stray"))})
                .status,
            0);
  ASSERT_EQ(WithPin({"file", "create", kDevice, kApp, "notes", "--size", "10"}).status, 0);
  nlohmann::json shown = Json({"show", kDevice, "--json"});
  // Fatal, because the lines below index into the first application and mean nothing if it is not
  // there.
  ASSERT_EQ(shown["applications"].size(), 1u) << shown.dump();
  const nlohmann::json &app = shown["applications"][0];
  EXPECT_EQ(app["user_pin"]["tries_left"], 10);
  const nlohmann::json &keys = app["containers"][0];
  EXPECT_EQ(keys["sign"]["key"], "SM2");
  EXPECT_EQ(keys["sign"]["certificate"]["subject"], "/CN=own");
  EXPECT_EQ(keys["sign"]["certificate"]["matches_pair"], true);
  EXPECT_TRUE(keys["enc"]["key"].is_null());
  EXPECT_EQ(keys["enc"]["certificate"]["matches_pair"], false);
  EXPECT_EQ(app["files"][0]["name"], "notes");
  ToolResult text = Tool({"show", kDevice, "--app", kApp});
  EXPECT_EQ(Contains(text.out, "key SM2, NOT the pair's"), "");
}

TEST_F(SkftoolSlipsTest, LumotokenTakesDeviceNumbersAndWarnsOfSharedOnes) {
  ToolResult show = Lumotoken({"show", kDevice, "--json"});
  ASSERT_EQ(show.status, 0) << show.out;
  EXPECT_EQ(nlohmann::json::parse(show.out)["name"], kToken);
  // Neither of these names carries a number of its own, so both tokens are listed as 513. The
  // second init succeeds with a warning, and a later command by that number is refused for as long
  // as both exist.
  InitToken("slip other one");
  ToolResult second = RunTool("lumotoken", {"init", "slip other two"}, "", true);
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(Contains(second.out, "warning: device 513 is also the number of \"slip other one\""), "");
  ToolResult shared = RunTool("lumotoken", {"show", "513"}, "", true);
  EXPECT_EQ(shared.status, 1);
  EXPECT_EQ(Contains(shared.out, "2 tokens are device 513 (\"slip other one\", \"slip other two\"): name one"), "");
  EXPECT_EQ(Lumotoken({"unplug", "769"}).status, 0);
  EXPECT_EQ(Lumotoken({"plug", "769"}).status, 0);
  // Deleted by name, since 513 still stands for two tokens at this point, while 769 was unique and
  // could be used for unplug and plug.
  EXPECT_EQ(Lumotoken({"delete", "slip other two"}).status, 0);
}

}  // namespace
}  // namespace skf::itest
