// The SKF client layer on its own: its function list against the module's
// export list, PIN sources, size queries and look-ups over a table of fakes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "client/handles.h"
#include "client/lookup.h"
#include "client/pin_source.h"
#include "client/sar.h"
#include "client/skf_library.h"

namespace {

using skfclient::PinSourceStatus;

// Runs the client layer with no token attached. Libraries are built by FromTable from a function
// table, either empty or filled with the static functions of FakeDevices, so SKF calls land in
// this program. The fakes answer from the static multi and grow_once, which outlive a test, so
// each look-up test sets both before it lists or finds devices. The PIN source tests read real
// files, a pipe and an environment variable, which the fixture sets up and removes. The export
// list test takes the second field of each entry.
TEST(ClientFunctions, ListIsTheModuleExportListInOrdinalOrder) {
  std::ifstream list(SKF_EXPORTS_LIST);
  ASSERT_TRUE(list) << SKF_EXPORTS_LIST;
  std::vector<std::string> exported;
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string ordinal, name;
    fields >> ordinal >> name;
    exported.push_back(name);
  }
  std::vector<std::string> client;
// Both vectors keep their source order, so the comparison fails on a swapped pair as well as on a
// missing or extra function.
#define COLLECT(name) client.push_back(#name);
  SKF_CLIENT_FUNCTIONS(COLLECT)
#undef COLLECT
  EXPECT_EQ(client, exported);
}

TEST(ClientLibrary, UnloadableLibrarySaysWhy) {
  std::string why;
  EXPECT_EQ(skfclient::SkfLibrary::Load("/nonexistent/libnothing.so", &why), nullptr);
  EXPECT_FALSE(why.empty());
}

TEST(ClientLibrary, UnboundEntryIsNeverCalled) {
  auto lib = skfclient::SkfLibrary::FromTable({}, "empty");
  EXPECT_FALSE(lib->Has<&skfclient::SkfApi::SKF_CloseHandle>());
  // An unbound function yields a status of its own instead of a jump through a null pointer, so
  // callers can treat it like any other failed call.
  EXPECT_EQ(SKF_CLIENT_CALL(*lib, SKF_CloseHandle, nullptr), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  EXPECT_EQ(lib->BoundCount(), 0);
  // An owner over a library without the closing function closes quietly.
  skfclient::SessionHandle owner(*lib, reinterpret_cast<HANDLE>(0x10));
  // The value 0x10 only has to be non-null. Reset must empty the owner although there is no
  // closing function to hand it to.
  owner.Reset();
  EXPECT_FALSE(owner);
}

TEST(ClientSar, NamesAndText) {
  EXPECT_STREQ(skfclient::SarName(SAR_PIN_INCORRECT), "SAR_PIN_INCORRECT");
  EXPECT_EQ(skfclient::SarName(0x12345678), nullptr);
  EXPECT_EQ(skfclient::SarText(SAR_OK), "SAR_OK (0x00000000)");
  EXPECT_EQ(skfclient::SarText(0x12345678), "unknown SAR code (0x12345678)");
}

class PinSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the XXXXXX, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/skf_client_pinXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The CRLF and the second line check that the PIN ends before the carriage return, not just
    // before the newline.
    std::ofstream(dir_ + "/pin") << "from-file\r\nsecond line\n";
    std::ofstream(dir_ + "/empty");
    setenv("SKF_CLIENT_TEST_PIN", "from-env", 1);
  }
  // rmdir removes only an empty directory, so both files have to go first.
  void TearDown() override {
    unsetenv("SKF_CLIENT_TEST_PIN");
    std::remove((dir_ + "/pin").c_str());
    std::remove((dir_ + "/empty").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(PinSources, EveryFormReadsItsPinOrSaysWhyNot) {
  struct Case {
    std::string value;
    PinSourceStatus status;
    std::string pin;
  };
  // Only the first colon separates form from value, so "pass:a:b" gives "a:b". An explicit "pass:"
  // is an empty PIN, while an empty file is an error. Forms are case-sensitive: "Pass:" is
  // unknown, not a spelling of "pass:".
  const Case cases[] = {
      {"pass:1234", PinSourceStatus::kOk, "1234"},
      {"pass:", PinSourceStatus::kOk, ""},
      {"pass:a:b", PinSourceStatus::kOk, "a:b"},
      {"env:SKF_CLIENT_TEST_PIN", PinSourceStatus::kOk, "from-env"},
      {"env:SKF_CLIENT_TEST_UNSET", PinSourceStatus::kUnreadable, ""},
      {"file:" + dir_ + "/pin", PinSourceStatus::kOk, "from-file"},
      {"file:" + dir_ + "/empty", PinSourceStatus::kUnreadable, ""},
      {"file:" + dir_ + "/missing", PinSourceStatus::kUnreadable, ""},
      {"fd:x", PinSourceStatus::kUnreadable, ""},
      {"fd:-1", PinSourceStatus::kUnreadable, ""},
      {"12345678", PinSourceStatus::kLiteral, "12345678"},
      {"pin with spaces", PinSourceStatus::kLiteral, "pin with spaces"},
      {"path:/x", PinSourceStatus::kUnknownForm, ""},
      {"Pass:1234", PinSourceStatus::kUnknownForm, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    skfclient::PinSourceResult got = skfclient::ReadPinSource(c.value);
    EXPECT_EQ(got.status, c.status) << got.error;
    if (got.ok()) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.pin.data()), got.pin.size()), c.pin);
    } else {
      EXPECT_FALSE(got.error.empty());
    }
    // "Pass:1234" is the row that gives this check its force: after a mistyped form the rest may
    // well be a real PIN.
    if (c.status == PinSourceStatus::kUnknownForm) {
      EXPECT_EQ(got.error.find("1234"), std::string::npos);  // the message never repeats the value
    }
  }
}

