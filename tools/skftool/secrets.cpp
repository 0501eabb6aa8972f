#include "secrets.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <iterator>

#include "sar.h"

namespace skftool {


Secret ReadSecretLine(const std::string &what) {
  std::string line;
  line.reserve(256);  // one allocation, wiped afterwards
  if (!std::getline(std::cin, line)) throw ToolError(fmt::format("no {} on standard input", what));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Secret(std::move(line));
}

namespace {

// The terminal settings to put back when a signal ends the process during a
// prompt. Only async-signal-safe calls run in the handler.
termios g_saved_terminal{};
volatile sig_atomic_t g_prompting = 0;
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

extern "C" void RestoreTerminalAndRaise(int sig) {
  if (g_prompting) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  g_prompting = 0;
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off for the life of the object; the terminal is restored when it goes
// (every return and exception) and when a signal ends the process meanwhile.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = RestoreTerminalAndRaise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &action, &previous_[i]);
    g_prompting = 1;
    termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    active_ = true;
  }
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    g_prompting = 0;
    for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &previous_[i], nullptr);
  }

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kPromptSignals)] {};
};

// Reads a line from the terminal with echo switched off.
Secret PromptWithoutEcho(const std::string &what) {
  fmt::print(stderr, "{}: ", what);
  std::fflush(stderr);
  std::string line;
  line.reserve(256);
  bool ok;
  {
    EchoOff quiet;
    ok = static_cast<bool>(std::getline(std::cin, line));
  }
  fmt::print(stderr, "\n");
  if (!ok) throw ToolError(fmt::format("no {} given", what));
  return Secret(std::move(line));
}

constexpr char kEnvPrefix[] = "env:";

// The value of --NAME env:VAR.
Secret FromEnvironment(const std::string &variable, const std::string &what) {
  const char *value = variable.empty() ? nullptr : std::getenv(variable.c_str());
  if (value == nullptr) throw ToolError(fmt::format("no {}: the environment variable {} is not set", what, variable));
  return Secret(std::string(value));
}

}  // namespace

PinOption::PinOption(std::string name, std::string what) : name_(std::move(name)), what_(std::move(what)) {}

PinOption::PinOption(CLI::App *command, std::string name, std::string what)
    : PinOption(std::move(name), std::move(what)) {
  AddTo(command);
}

void PinOption::AddTo(CLI::App *command) {
  CLI::Option *value =
      command->add_option("--" + name_, value_,
                          fmt::format("the {}, or env:NAME to take it from the environment variable NAME "
                                      "(a value here is seen by other users: prefer env:, --{}-stdin or the prompt)",
                                      what_, name_));
  command
      ->add_flag("--" + name_ + "-stdin", from_stdin_, fmt::format("read the {} from a line of standard input", what_))
      ->excludes(value);
  options_.push_back(value);
}

bool PinOption::value_given() const {
  for (const CLI::Option *o : options_) {
    if (o->count() > 0) return true;
  }
  return false;
}

bool PinOption::given() const { return from_stdin_ || value_given(); }

Secret PinOption::Take() {
  if (value_given()) {
    if (value_.compare(0, sizeof kEnvPrefix - 1, kEnvPrefix) == 0) {
      std::string variable = value_.substr(sizeof kEnvPrefix - 1);
      WipeString(value_);
      return FromEnvironment(variable, what_);
    }
    return Secret(std::move(value_));
  }
  if (from_stdin_) return ReadSecretLine(what_);
  if (isatty(STDIN_FILENO)) return PromptWithoutEcho(what_);
  throw ToolError(
      fmt::format("no {} given: use --{} env:NAME, --{}-stdin, or run at a terminal for a prompt", what_, name_,
                  name_));
}

}  // namespace skftool
