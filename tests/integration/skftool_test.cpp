// skftool end to end: the built tool against the module and the software
// token, checked by its output and exit status.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

// The tool finds this token by its name or by the number 769. A name ending in 02 instead is
// device 770, which later tests use as a second token and as an absent one.
constexpr char kToken[] = "USBKEY  QRVL01";
constexpr char kDevice[] = "769";
constexpr char kApp[] = "TOOLAPP";
constexpr char kUserPin[] = "user-pin-1";

#ifdef _WIN32
// Runs skftool with an empty standard input (so no prompt can wait) and
// returns what it printed on both streams. Windows has no POSIX shell.
ToolResult RunWithErrors(const std::vector<std::string> &args) { return RunTool("skftool", args, "", true); }
#else
// Runs skftool through the shell with standard input from /dev/null (so no
// prompt can wait) and returns what it printed on both streams.
ToolResult RunWithErrors(const std::vector<std::string> &args) {
  // Called for its effect before the shell starts, so that the tool run by it finds the test's
  // token directory.
  TokenHome();
  std::string command = std::string("'") + SKF_BIN_DIR + "/skftool'";
  // Single quotes stop the shell from splitting or expanding an argument, which keeps the two
  // spaces in a token name. An argument must not contain a single quote itself.
  for (const std::string &a : args) command += " '" + a + "'";
  command += " </dev/null 2>&1";
  ToolResult result;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  // pclose waits for the command and returns its wait status, so it follows the loop that drains
  // the pipe. An end other than a normal exit becomes -1, which no exit status can equal.
  int status = pclose(p);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
#endif

// Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
// cannot be opened gives an empty string, so callers notice it by comparing size or content.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the output without asking for the error stream, which lets tests parse it as JSON or
// compare it byte for byte. Tests that look for a message use RunWithErrors.
ToolResult Skftool(const std::vector<std::string> &args, const std::string &stdin_text = "") {
  return RunTool("skftool", args, stdin_text);
}

// SetUp provides a labelled token without an application; tests that need one call CreateApp
// first. The token keeps PIN counters, files and logins between commands, so the steps of a test
// build on each other.
class SkftoolTest : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken(kToken, {"--label", "tool-test"});
  }

  // An application with ten tries for each PIN, the PINs read from stdin.
  void CreateApp() {
    ToolResult r = Skftool({"app", "create", kDevice, kApp, "--admin-pin-stdin", "--user-pin-stdin"},
                           std::string("admin-pin-1\n") + kUserPin + "\n");
    // A fatal failure here returns from this helper alone, and the calling test goes on to its
    // next step.
    ASSERT_EQ(r.status, 0) << r.out;
  }

  std::string Scratch(const std::string &name) { return TokenHome() + "/" + name; }
};

