// The lumotoken tool end to end: the built binary in a fresh token home.
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "token_fixture.h"

namespace {

// Runs the built lumotoken program as a child process and judges it by its exit code and its
// output. The tests also call the token library directly on the same token home, so that what one
// side changes must show on the other: a version given to init is read through the library, and a
// file created through the library appears in show. Steps build on each other within a test, since
// a token must be made by init before it can be connected, shown or unplugged.
struct Result {
  int exit_code = -1;
  std::string out;
};

// Runs lumotoken through the shell, each argument quoted as a user would;
// env is put before the command (as in "env -u NAME lumotoken ...").
Result Lumotoken(const std::vector<std::string>& args, const std::string& env = "") {
  std::string command = env + " " + std::string(SKF_BIN_DIR) + "/lumotoken";
  // The quotes keep names with spaces, such as "USBKEY  QRVL01", one argument. An argument must
  // hold no single quote itself.
  for (const std::string& a : args) command += " '" + a + "'";
  // Error messages go to stderr, so both streams are joined for the tests to search. Output parsed
  // as JSON must then have nothing on stderr.
  command += " 2>&1";
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  // The exit code stays -1, the value also given for a child ended by a signal, so neither passes
  // for success or for an ordinary refusal.
  if (!pipe) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), pipe)) r.out.append(buf, n);
  // The output is read to its end first; pclose then waits for the child and gives its status.
  int status = pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type and the special bits: 040700 becomes 0700.
  return st.st_mode & 0777;
}

class LumotokenTest : public TokenTest {};

