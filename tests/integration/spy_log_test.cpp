// The spy's log, read as its users read it: the demo's calls with their
// results and without its PINs and keys; SAR_FAIL and one reason when the
// real library cannot be loaded; whole records from many threads; JSON; and
// secrets only when asked for. Each case runs the spy in a process of its
// own (skftool or the spy driver) with the settings under test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <skf.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/skf_fixture.h"
#include "integration/sm2_openssl.h"

namespace skf::itest {
namespace {

std::string SpyPath() { return std::string(SKF_LIB_DIR) + "/" + SKF_SPY_FILE; }
std::string ModulePath() { return std::string(SKF_LIB_DIR) + "/" + SKF_MODULE_FILE; }

// Environment variables for the next processes, put back as they were.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char *, std::string>> vars) {
    for (const auto &[name, value] : vars) {
      const char *old = getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      setenv(name, value.c_str(), 1);
    }
  }
  ~Env() {
    for (const auto &[name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Hex(const std::vector<uint8_t> &bytes, bool upper) {
  std::string out;
  for (uint8_t b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", b);
    out += two;
  }
  return out;
}
std::vector<uint8_t> BytesOf(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> FromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One text record: its header, argument lines and result line.
struct TextRecord {
  unsigned long seq = 0;
  std::string function;
  std::vector<std::string> lines;
  std::string result;  // "SAR_OK", "SAR_PIN_INCORRECT", ...
};

// "#12 2025-01-31T12:34:56.123456Z pid 7 tid 8 SKF_EnumDev": its number and function.
bool Header(const std::string &line, unsigned long *seq, std::string *function) {
  if (line.size() < 2 || line[0] != '#' || !std::isdigit(static_cast<unsigned char>(line[1]))) return false;
  const size_t last = line.rfind(' ');
  if (line.find("Z pid ") == std::string::npos || line.find(" tid ") == std::string::npos || last == std::string::npos ||
      line.compare(last + 1, 4, "SKF_") != 0) {
    return false;
  }
  *seq = std::stoul(line.substr(1));
  *function = line.substr(last + 1);
  return true;
}

// "  returned 0x0A000024 SAR_PIN_INCORRECT in 12.5 us": the result's name.
bool Result(const std::string &line, std::string *name) {
  static const std::string start = "  returned 0x";
  if (line.rfind(start, 0) != 0 || line.size() < start.size() + 9 || line.compare(line.size() - 3, 3, " us") != 0) {
    return false;
  }
  const size_t from = start.size() + 9;
  const size_t to = line.find(" in ", from);
  if (to == std::string::npos) return false;
  *name = line.substr(from, to - from);
  return true;
}

// The records of a text log; a line that belongs to no record fails.
std::vector<TextRecord> Records(const std::string &log) {
  std::vector<TextRecord> records;
  bool open = false;
  for (const std::string &line : Lines(log)) {
    TextRecord record;
    std::string result;
    if (Header(line, &record.seq, &record.function)) {
      EXPECT_FALSE(open) << "a record starts inside another: " << line;
      records.push_back(record);
      open = true;
    } else if (Result(line, &result)) {
      EXPECT_TRUE(open) << line;
      if (open) records.back().result = result;
      open = false;
    } else if (line.rfind("# ", 0) == 0) {
      EXPECT_FALSE(open) << "a note inside a record: " << line;
    } else {
      EXPECT_TRUE(open && line.rfind("  ", 0) == 0) << "a line outside a record: " << line;
      if (open) records.back().lines.push_back(line);
    }
  }
  EXPECT_FALSE(open) << "the last record has no result";
  return records;
}

// Every piece of text that follows `marker` in text, `len` characters each.
std::vector<std::string> After(const std::string &text, const std::string &marker, size_t len) {
  std::vector<std::string> found;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    found.push_back(text.substr(at + marker.size(), len));
  }
  return found;
}

class SpyLog : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    log_ = TokenHome() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log_.c_str());
  }
  ToolResult Driver(const std::vector<std::string> &args) {
    std::vector<std::string> all{SpyPath()};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool("spy_driver", all, "", true);
  }
  std::string log_;
};

TEST_F(SpyLog, DemoNamesEveryCallWithItsResultAndNoPinOrKey) {
  ToolResult demo;
  {
    Env env({{"SKF_SPY_OUTPUT", log_}});
    demo = RunTool("skftool", {"--spy", "demo"}, "", true);
  }
  ASSERT_EQ(demo.status, 0) << demo.out;
  ASSERT_NE(demo.out.find("Every step gave the expected result"), std::string::npos);
  const std::string log = Slurp(log_);
  const std::vector<TextRecord> records = Records(log);
  ASSERT_FALSE(records.empty());

  std::multiset<std::string> results;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].seq, i + 1) << "records are numbered in order, none missing";
    EXPECT_FALSE(records[i].result.empty()) << records[i].function;
    results.insert(records[i].function + " " + records[i].result);
  }
  // Every function the demo's steps name, each with the result it gave.
  for (const char *call :
       {"SKF_EnumDev SAR_OK", "SKF_ConnectDev SAR_OK", "SKF_GetDevInfo SAR_OK", "SKF_GenRandom SAR_OK",
        "SKF_DevAuth SAR_OK", "SKF_CreateApplication SAR_OK", "SKF_VerifyPIN SAR_PIN_INCORRECT", "SKF_VerifyPIN SAR_OK",
        "SKF_GetPINInfo SAR_OK", "SKF_CreateFile SAR_OK", "SKF_WriteFile SAR_OK", "SKF_ReadFile SAR_OK",
        "SKF_CreateContainer SAR_OK", "SKF_ImportCertificate SAR_OK", "SKF_ExportCertificate SAR_OK",
        "SKF_GenECCKeyPair SAR_OK", "SKF_GetContainerType SAR_OK", "SKF_DigestInit SAR_OK", "SKF_ECCSignData SAR_OK",
        "SKF_ExportPublicKey SAR_OK", "SKF_DeleteKeyPairOrCert SAR_OK", "SKF_ClearSecureState SAR_OK",
        "SKF_GetSecureState SAR_USER_NOT_LOGGED_IN", "SKF_DeleteApplication SAR_OK", "SKF_DisConnectDev SAR_OK"}) {
    EXPECT_GT(results.count(call), 0u) << call;
  }

  // Neither PIN, nor the device authentication key, nor any of the
  // authentication values made from it with the challenges in the log.
  std::vector<std::string> secrets = {"12345678", "admin-pin-1234", "1234567812345678"};
  for (const char *pin : {"12345678", "admin-pin-1234"}) {
    secrets.push_back(Hex(BytesOf(pin), false));
    secrets.push_back(Hex(BytesOf(pin), true));
  }
  size_t challenges = 0;
  for (const std::string &hex : After(log, "pbRandom = (8 bytes) ", 16)) {
    std::vector<uint8_t> block = FromHex(hex);
    block.resize(16, 0);
    const std::vector<uint8_t> auth = Sm4EcbEncrypt(BytesOf("1234567812345678"), block.data(), block.size());
    secrets.push_back(Hex(auth, false));
    secrets.push_back(Hex(auth, true));
    ++challenges;
  }
  EXPECT_EQ(challenges, 2u) << "the demo authenticates twice";
  for (const std::string &secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_EQ(Count(log, "pbAuthData = <16 bytes, hidden>"), 2u);
  EXPECT_NE(log.find("szUserPin = <8 bytes, hidden>"), std::string::npos);
  EXPECT_NE(log.find("szAdminPin = <14 bytes, hidden>"), std::string::npos);
}

