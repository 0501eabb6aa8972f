#include "secrets.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <iterator>

#include "client/pin_source.h"
#include "sar.h"

namespace skftool {


Secret ReadSecretLine(const std::string &what) {
  std::string line;
  line.reserve(256);  // one allocation, wiped afterwards
  // An empty line is accepted as an empty secret; this throws only when nothing could be read at
  // all.
  if (!std::getline(std::cin, line)) throw ToolError(fmt::format("no {} on standard input", what));
  // getline drops the newline but keeps the carriage return of a CRLF line, so "1234\r" becomes
  // "1234" here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Secret(std::move(line));
}

namespace {

// The terminal settings to put back when a signal ends the process during a
// prompt. Only async-signal-safe calls run in the handler.
termios g_saved_terminal{};
volatile sig_atomic_t g_prompting = 0;
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Puts the terminal back first, then restores the default action and raises the signal again. The
// signal is blocked while its own handler runs, so the default action follows once this returns.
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
    // Standard input is no terminal: active_ stays false and the destructor leaves everything
    // alone.
    if (tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = RestoreTerminalAndRaise;
    sigemptyset(&action.sa_mask);
    // The handlers go in and the flag is set before echo is switched off, so a signal cannot
    // strike in between and leave the terminal silent.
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
    // The reverse order of the constructor: echo returns while the handlers still stand, and only
    // then are the former handlers put back.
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
  std::string line;
  line.reserve(256);
  bool ok;
  {
    // The prompt follows the switch, whose flush drops what was typed
    // before it: an answer given to the prompt is never lost.
    EchoOff quiet;
    fmt::print(stderr, "{}: ", what);
    std::fflush(stderr);
    ok = static_cast<bool>(std::getline(std::cin, line));
  }
  fmt::print(stderr, "\n");
  if (!ok) throw ToolError(fmt::format("no {} given", what));
  return Secret(std::move(line));
}

// The PIN that a --NAME value names, in OpenSSL's -passin forms.
Secret FromSource(std::string &value, const std::string &what) {
  skfclient::PinSourceResult read = skfclient::ReadPinSource(value);
  WipeString(value);
  if (read.status == skfclient::PinSourceStatus::kUnknownForm) throw UsageError(read.error);
  if (!read.ok()) throw ToolError(fmt::format("no {}: {}", what, read.error));
  return std::move(read.pin);
}

bool SameSecret(const Secret &a, const Secret &b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr int kNewPinAttempts = 3;

}  // namespace

PinOption::PinOption(std::string name, std::string what) : name_(std::move(name)), what_(std::move(what)) {}

PinOption::PinOption(CLI::App *command, std::string name, std::string what)
    : PinOption(std::move(name), std::move(what)) {
  AddTo(command);
}

void PinOption::AddTo(CLI::App *command) {
  CLI::Option *value =
      command->add_option("--" + name_, value_,
                          fmt::format("the {}: pass:TEXT, env:VAR, file:PATH, fd:N or stdin as with openssl -passin, "
                                      "or the value itself (seen by other users: prefer env:, file:, --{}-stdin "
                                      "or the prompt)",
                                      what_, name_));
  value->check(CLI::Validator([](std::string &v) { return skfclient::PinSourceFormError(v); }, "PIN"));
  command
      ->add_flag("--" + name_ + "-stdin", from_stdin_, fmt::format("read the {} from a line of standard input", what_))
      ->excludes(value);
  options_.push_back(value);
}

// Counts occurrences instead of looking at value_, so an explicitly empty value still counts as
// given.
bool PinOption::value_given() const {
  for (const CLI::Option *o : options_) {
    if (o->count() > 0) return true;
  }
  return false;
}

bool PinOption::given() const { return from_stdin_ || value_given(); }

std::string PinOption::Prompt(const std::string &where) const {
  return where.empty() ? what_ : what_ + " " + where;
}

Secret PinOption::Take(const std::string &where) {
  if (value_given()) return FromSource(value_, what_);
  if (from_stdin_) return ReadSecretLine(what_);
  if (isatty(STDIN_FILENO)) return PromptWithoutEcho(Prompt(where));
  throw UsageError(fmt::format("no {} given: use --{} env:NAME, --{}-stdin, or run at a terminal for a prompt",
                               what_, name_, name_));
}

Secret PinOption::TakeNew(const std::string &where) {
  if (given() || !isatty(STDIN_FILENO)) return Take(where);
  for (int attempt = 0; attempt < kNewPinAttempts; ++attempt) {
    Secret first = PromptWithoutEcho(Prompt(where));
    Secret again = PromptWithoutEcho("again, " + Prompt(where));
    if (SameSecret(first, again)) return first;
    fmt::print(stderr, "the two entries differ: try again\n");
  }
  throw ToolError(fmt::format("the {} was not entered the same way twice", what_));
}

}  // namespace skftool
