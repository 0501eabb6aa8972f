// What a Windows user receives beside the module: an OpenSSL that reads its
// configuration and modules only from where administrators alone may write,
// and a lumotoken that tells where tokens live on Windows.
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

// A path in lower case with backslashes, for comparing Windows paths.
std::string Normalized(std::string path) {
  for (char &c : path) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

// "OPENSSLDIR: \"C:/x\"" -> "c:\x": the quoted path, normalized.
std::string QuotedPath(const char *reported) {
  const std::string text = reported ? reported : "";
  const size_t open = text.find('"'), close = text.rfind('"');
  if (open == std::string::npos || close <= open) return {};
  return Normalized(text.substr(open + 1, close - open - 1));
}

// The Program Files directories of the system (the 32-bit one and, on
// 64-bit Windows, the native one), normalized with a trailing backslash.
std::vector<std::string> ProgramFilesDirectories() {
  std::vector<std::string> dirs;
  for (const char *name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    const char *dir = std::getenv(name);
    if (dir != nullptr && *dir != '\0') dirs.push_back(Normalized(dir) + "\\");
  }
  return dirs;
}

// OpenSSL's defaults would be C:\usr\local\ssl and the like: directories any
// user may create, whose openssl.cnf and modules every process loading
// libcrypto-3.dll would then read.
TEST(ShippedOpenSsl, ConfigurationEnginesAndModulesLieUnderProgramFiles) {
  const std::vector<std::string> program_files = ProgramFilesDirectories();
  ASSERT_FALSE(program_files.empty());
  for (int which : {OPENSSL_DIR, OPENSSL_ENGINES_DIR, OPENSSL_MODULES_DIR}) {
    const std::string path = QuotedPath(OpenSSL_version(which));
    SCOPED_TRACE(OpenSSL_version(which));
    ASSERT_GE(path.size(), 3u);
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\')
        << "not a path with a drive";
    EXPECT_TRUE(std::any_of(program_files.begin(), program_files.end(),
                            [&](const std::string &dir) { return path.rfind(dir, 0) == 0; }))
        << "not under Program Files";
    EXPECT_EQ(path.find(".."), std::string::npos);
  }
}

TEST(ShippedLumotoken, HelpNamesTheWindowsTokenHomeAndItsAccessRule) {
  const ToolResult help = RunTool("lumotoken.exe", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("%LUMO_TOKEN_HOME%"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("%LOCALAPPDATA%\\lumotoken"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("access list that grants you alone full control"), std::string::npos) << help.out;
  for (const char *linux_only : {"XDG_DATA_HOME", ".local/share", "0700"}) {
    EXPECT_EQ(help.out.find(linux_only), std::string::npos) << linux_only;
  }
}

}  // namespace
}  // namespace skf::itest
