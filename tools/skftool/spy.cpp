#include "spy.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef _WIN32
#include <process.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "skf_library.h"

namespace skftool {
namespace {

// The spy beside our library: in the program's directory (Windows), ../lib
// or the install's library directory; else the bare name for the loader.
std::string SpyLibraryPath() {
  const std::filesystem::path bin = skfclient::OwnDirectory();
  for (const std::filesystem::path &dir : {bin, bin.parent_path() / "lib", bin.parent_path() / SKFTOOL_INSTALL_LIBDIR}) {
    const std::filesystem::path candidate = dir / SKFTOOL_SPY_FILE;
    if (access(candidate.string().c_str(), R_OK) == 0) return candidate.string();
  }
  return SKFTOOL_SPY_FILE;
}

std::string ConfiguredLibrary(const std::string &lib_option) {
  return lib_option.empty() ? skfclient::ConfiguredLibraryPath() : lib_option;
}

// Runs the command in place of skftool (on Windows: beside it, waited for).
int RunCommand(const std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (const std::string &arg : command) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
#ifdef _WIN32
  const intptr_t status = _spawnvp(_P_WAIT, argv[0], argv.data());
  if (status >= 0) return static_cast<int>(status);
#else
  execvp(argv[0], argv.data());
#endif
  throw ToolError(fmt::format("cannot run {}: {}", command[0], std::strerror(errno)));
}

}  // namespace

std::string LibraryToLoad(const std::string &lib_option, bool spy) {
  const std::string library = ConfiguredLibrary(lib_option);
  if (!spy) return library;
  setenv("SKF_SPY_LIBRARY", library.c_str(), 1);
  return SpyLibraryPath();
}

void AddSpyCommand(CLI::App &app, Dispatch &dispatch) {
  struct Options {
    std::string output;
    bool json = false;
    bool show_secrets = false;
    std::vector<std::string> command;
  };
  auto options = std::make_shared<Options>();
  CLI::App *spy = dispatch.Add(&app, "spy",
                               "Run a command with the spy in front of the SKF library: every SKF call it makes is "
                               "logged, PINs and keys hidden (the command finds the spy in VEXASKF_LIBRARY)");
  spy->add_option("--output", options->output, "append the log to this file (default: standard error)");
  spy->add_flag("--json", options->json, "one JSON object per call");
  spy->add_flag("--show-secrets", options->show_secrets, "show PINs, keys and decrypted data too (with a warning)");
  spy->add_option("COMMAND", options->command, "the command and its arguments, after --")->required();
  dispatch.Set(spy, [options](Context &ctx) {
    setenv("SKF_SPY_LIBRARY", ctx.lib.path().c_str(), 1);
    setenv("VEXASKF_LIBRARY", SpyLibraryPath().c_str(), 1);
    if (!options->output.empty()) setenv("SKF_SPY_OUTPUT", options->output.c_str(), 1);
    if (options->json) setenv("SKF_SPY_FORMAT", "json", 1);
    if (options->show_secrets) setenv("SKF_SPY_SHOW_SECRETS", "1", 1);
    return RunCommand(options->command);
  });
}

}  // namespace skftool