// Uses no fixture, so no token is prepared for it. A wrong PIN is one of the things the demo
// shows, so SAR_PIN_INCORRECT belongs in a passing run, while the word FAILED must not appear.
TEST(SkftoolDemo, EveryStepPasses) {
  ToolResult r = RunTool("skftool", {"demo"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[16/16]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SAR_PIN_INCORRECT (0x0A000024), 4 tries left"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

TEST_F(SkftoolTest, ListShowsTheTokenAsTextAndJson) {
  ToolResult text = Skftool({"list"});
  ASSERT_EQ(text.status, 0);
  // The spacing is part of the check: the two spaces inside the name and the padding of the
  // columns must both come out as written.
  EXPECT_NE(text.out.find("769 USBKEY  QRVL01   present  tool-test"), std::string::npos) << text.out;

  ToolResult json = Skftool({"list", "--json"});
  ASSERT_EQ(json.status, 0);
  nlohmann::json devices = nlohmann::json::parse(json.out);
  ASSERT_EQ(devices.size(), 1u) << json.out;
  EXPECT_EQ(devices[0]["number"], kDevice);
  EXPECT_EQ(devices[0]["name"], kToken);
  EXPECT_EQ(devices[0]["label"], "tool-test");
  EXPECT_EQ(devices[0]["state"], "present");
}

TEST_F(SkftoolTest, InfoDecodesCapabilities) {
  ToolResult r = Skftool({"info", kDevice, "--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  nlohmann::json info = nlohmann::json::parse(r.out);
  EXPECT_EQ(info["label"], "tool-test");
  EXPECT_EQ(info["device_auth_algorithm"], "SM4-ECB");
  std::vector<std::string> hashes = info["hash"]["algorithms"];
  // The comparison is between vectors, so the order of the algorithms counts as well as their
  // names.
  EXPECT_EQ(hashes, (std::vector<std::string>{"SM3", "SHA-1", "SHA-256"}));
}

TEST_F(SkftoolTest, WrongPinIsCountedAndReported) {
  CreateApp();
  // A value without a source prefix is taken as the PIN itself. It is wrong and spends one of the
  // ten tries, and the next command still reads 9, so the count is kept by the token and not by
  // the process.
  ToolResult wrong = RunWithErrors({"pin", "verify", kDevice, kApp, "--pin", "not-the-pin"});
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.out.find("SKF_VerifyPIN: SAR_PIN_INCORRECT (0x0A000024), 9 tries left"), std::string::npos)
      << wrong.out;

  ToolResult info = Skftool({"pin", "info", kDevice, kApp, "--json"});
  ASSERT_EQ(info.status, 0);
  EXPECT_EQ(nlohmann::json::parse(info.out)["retries_left"], 9);

  ToolResult right = Skftool({"pin", "verify", kDevice, kApp, "--pin-stdin"}, std::string(kUserPin) + "\n");
  EXPECT_EQ(right.status, 0);
  ToolResult state = Skftool({"pin", "state", kDevice, kApp, "--json"});
  EXPECT_EQ(nlohmann::json::parse(state.out)["logged_in"], "user");
}

TEST_F(SkftoolTest, FileRoundTripThroughStdinAndFiles) {
  CreateApp();
  // pin verify leaves the user logged in, which is why the file commands after it need no PIN.
  ASSERT_EQ(Skftool({"pin", "verify", kDevice, kApp, "--pin-stdin"}, std::string(kUserPin) + "\n").status, 0);
  ASSERT_EQ(Skftool({"file", "create", kDevice, kApp, "notes", "--size", "300"}).status, 0);

  // The length is given because the first byte is zero: built from the literal alone, the string
  // would be empty. The line feed and the bytes outside ASCII show that standard input and output
  // are passed through unchanged.
  std::string binary("\x00\x01\xFFhello\n\x7F", 10);
  std::string text(280, 'x');  // more than one line, less than the file
  ASSERT_EQ(Skftool({"file", "write", kDevice, kApp, "notes"}, binary).status, 0);
  ToolResult read = Skftool({"file", "read", kDevice, kApp, "notes", "--size", "10"});
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.out, binary);

  std::string in = Scratch("in.bin"), out = Scratch("out.bin");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(in, std::ios::binary) << text;
  ASSERT_EQ(Skftool({"file", "write", kDevice, kApp, "notes", "--offset", "10", "--in", in}).status, 0);
  ASSERT_EQ(Skftool({"file", "read", kDevice, kApp, "notes", "--out", out}).status, 0);
  std::string whole = ReadFile(out);
  // Without --size the whole file is read. The two writes fill bytes 0 to 9 and 10 to 289, so 10
  // of the 300 bytes were not written and the length comes from the file, not from the data.
  ASSERT_EQ(whole.size(), 300u);
  EXPECT_EQ(whole.substr(0, 10), binary);
  EXPECT_EQ(whole.substr(10, 280), text);

  // From byte 290 there are 10 bytes left of the 64 asked for. The short read still exits 0, and
  // the remark about it is looked for on both streams.
  ToolResult clipped = RunWithErrors({"file", "read", kDevice, kApp, "notes", "--offset", "290", "--size", "64"});
  EXPECT_EQ(clipped.status, 0);
  EXPECT_NE(clipped.out.find("ends at byte 300: the read returned 10 of the 64 bytes asked"), std::string::npos)
      << clipped.out;

  ToolResult list = Skftool({"file", "list", kDevice, kApp, "--json"});
  nlohmann::json files = nlohmann::json::parse(list.out);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "notes");
  EXPECT_EQ(files[0]["size"], 300);
}

// A self-signed P-256 certificate, DER.
std::string MakeCertificate() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  std::string der;
  if (key && cert && X509_set_version(cert, 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert), 7) &&
      X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), 3600) &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char *>("skftool test"), -1, -1, 0) &&
      X509_set_issuer_name(cert, X509_get_subject_name(cert)) && X509_set_pubkey(cert, key) &&
      X509_sign(cert, key, EVP_sha256()) > 0) {
    unsigned char *out = nullptr;
    // The null out pointer makes i2d_X509 allocate the buffer, which is copied and then freed. If
    // a step above failed, der stays empty, and the test asserts on that before using it.
    int len = i2d_X509(cert, &out);
    if (len > 0) der.assign(reinterpret_cast<char *>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

std::string Pem(const std::string &der) {
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy and not
  // the string's own pointer.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO *bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (cert && bio && PEM_write_bio_X509(bio, cert)) {
    char *data = nullptr;
    // data points into the BIO's own memory, so the text has to be copied before BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

TEST_F(SkftoolTest, CertificateImportTakesOneX509CertificateUnlessRaw) {
  CreateApp();
  setenv("SKFTOOL_TEST_PIN", kUserPin, 1);
  const std::string login = "env:SKFTOOL_TEST_PIN";
  ASSERT_EQ(Skftool({"container", "create", kDevice, kApp, "keys", "--pin", login}).status, 0);
  const std::string der = MakeCertificate();
  ASSERT_FALSE(der.empty());
  const std::string pem = Pem(der);
  struct Case {
    const char *label;
    std::string file;
    // The text the refusal must contain. The row that imports has to stay last, because the
    // refused rows check that the signature slot still has no certificate to export.
    std::string refusal;  // empty: imported
  } cases[] = {
      {"not a certificate", std::string("\x30\x03\x02\x01\x05", 5), "not an X.509 certificate"},
      {"DER with bytes after it", der + "x", "1 bytes follow the certificate"},
      {"two PEM certificates", pem + pem, "more than one certificate"},
      {"PEM of something else", "-----BEGIN CERTIFICATE-----\nMAMCAQU=\n-----END CERTIFICATE-----\n",
       "holds no X.509 certificate"},
      {"PEM", pem, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string file = Scratch("cert.in");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    ToolResult r = RunWithErrors({"cert", "import", kDevice, kApp, "keys", "--sign", "--in", file, "--pin", login});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
      EXPECT_NE(Skftool({"cert", "export", kDevice, kApp, "keys", "--sign"}).status, 0) << "nothing was written";
    }
  }
  // The import was given PEM, so equal DER here shows that the certificate itself was stored and
  // not the text of the file.
  ToolResult as_der = Skftool({"cert", "export", kDevice, kApp, "keys", "--sign", "--der"});
  ASSERT_EQ(as_der.status, 0);
  EXPECT_EQ(as_der.out, der);
  EXPECT_EQ(Skftool({"cert", "export", kDevice, kApp, "keys", "--sign"}).out, pem);
  // The encryption slot must still be empty here, so this check comes before the --raw import that
  // fills it.
  ToolResult empty = RunWithErrors({"cert", "export", kDevice, kApp, "keys", "--enc"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.out.find("the container \"keys\" holds no enc certificate"), std::string::npos) << empty.out;

  const std::string odd("\x30\x03\x02\x01\x05", 5);
  std::string file = Scratch("odd.bin");
  std::ofstream(file, std::ios::binary) << odd;
  // These are the bytes refused in the first row. With --raw they are stored unchecked and must
  // come back from the export unchanged.
  ASSERT_EQ(Skftool({"cert", "import", kDevice, kApp, "keys", "--enc", "--raw", "--in", file, "--pin", login}).status,
            0);
  EXPECT_EQ(Skftool({"cert", "export", kDevice, kApp, "keys", "--enc", "--der"}).out, odd) << "--raw took the bytes";
}

// A login made with --pin ends with the command unless --stay-logged-in; a
// login that was there before stays.
TEST_F(SkftoolTest, CommandLoginEndsWithTheCommandUnlessAskedOrMadeBefore) {
  CreateApp();
  setenv("SKFTOOL_TEST_PIN", kUserPin, 1);
  // Asks the token through a new command each time, so the answer is the state left behind by the
  // command before it.
  auto logged_in = [&] {
    return nlohmann::json::parse(Skftool({"pin", "state", kDevice, kApp, "--json"}).out)["logged_in"];
  };
  ASSERT_EQ(Skftool({"container", "create", kDevice, kApp, "a", "--pin", "env:SKFTOOL_TEST_PIN"}).status, 0);
  EXPECT_EQ(logged_in(), "none");
  // The container a was made just above, so creating it again fails after the login has been made.
  // That is the case in which a logout could be forgotten.
  ToolResult failed = RunWithErrors({"container", "create", kDevice, kApp, "a", "--pin", "env:SKFTOOL_TEST_PIN"});
  EXPECT_EQ(failed.status, 1) << "the container exists";
  EXPECT_EQ(logged_in(), "none") << "a failing command logs out too";
  ASSERT_EQ(
      Skftool({"container", "create", kDevice, kApp, "b", "--pin", "env:SKFTOOL_TEST_PIN", "--stay-logged-in"}).status,
      0);
  EXPECT_EQ(logged_in(), "user");
  // Ends the login that --stay-logged-in kept, so that the one found by the last command comes
  // from pin verify alone.
  ASSERT_EQ(Skftool({"pin", "logout", kDevice, kApp}).status, 0);
  ASSERT_EQ(Skftool({"pin", "verify", kDevice, kApp, "--pin", "env:SKFTOOL_TEST_PIN"}).status, 0);
  ASSERT_EQ(Skftool({"container", "create", kDevice, kApp, "c", "--pin", "env:SKFTOOL_TEST_PIN"}).status, 0);
  EXPECT_EQ(logged_in(), "user") << "the login of pin verify was not the command's to end";
}

TEST_F(SkftoolTest, DeviceByNumberNameOrLabel) {
  // In the last row --label stands before the command and the label after it: it is a switch that
  // changes how DEV is read, and it does not take the next word as its value.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"info", kDevice, "--json"},
                                               {"info", kToken, "--json"},
                                               {"info", "--label", "tool-test", "--json"},
                                               {"--label", "info", "tool-test", "--json"}}) {
    ToolResult r = Skftool(args);
    ASSERT_EQ(r.status, 0) << args[1];
    EXPECT_EQ(nlohmann::json::parse(r.out)["label"], "tool-test");
  }
  ToolResult none = RunWithErrors({"info", "--label", "nope"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("no device is labelled \"nope\"; present: 769 (USBKEY  QRVL01) labelled \"tool-test\""),
            std::string::npos)
      << none.out;
}

TEST_F(SkftoolTest, UsageErrorsExitTwoWithTheUsageLine) {
  struct Case {
    const char *label;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no command", {}, "usage: skftool [OPTIONS] COMMAND"},
      {"unknown command", {"frobnicate"}, "unknown command 'frobnicate'"},
      {"unknown subcommand", {"pin", "frobnicate"}, "usage: skftool pin [OPTIONS] COMMAND"},
      {"missing argument", {"pin", "verify", kDevice}, "usage: skftool pin verify [OPTIONS] DEV APP"},
      {"extra argument", {"info", kDevice, "extra"}, "not expected: extra"},
      {"value out of range", {"random", kDevice, "0"}, "not in range"},
  };
  // These are refused for the form of the command line, which is what status 2 stands for; a
  // command that is well formed but fails exits 1. --help and --version end with 0 although no
  // command is given.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolResult r = RunWithErrors(c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  EXPECT_EQ(RunWithErrors({"--help"}).status, 0);
  EXPECT_EQ(RunWithErrors({"--version"}).status, 0);
}

TEST_F(SkftoolTest, WaitReportsAPlugOrUnplugAndStopsAtItsCount) {
  InitToken("USBKEY  QRVL02");
  // Tells the loop below to stop early. The result itself is read after join, which makes the
  // waiter's write to r visible to this thread.
  std::atomic<bool> done{false};
  ToolResult r;
  std::thread waiter([&] {
    r = Skftool({"wait", "--count", "1", "--timeout", "30", "--json"});
    done = true;
  });
  // The waiter's first snapshot may come late: keep pulling and plugging the
  // second token until one change has been seen.
  for (int i = 0; i < 60 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Lumotoken({i % 2 == 0 ? "unplug" : "plug", "USBKEY  QRVL02"});
  }
  waiter.join();
  ASSERT_EQ(r.status, 0) << r.out;
  nlohmann::json event = nlohmann::json::parse(r.out);
  EXPECT_EQ(event["device"], "770");
  // Either event is right, since it depends on timing whether the waiter's first snapshot falls
  // before an unplug or before a plug.
  EXPECT_TRUE(event["event"] == "arrived" || event["event"] == "removed") << r.out;
}

TEST_F(SkftoolTest, WaitTimesOutWithoutEvents) {
  ToolResult r = RunWithErrors({"wait", "--count", "1", "--timeout", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("timed out after 1 s with 0 of 1 event(s)"), std::string::npos) << r.out;
}

TEST_F(SkftoolTest, FailuresNameTheirCauseAndExitNonZero) {
  CreateApp();
  const std::string login = std::string(kUserPin) + "\n";
  // The container gives the rows something to report: it is the one listed when another name is
  // missing, and it has no key pair for pubkey to print.
  ASSERT_EQ(Skftool({"container", "create", kDevice, kApp, "empty", "--pin-stdin"}, login).status, 0);
  std::string stub = std::string(SKF_LIB_DIR) + "/" + SKF_STUB_FILE;
  struct Case {
    const char *label;
    std::vector<std::string> args;
    // The cause the user must be told, beyond the library's error code. Device 770 is not created
    // in this test, and the message still gives its name, worked out from the number. The rows run
    // without a login, so none of them changes the token for the next.
    std::string message;
  } cases[] = {
      {"library without the function", {"--lib", stub, "list"}, "this SKF library has no SKF_GetDevState"},
      {"library that cannot load", {"--lib", "/nonexistent/libskf.so", "list"}, "cannot load the SKF library"},
      {"PIN variable unset", {"pin", "verify", kDevice, kApp, "--pin", "env:SKFTOOL_UNSET_PIN"},
       "the environment variable SKFTOOL_UNSET_PIN is not set"},
      {"absent device", {"info", "770"},
       "SAR_DEVICE_REMOVED (0x0A000023): there is no device 770 (USBKEY  QRVL02); present: 769 (USBKEY  QRVL01)"},
      {"missing container", {"container", "type", kDevice, kApp, "absent"},
       "SAR_FILE_NOT_EXIST (0x0A000031): there is no container \"absent\" in application \"TOOLAPP\"; there are: "
       "\"empty\""},
      {"container without key", {"pubkey", kDevice, kApp, "empty", "--sign"},
       "the container \"empty\" is empty: it holds no key pair"},
      {"not logged in", {"container", "create", kDevice, kApp, "x"},
       "SAR_USER_NOT_LOGGED_IN (0x0A00002D): the user is not logged in: give --pin"},
      {"missing input file", {"file", "write", kDevice, kApp, "f", "--in", "/nonexistent/in.bin"},
       "cannot read /nonexistent/in.bin: No such file or directory"},
      {"missing file", {"file", "read", kDevice, kApp, "absent"}, "SAR_FILE_NOT_EXIST (0x0A000031)"},
      {"missing application", {"pin", "info", kDevice, "NOAPP"}, "SAR_APPLICATION_NOT_EXISTS (0x0A00002E)"},
      {"bad hex", {"transmit", kDevice, "80E2Z"}, "not a hex string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolResult r = RunWithErrors(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace skf::itest
