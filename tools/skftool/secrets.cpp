#include "secrets.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "sar.h"

namespace skftool {

Secret::Secret(std::string &&text) {
  Assign(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  WipeString(text);
}

Secret::Secret(std::vector<uint8_t> &&raw) {
  Assign(raw.data(), raw.size());
  if (!raw.empty()) OPENSSL_cleanse(raw.data(), raw.size());
  raw.clear();
}

Secret::Secret(Secret &&other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.assign(1, 0); }

Secret &Secret::operator=(Secret &&other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.assign(1, 0);
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Assign(const uint8_t *data, size_t len) {
  bytes_.reserve(len + 1);  // one allocation, so no unwiped copy is left behind
  bytes_.assign(data, data + len);
  bytes_.push_back(0);
}

void Secret::Wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.assign(1, 0);
}

void WipeString(std::string &s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Secret ReadSecretLine(const std::string &what) {
  std::string line;
  line.reserve(256);  // one allocation, wiped afterwards
  if (!std::getline(std::cin, line)) throw ToolError(fmt::format("no {} on standard input", what));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Secret(std::move(line));
}

namespace {

// Reads a line from the terminal with echo switched off.
Secret PromptWithoutEcho(const std::string &what) {
  fmt::print(stderr, "{}: ", what);
  std::fflush(stderr);
  termios saved{};
  bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  line.reserve(256);
  bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  fmt::print(stderr, "\n");
  if (!ok) throw ToolError(fmt::format("no {} given", what));
  return Secret(std::move(line));
}

}  // namespace

PinOption::PinOption(std::string name, std::string what) : name_(std::move(name)), what_(std::move(what)) {}

PinOption::PinOption(CLI::App *command, std::string name, std::string what)
    : PinOption(std::move(name), std::move(what)) {
  AddTo(command);
}

void PinOption::AddTo(CLI::App *command) {
  CLI::Option *value =
      command->add_option("--" + name_, value_, fmt::format("the {} (prefer --{}-stdin or the prompt)", what_, name_));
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
  if (value_given()) return Secret(std::move(value_));
  if (from_stdin_) return ReadSecretLine(what_);
  if (isatty(STDIN_FILENO)) return PromptWithoutEcho(what_);
  throw ToolError(fmt::format("no {} given: use --{}-stdin, or run at a terminal for a prompt", what_, name_));
}

}  // namespace skftool
