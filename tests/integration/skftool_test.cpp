// skftool end to end: the built tool against the module and the software
// token, checked by its output and exit status.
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

constexpr char kToken[] = "USBKEY  QRVL01";
constexpr char kDevice[] = "769";
constexpr char kApp[] = "TOOLAPP";
constexpr char kUserPin[] = "user-pin-1";

// Runs skftool through the shell with standard input from /dev/null (so no
// prompt can wait) and returns what it printed on both streams.
ToolResult RunWithErrors(const std::vector<std::string> &args) {
  TokenHome();
  std::string command = std::string("'") + SKF_BIN_DIR + "/skftool'";
  for (const std::string &a : args) command += " '" + a + "'";
  command += " </dev/null 2>&1";
  ToolResult result;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  int status = pclose(p);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ToolResult Skftool(const std::vector<std::string> &args, const std::string &stdin_text = "") {
  return RunTool("skftool", args, stdin_text);
}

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
    ASSERT_EQ(r.status, 0) << r.out;
  }

  std::string Scratch(const std::string &name) { return TokenHome() + "/" + name; }
};

TEST(SkftoolDemo, EveryStepPasses) {
  ToolResult r = RunTool("skftool", {"demo"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[12/12]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SAR_PIN_INCORRECT (0x0A000024), 4 tries left"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

TEST_F(SkftoolTest, ListShowsTheTokenAsTextAndJson) {
  ToolResult text = Skftool({"list"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("769  present  tool-test"), std::string::npos) << text.out;

  ToolResult json = Skftool({"list", "--json"});
  ASSERT_EQ(json.status, 0);
  nlohmann::json devices = nlohmann::json::parse(json.out);
  ASSERT_EQ(devices.size(), 1u) << json.out;
  EXPECT_EQ(devices[0]["number"], kDevice);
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
  EXPECT_EQ(hashes, (std::vector<std::string>{"SM3", "SHA-1", "SHA-256"}));
}

TEST_F(SkftoolTest, WrongPinIsCountedAndReported) {
  CreateApp();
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
  ASSERT_EQ(Skftool({"pin", "verify", kDevice, kApp, "--pin-stdin"}, std::string(kUserPin) + "\n").status, 0);
  ASSERT_EQ(Skftool({"file", "create", kDevice, kApp, "notes", "--size", "300"}).status, 0);

  std::string binary("\x00\x01\xFFhello\n\x7F", 10);
  std::string text(280, 'x');  // more than one line, less than the file
  ASSERT_EQ(Skftool({"file", "write", kDevice, kApp, "notes"}, binary).status, 0);
  ToolResult read = Skftool({"file", "read", kDevice, kApp, "notes", "--size", "10"});
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.out, binary);

  std::string in = Scratch("in.bin"), out = Scratch("out.bin");
  std::ofstream(in, std::ios::binary) << text;
  ASSERT_EQ(Skftool({"file", "write", kDevice, kApp, "notes", "--offset", "10", "--in", in}).status, 0);
  ASSERT_EQ(Skftool({"file", "read", kDevice, kApp, "notes", "--out", out}).status, 0);
  std::string whole = ReadFile(out);
  ASSERT_EQ(whole.size(), 300u);
  EXPECT_EQ(whole.substr(0, 10), binary);
  EXPECT_EQ(whole.substr(10, 280), text);

  ToolResult list = Skftool({"file", "list", kDevice, kApp, "--json"});
  nlohmann::json files = nlohmann::json::parse(list.out);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "notes");
  EXPECT_EQ(files[0]["size"], 300);
}

TEST_F(SkftoolTest, CertificateGoesInAsPemAndComesOutAsDerAndPem) {
  CreateApp();
  const std::string login = std::string(kUserPin) + "\n";
  ASSERT_EQ(Skftool({"container", "create", kDevice, kApp, "keys", "--pin-stdin"}, login).status, 0);
  // A small DER value stands in for a certificate: the token stores the bytes as given.
  const std::string der("\x30\x03\x02\x01\x05", 5);
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMAMCAQU=\n-----END CERTIFICATE-----\n";
  std::string file = Scratch("cert.pem");
  std::ofstream(file) << pem;
  ASSERT_EQ(Skftool({"cert", "import", kDevice, kApp, "keys", "--sign", "--in", file, "--pin-stdin"}, login).status, 0);

  ToolResult as_der = Skftool({"cert", "export", kDevice, kApp, "keys", "--sign", "--der"});
  ASSERT_EQ(as_der.status, 0);
  EXPECT_EQ(as_der.out, der);
  EXPECT_EQ(Skftool({"cert", "export", kDevice, kApp, "keys", "--sign"}).out, pem);
  EXPECT_NE(Skftool({"cert", "export", kDevice, kApp, "keys", "--enc"}).status, 0);  // that slot is empty
}

TEST_F(SkftoolTest, WaitReportsAPlugOrUnplugAndStopsAtItsCount) {
  InitToken("USBKEY  QRVL02");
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
  EXPECT_TRUE(event["event"] == "arrived" || event["event"] == "removed") << r.out;
}

TEST_F(SkftoolTest, WaitTimesOutWithoutEvents) {
  ToolResult r = RunWithErrors({"wait", "--count", "1", "--timeout", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("timed out after 1 s with 0 of 1 event(s)"), std::string::npos) << r.out;
}

TEST_F(SkftoolTest, FailuresNameTheirCauseAndExitNonZero) {
  CreateApp();
  std::string stub = std::string(SKF_LIB_DIR) + "/libskftool_stub.so";
  struct Case {
    const char *label;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"library without the function", {"--lib", stub, "list"}, "this SKF library has no SKF_GetDevState"},
      {"library that cannot load", {"--lib", "/nonexistent/libskf.so", "list"}, "cannot load the SKF library"},
      {"no PIN and no terminal", {"pin", "verify", kDevice, kApp}, "no PIN given: use --pin-stdin"},
      {"missing file", {"file", "read", kDevice, kApp, "absent"}, "SAR_FILE_NOT_EXIST (0x0A000031)"},
      {"missing application", {"pin", "info", kDevice, "NOAPP"}, "SAR_APPLICATION_NOT_EXISTS (0x0A00002E)"},
      {"bad hex", {"transmit", kDevice, "80E2Z"}, "not a hex string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ToolResult r = RunWithErrors(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace skf::itest