TEST_F(SpyLog, LibraryThatCannotLoadAnswersSarFailAndTheLogSaysWhyOnce) {
  struct Case {
    const char *label;
    std::string library;
    const char *why;
  } cases[] = {
      {"no such file", "/nonexistent/libskf.so", "/nonexistent/libskf.so"},
      {"the spy itself", SpyPath(), "is the spy itself"},
      {"not set", "", "SKF_SPY_LIBRARY does not name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(log_.c_str());
    Env env({{"SKF_SPY_OUTPUT", log_}, {"SKF_SPY_LIBRARY", c.library}});
    ToolResult r = Driver({"calls", "3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "0A000001\n") << "every call answers SAR_FAIL";
    const std::string log = Slurp(log_);
    EXPECT_EQ(Count(log, "cannot load the SKF library"), 1u) << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    EXPECT_EQ(Count(log, "returned 0x0A000001 SAR_FAIL"), 5u);
  }
}

TEST_F(SpyLog, RecordsOfManyThreadsNeverInterleave) {
  for (const char *format : {"text", "json"}) {
    SCOPED_TRACE(format);
    std::remove(log_.c_str());
    Env env({{"SKF_SPY_OUTPUT", log_}, {"SKF_SPY_LIBRARY", ModulePath()}, {"SKF_SPY_FORMAT", format}});
    ToolResult r = Driver({"threads", "8", "250"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string log = Slurp(log_);
    std::set<unsigned long> seqs;
    std::set<std::string> tids;
    if (std::string(format) == "text") {
      for (const TextRecord &record : Records(log)) {
        seqs.insert(record.seq);
        EXPECT_EQ(record.function, "SKF_GetDevState");
        ASSERT_EQ(record.lines.size(), 2u);
        EXPECT_EQ(record.lines[0], "  in  szDevName = \"999\"");
        EXPECT_EQ(record.lines[1], "  out pulDevState = 0x0 DEV_ABSENT_STATE");
      }
    } else {
      for (const std::string &line : Lines(log)) {
        const nlohmann::json record = nlohmann::json::parse(line);  // throws on a torn line
        if (!record.contains("seq")) continue;                     // the start note
        seqs.insert(record["seq"].get<unsigned long>());
        tids.insert(record["tid"].dump());
        EXPECT_EQ(record["function"], "SKF_GetDevState");
        EXPECT_EQ(record["in"]["szDevName"], "999");
        EXPECT_TRUE(record.contains("result_name")) << line;
      }
      EXPECT_EQ(tids.size(), 8u);
    }
    EXPECT_EQ(seqs.size(), 2000u);
    EXPECT_EQ(*seqs.rbegin(), 2000u);
  }
}

TEST_F(SpyLog, JsonRecordsDecodeArgumentsAndHideSecrets) {
  Env env({{"SKF_SPY_OUTPUT", log_}, {"SKF_SPY_LIBRARY", ModulePath()}, {"SKF_SPY_FORMAT", "json"}});
  ToolResult r = Driver({"calls", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::map<std::string, nlohmann::json> by_function;
  for (const std::string &line : Lines(Slurp(log_))) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record.contains("function")) by_function[record["function"]] = record;
  }
  ASSERT_EQ(by_function.size(), 3u);
  const nlohmann::json &pin = by_function["SKF_VerifyPIN"];
  EXPECT_EQ(pin["in"]["hApplication"], nullptr);
  EXPECT_EQ(pin["in"]["ulPINType"], nlohmann::json::parse(R"({"value":1,"name":"USER_TYPE"})"));
  EXPECT_EQ(pin["in"]["szPIN"], nlohmann::json::parse(R"({"len":10,"hidden":true})"));
  EXPECT_EQ(pin["result_name"], "SAR_INVALIDPARAMERR");
  const nlohmann::json &key = by_function["SKF_SetSymmKey"];
  EXPECT_EQ(key["in"]["pbKey"], nlohmann::json::parse(R"({"len":16,"hidden":true})"));
  EXPECT_EQ(key["in"]["ulAlgID"]["name"], "SGD_SM4_ECB");
  EXPECT_GE(by_function["SKF_GetDevState"]["us"].get<double>(), 0.0);
  EXPECT_EQ(Slurp(log_).find("drv-pin-77"), std::string::npos);
}

TEST_F(SpyLog, SecretsShowOnlyWhenAskedAndThenWithAWarningFirst) {
  Env env({{"SKF_SPY_OUTPUT", log_}, {"SKF_SPY_LIBRARY", ModulePath()}, {"SKF_SPY_SHOW_SECRETS", "1"}});
  ASSERT_EQ(Driver({"calls", "1"}).status, 0);
  const std::vector<std::string> lines = Lines(Slurp(log_));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find("WARNING: SKF_SPY_SHOW_SECRETS=1"), std::string::npos) << lines[1];
  const std::string log = Slurp(log_);
  EXPECT_NE(log.find("szPIN = \"drv-pin-77\""), std::string::npos) << log;
  EXPECT_NE(log.find("pbKey = (16 bytes) c0ffee5ec2e700112233445566778899"), std::string::npos) << log;
}

TEST(SpyExports, EveryFunctionOfSkfHIsExportedByTheSpy) {
  // The prototypes as the header declares them, read from its text.
  const std::string header = Slurp(std::string(SKF_SOURCE_DIR) + "/include/skf.h");
  std::set<std::string> declared;
  for (const std::string &rest : After(header, "ULONG DEVAPI ", 64)) declared.insert(rest.substr(0, rest.find('(')));
  ASSERT_EQ(declared.size(), 90u);
  void *spy = dlopen(SpyPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(spy, nullptr) << dlerror();
  for (const std::string &name : declared) EXPECT_NE(dlsym(spy, name.c_str()), nullptr) << name;
  // And nothing of its own beside them.
  EXPECT_EQ(dlsym(spy, "_ZN6skfspy7Session3GetEv"), nullptr);
}

}  // namespace
}  // namespace skf::itest