TEST_F(LumotokenTest, InitListPlugShowDelete) {
  Result r = Lumotoken({"init", "USBKEY  QRVL01", "--label", "bus token", "--cos-version", "0x7100"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("1234567812345678"), std::string::npos) << "init names the factory key";
  ASSERT_EQ(Lumotoken({"init", "E:", "--capacity", "2048", "--capability-first", "1"}).exit_code, 0);
  Result again = Lumotoken({"init", "E:"});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.out.find("exists"), std::string::npos) << again.out;

  EXPECT_EQ(ModeOf(home_), 0700u);
  EXPECT_EQ(ModeOf(lt::TokenFilePath("E:")), 0600u);

  Result list = Lumotoken({"list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.out;
  nlohmann::json tokens = nlohmann::json::parse(list.out);
  ASSERT_EQ(tokens.size(), 2u);
  // The order is not that of creation: E: was made second and comes first.
  EXPECT_EQ(tokens[0]["name"], "E:");
  EXPECT_EQ(tokens[0]["free"], 2048);
  EXPECT_EQ(tokens[1]["name"], "USBKEY  QRVL01");
  EXPECT_EQ(tokens[1]["label"], "bus token");

  uint32_t dev = Connect("USBKEY  QRVL01");
  uint32_t version = 0;
  ASSERT_EQ(VexaCryptGetCOSVersion(dev, &version), TK_OK);
  EXPECT_EQ(version, 0x7100u);
  // The third right is 0, so no login is needed to create the file.
  TokenFileCreationRecord r1{1, TK_FILE_KIND_DATA, 0x9601, 300, 0, 0x01, 0, {0, 0, 0}};
  ASSERT_EQ(VexaCryptCreateFile(dev, &r1), TK_OK);
  // SQLite keeps recent changes in this side file, so it must be as private as the database. The
  // creation above makes sure there has been a write.
  EXPECT_EQ(ModeOf(lt::TokenFilePath("USBKEY  QRVL01") + "-wal"), 0600u);

  Result show = Lumotoken({"show", "USBKEY  QRVL01"});
  ASSERT_EQ(show.exit_code, 0) << show.out;
  EXPECT_NE(show.out.find("0x9601"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("0x7100"), std::string::npos) << show.out;

  ASSERT_EQ(Lumotoken({"unplug", "USBKEY  QRVL01"}).exit_code, 0);
  // The handle was opened before the unplugging and must notice a change made by another process.
  EXPECT_EQ(VexaCryptGetCOSVersion(dev, &version), TK_DEVICE_REMOVED);
  tokens = nlohmann::json::parse(Lumotoken({"list", "--json"}).out);
  EXPECT_EQ(tokens[1]["plugged"], false);
  ASSERT_EQ(Lumotoken({"plug", "USBKEY  QRVL01"}).exit_code, 0);
  // Connecting again after the replug gives the same handle value.
  EXPECT_EQ(Connect("USBKEY  QRVL01"), dev);

  ASSERT_EQ(Lumotoken({"delete", "E:"}).exit_code, 0);
  EXPECT_NE(Lumotoken({"show", "E:"}).exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(Lumotoken({"list", "--json"}).out).size(), 1u);
}

TEST_F(LumotokenTest, ShowListsApplicationsAndTheirTriesButNoPin) {
  ASSERT_EQ(Lumotoken({"init", "E:"}).exit_code, 0);
  uint32_t dev = Connect("E:");
  // Creating an application needs device authentication.
  ASSERT_EQ(Authenticate(dev), TK_OK);
  ASSERT_EQ(VexaCryptSetAppInfo(dev, 0x9200, 0x0403), TK_OK);
  ASSERT_EQ(VexaCryptCreateApp(dev, "PAYMENTS", "secret-admin", 5, "secret-user", 3, 0x02, 0x50, 0x02), TK_OK);
  // A proof for a wrong PIN uses up one of the user's three tries, which show must report as 2 of
  // 3.
  Bytes wrong = ComputeProof("nope", Challenge(dev)).proof;
  uint32_t retry = 0;
  ASSERT_EQ(VexaCryptVerifyEncryptedPin(dev, TK_PIN_TYPE_USER, 33, wrong.data(), 16, &retry), TK_PIN_INCORRECT);

  Result show = Lumotoken({"show", "E:"});
  ASSERT_EQ(show.exit_code, 0) << show.out;
  EXPECT_NE(show.out.find("0x9200 \"PAYMENTS\""), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("user PIN: 2 of 3 tries left, initial value"), std::string::npos) << show.out;
  Result json = Lumotoken({"show", "E:", "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["applications"][0]["pins"][1]["tries_left"], 5) << "administrator PIN";
  // Both PINs start with "secret-", so one search finds either of them, in the text and in the
  // JSON.
  for (const Result& r : {show, json}) EXPECT_EQ(r.out.find("secret-"), std::string::npos) << "a PIN was printed";
}

TEST_F(LumotokenTest, RefusesBadInput) {
  // Several values miss by little: the name has 33 characters, and 0x10000 is one more than 16
  // bits hold. The last two are a token that was never made and an unknown command.
  const std::vector<std::vector<std::string>> cases = {
      {"init", std::string(33, 'n')},
      {"init", "E:", "--auth-key", "0011"},
      {"init", "E:", "--serial", "xyz"},
      {"init", "E:", "--product-serial", "short"},
      {"init", "E:", "--cos-version", "0x10000"},
      {"plug", "nothing"},
      {"frobnicate"},
  };
  for (const auto& args : cases) {
    // The unknown command has no second word to show.
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    Result r = Lumotoken(args);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_FALSE(r.out.empty());
  }
  EXPECT_TRUE(lt::Store::AllNames().empty()) << "no half-made token is left behind";
}

// Where the token home is, and that one others may write is refused with a
// message that says how to fix it.
TEST_F(LumotokenTest, TokenHomeFollowsXdgAndMustBePrivate) {
  struct Case {
    const char* label;
    std::string env;
    std::string home;
  };
  // The first two cases unset LUMO_TOKEN_HOME, which would win otherwise. Each case has a home of
  // its own, so E: can be made three times.
  const Case cases[] = {
      {"XDG_DATA_HOME", "env -u LUMO_TOKEN_HOME XDG_DATA_HOME='" + dir_ + "/xdg'", dir_ + "/xdg/lumotoken"},
      {"relative XDG_DATA_HOME is ignored", "env -u LUMO_TOKEN_HOME XDG_DATA_HOME=rel HOME='" + dir_ + "/user'",
       dir_ + "/user/.local/share/lumotoken"},
      {"LUMO_TOKEN_HOME wins", "env XDG_DATA_HOME='" + dir_ + "/xdg2'", home_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result r = Lumotoken({"init", "E:"}, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(c.home), std::string::npos) << r.out;
    EXPECT_EQ(ModeOf(c.home), 0700u);
  }

  // Group write permission alone is enough for the refusal.
  ASSERT_EQ(chmod(home_.c_str(), 0770), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"show", "E:"}, {"init", "F:"}}) {
    Result r = Lumotoken(args);
    // Exactly 1, so that a crash does not count as a refusal.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("may be written by others (mode 0770); make it private with: chmod 700"),
              std::string::npos)
        << r.out;
  }
  uint32_t dev = 0;
  EXPECT_NE(VexaCryptConnectDev("E:", &dev), TK_OK) << "the token library refuses it too";
  ASSERT_EQ(chmod(home_.c_str(), 0700), 0);
  // E: exists in this home from the last case above. The same process succeeds once the mode is
  // right, so the refusal is not remembered.
  EXPECT_EQ(VexaCryptConnectDev("E:", &dev), TK_OK);
}

}  // namespace
