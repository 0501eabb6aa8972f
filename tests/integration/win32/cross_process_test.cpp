// Two client processes on one device under Windows: they share the device's
// named API mutexes (NAME and Global\NAME_EX) with each other and with this
// process, so a holder of either one stalls both clients, and nothing fails.
// The clients run without OPENSSL_MODULES: their single-DES rounds need the
// legacy provider that the module finds beside itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

constexpr char kTokenName[] = "USBKEY  QRVL44";
constexpr char kTokenNumber[] = "812";  // 768 + 44
// The API lock of the device: the prefix and the name with blanks as '_'.
constexpr char kApiLockName[] = "Api_Mutex_8407_F1909007FCA6_USBKEY__QRVL44";
constexpr ULONGLONG kHoldMs = 1500;

// This process's environment block without OPENSSL_MODULES.
std::vector<char> EnvironmentWithoutModulesPath() {
  std::vector<char> block;
  char *strings = GetEnvironmentStringsA();
  for (const char *entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
    if (_strnicmp(entry, "OPENSSL_MODULES=", 16) == 0) continue;
    block.insert(block.end(), entry, entry + std::strlen(entry) + 1);
  }
  FreeEnvironmentStringsA(strings);
  block.push_back('\0');
  return block;
}

HANDLE StartClient(const std::string &dir, int id, std::vector<char> &environment) {
  std::string command = std::string("\"") + SKF_CLIENT_FILE + "\" \"" + SKF_LIB_DIR + "\\" + SKF_MODULE_FILE +
                        "\" " + kTokenNumber + " \"" + dir + "\" " + std::to_string(id);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, environment.data(), nullptr, &startup,
                      &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

bool Exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct ClientResult {
  unsigned long rounds = 0, failures = ~0ul;
  std::vector<std::pair<ULONGLONG, ULONGLONG>> stalls;
};

ClientResult ReadResult(const std::string &path) {
  ClientResult result;
  std::ifstream in(path);
  std::string word;
  in >> word >> result.rounds >> word >> result.failures;
  ULONGLONG start = 0, end = 0;
  while (in >> word >> start >> end) result.stalls.emplace_back(start, end);
  return result;
}

// Holds the named mutex for kHoldMs; the interval it was held.
std::pair<ULONGLONG, ULONGLONG> Hold(const std::string &name) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  EXPECT_NE(mutex, nullptr) << name;
  if (mutex == nullptr) return {0, 0};
  EXPECT_EQ(WaitForSingleObject(mutex, 30000), WAIT_OBJECT_0) << name;
  const ULONGLONG start = GetTickCount64();
  Sleep(static_cast<DWORD>(kHoldMs));
  const ULONGLONG end = GetTickCount64();
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  Sleep(300);  // both clients run free again before the next hold
  return {start, end};
}

// A round that waited through the hold: it ended once the mutex was let go
// and began no later than halfway through the hold.
bool StalledThrough(const ClientResult &client, std::pair<ULONGLONG, ULONGLONG> hold) {
  for (const auto &stall : client.stalls) {
    if (stall.second + 20 >= hold.second && stall.first <= hold.first + kHoldMs / 2) return true;
  }
  return false;
}

class CrossProcess : public SoftTokenTest {};

TEST_F(CrossProcess, TwoClientsShareTheDeviceMutexesAndEitherHolderStallsThem) {
  InitToken(kTokenName);
  char tmpl[] = "/tmp/skf-xproc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::vector<char> environment = EnvironmentWithoutModulesPath();
  HANDLE clients[2] = {StartClient(dir, 0, environment), StartClient(dir, 1, environment)};
  ASSERT_NE(clients[0], nullptr);
  ASSERT_NE(clients[1], nullptr);

  // Both clients have finished a good round before the mutexes are taken.
  for (int waited = 0; waited < 600 && !(Exists(dir + "\\ready-0") && Exists(dir + "\\ready-1")); ++waited) {
    if (WaitForMultipleObjects(2, clients, FALSE, 0) != WAIT_TIMEOUT) break;  // a client ended early
    Sleep(100);
  }
  const bool ready = Exists(dir + "\\ready-0") && Exists(dir + "\\ready-1");
  EXPECT_TRUE(ready) << "a client did not complete its first round";
  std::vector<std::pair<std::string, std::pair<ULONGLONG, ULONGLONG>>> holds;
  if (ready) {
    for (const std::string &name : {std::string(kApiLockName), std::string("Global\\") + kApiLockName + "_EX"}) {
      holds.emplace_back(name, Hold(name));
    }
  }
  { std::ofstream(dir + "\\stop"); }

  ASSERT_EQ(WaitForMultipleObjects(2, clients, TRUE, 60000), WAIT_OBJECT_0) << "the clients did not stop";
  for (int id = 0; id < 2; ++id) {
    DWORD status = 1;
    GetExitCodeProcess(clients[id], &status);
    CloseHandle(clients[id]);
    const ClientResult result = ReadResult(dir + "\\result-" + std::to_string(id));
    EXPECT_EQ(status, 0u) << "client " << id;
    EXPECT_EQ(result.failures, 0u) << "client " << id;
    EXPECT_GT(result.rounds, 2u) << "client " << id;
    for (const auto &[name, interval] : holds) {
      EXPECT_TRUE(StalledThrough(result, interval)) << "client " << id << " went on while " << name << " was held";
    }
    DeleteFileA((dir + "\\ready-" + std::to_string(id)).c_str());
    DeleteFileA((dir + "\\result-" + std::to_string(id)).c_str());
  }
  DeleteFileA((dir + "\\stop").c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace
}  // namespace skf::itest
