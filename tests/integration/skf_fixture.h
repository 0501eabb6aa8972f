// The black-box fixture of the integration tests: the module is loaded with
// dlopen, as any application loads it, and driven only through its
// exports, against the software token in a temporary token home. Virtual
// tokens are made and plugged with the real lumotoken tool.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <skf.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace skf::itest {

// The token home of this test process, created once (mode 0700).
inline const std::string &TokenHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/skf-itest-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    std::string h = dir ? dir : "/tmp";
    setenv("LUMO_TOKEN_HOME", h.c_str(), 1);
    return h;
  }();
  return home;
}

// The module, loaded once per process from the build's library directory.
// A name or PIN for an export that takes a non-const string.
inline char *S(const std::string &s) { return const_cast<char *>(s.c_str()); }

inline void *Module() {
  static void *handle = [] {
    TokenHome();  // the token library reads the home on first use
    std::string path = std::string(SKF_LIB_DIR) + "/" + SKF_MODULE_FILE;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
    return h;
  }();
  return handle;
}

template <typename Fn>
Fn *Export(const char *name) {
  void *m = Module();
  return m ? reinterpret_cast<Fn *>(dlsym(m, name)) : nullptr;
}

// SKF(SKF_EnumDev)(...) calls the export of that name through dlsym.
#define SKF(name) (*::skf::itest::Export<decltype(name)>(#name))

struct ToolResult {
  int status = -1;
  std::string out;
};

// Runs a tool of the build (lumotoken, skftool) with the given arguments,
// no shell involved; captures standard output (and standard error with it
// when asked).
inline ToolResult RunTool(const std::string &tool, const std::vector<std::string> &args,
                          const std::string &stdin_text = "", bool with_errors = false) {
  TokenHome();
  std::string path = std::string(SKF_BIN_DIR) + "/" + tool;
  std::vector<char *> argv{const_cast<char *>(path.c_str())};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int out_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (with_errors) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(in_pipe[0]);
  ToolResult result;
  if (rc != 0) {
    close(out_pipe[0]);
    close(in_pipe[1]);
    return result;
  }
  if (!stdin_text.empty()) (void)!write(in_pipe[1], stdin_text.data(), stdin_text.size());
  close(in_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A whole file's bytes (none when it is missing), and a file written anew.
inline std::vector<unsigned char> ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteAll(const std::string &path, const std::vector<unsigned char> &data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline ToolResult Lumotoken(const std::vector<std::string> &args) { return RunTool("lumotoken", args); }

// A test that makes virtual tokens; they are deleted again at the end.
class SoftTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Module(), nullptr); }
  void TearDown() override {
    for (const auto &name : tokens_) Lumotoken({"delete", name});
  }

  // lumotoken init NAME [extra options]; the token is plugged in.
  void InitToken(const std::string &name, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"init", name};
    args.insert(args.end(), options.begin(), options.end());
    ToolResult r = Lumotoken(args);
    ASSERT_EQ(r.status, 0) << "lumotoken init " << name << ": " << r.out;
    tokens_.push_back(name);
  }
  void Plug(const std::string &name) { ASSERT_EQ(Lumotoken({"plug", name}).status, 0); }
  void Unplug(const std::string &name) { ASSERT_EQ(Lumotoken({"unplug", name}).status, 0); }

  // Connects to a device by its number ("769") and returns the handle.
  DEVHANDLE Connect(const char *number) {
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF(SKF_ConnectDev)(const_cast<char *>(number), &h), SAR_OK) << number;
    return h;
  }

  // The composed device list as separate numbers.
  std::vector<std::string> ListedNumbers() {
    char buf[1024] = {};
    ULONG size = sizeof buf;
    EXPECT_EQ(SKF(SKF_EnumDev)(TRUE, buf, &size), SAR_OK);
    std::vector<std::string> numbers;
    for (const char *p = buf; *p; p += std::strlen(p) + 1) numbers.emplace_back(p);
    return numbers;
  }

 private:
  std::vector<std::string> tokens_;
};

}  // namespace skf::itest