TEST_F(PinSources, DescriptorGivesItsFirstLineOnly) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char text[] = "piped\nrest";
  ASSERT_EQ(write(fds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  // With the write end closed, a reader that runs past the text meets end of file instead of
  // blocking.
  close(fds[1]);
  skfclient::PinSourceResult got = skfclient::ReadPinSource("fd:" + std::to_string(fds[0]));
  ASSERT_EQ(got.status, PinSourceStatus::kOk) << got.error;
  // The comparison runs to a NUL, so the PIN buffer must carry a terminator right after its last
  // byte.
  EXPECT_STREQ(reinterpret_cast<const char *>(got.pin.data()), "piped");
  char rest[8] = {};
  // Of the 10 bytes written, "piped" and its newline take 6, leaving 4. A pipe cannot take bytes
  // back, so the PIN reader must not read ahead.
  EXPECT_EQ(read(fds[0], rest, sizeof rest), 4);  // what follows the line is left for its reader
  close(fds[0]);
}

// A device list that answers as told, for the size protocol and look-ups.
struct FakeDevices {
  static inline std::string multi;  // the multi-string SKF_EnumDev answers
  static inline int grow_once = 0;  // grows the list after the size query this many times
  static ULONG DEVAPI EnumDev(BOOL, LPSTR list, ULONG *size) {
    if (list == nullptr) {
      *size = static_cast<ULONG>(multi.size());
      if (grow_once > 0) {
        --grow_once;
        // The count 4 includes the terminating NUL. The size was reported before this insertion,
        // so a list of 5 bytes is now 9 and the caller's buffer falls short.
        multi.insert(0, "770", 4);
      }
      return SAR_OK;
    }
    if (*size < multi.size()) {
      *size = static_cast<ULONG>(multi.size());
      return SAR_BUFFER_TOO_SMALL;
    }
    std::copy(multi.begin(), multi.end(), list);
    *size = static_cast<ULONG>(multi.size());
    return SAR_OK;
  }
  // The handle is the device number itself, "769" becoming 769, so GetDevInfo can tell the devices
  // apart without a table and nothing needs freeing.
  static ULONG DEVAPI ConnectDev(LPSTR name, DEVHANDLE *dev) {
    *dev = reinterpret_cast<DEVHANDLE>(static_cast<uintptr_t>(std::strtoul(name, nullptr, 10)));
    return SAR_OK;
  }
  static ULONG DEVAPI DisConnectDev(DEVHANDLE) { return SAR_OK; }
  static ULONG DEVAPI GetDevInfo(DEVHANDLE dev, DEVINFO *info) {
    *info = DEVINFO{};
    auto n = static_cast<unsigned>(reinterpret_cast<uintptr_t>(dev));
    std::string label = n == 769 ? "work" : "home";
    // No terminator is copied; the zeroed DEVINFO supplies it.
    std::memcpy(info->Label, label.data(), label.size());
    std::string serial = std::to_string(n);
    std::memcpy(info->SerialNumber, serial.data(), serial.size());
    return SAR_OK;
  }
  static std::shared_ptr<const skfclient::SkfLibrary> Library() {
    skfclient::SkfApi api;
    api.SKF_EnumDev = &EnumDev;
    api.SKF_ConnectDev = &ConnectDev;
    api.SKF_DisConnectDev = &DisConnectDev;
    api.SKF_GetDevInfo = &GetDevInfo;
    return skfclient::SkfLibrary::FromTable(api, "fake");
  }
};

TEST(ClientLookup, SizeQueryAsksAgainWhenTheListGrew) {
  FakeDevices::multi = std::string("769\0", 4) + '\0';
  FakeDevices::grow_once = 1;
  auto lib = FakeDevices::Library();
  auto listed = skfclient::ListDevices(*lib);
  ASSERT_TRUE(listed.ok());
  // 770 was inserted at the front, so it comes first.
  EXPECT_EQ(listed.value, (std::vector<std::string>{"770", "769"}));
}

TEST(ClientLookup, DevicesFoundByEveryKindOfName) {
  // The literal is split because "\0770" would be read as the octal escape \077 followed by a 0.
  FakeDevices::multi = std::string("769\0" "770\0", 8) + '\0';
  FakeDevices::grow_once = 0;
  auto lib = FakeDevices::Library();
  using By = skfclient::DeviceSelector::By;
  struct Case {
    By by;
    std::string value;
    std::string found;  // empty: not found
  };
  // The fake supplies no "USBKEY" names; the look-up derives them from the number, 769 giving 01
  // and 770 giving 02. In the last row 37 36 39 are the character codes of "769".
  const Case cases[] = {
      {By::kNumber, "770", "770"},         {By::kNumber, "771", ""},
      {By::kName, "USBKEY  QRVL01", "769"}, {By::kName, "USBKEY  QRVL09", ""},
      {By::kLabel, "home", "770"},         {By::kLabel, "none", ""},
      {By::kSerial, "769", "769"},         {By::kSerial, "373639", "769"},  // the serial's bytes in hex
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    std::string why;
    auto found = skfclient::FindDevice(*lib, {c.by, c.value}, &why);
    if (c.found.empty()) {
      EXPECT_FALSE(found.ok());
      // A failed search must name the devices that are there, whichever kind of selector was used.
      EXPECT_NE(why.find("present: 769 (USBKEY  QRVL01), 770 (USBKEY  QRVL02)"), std::string::npos) << why;
    } else {
      EXPECT_TRUE(found.ok()) << why;
      EXPECT_EQ(found.value, c.found);
    }
  }
}

}  // namespace
