// PINs and keys: held in buffers that are wiped when they go, and read from
// the command line, from standard input or from a prompt without echo, so
// that they need not appear on command lines.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/secret.h"

namespace skftool {

using skfclient::Secret;
using skfclient::WipeString;

// The next line of standard input without its line end.
Secret ReadSecretLine(const std::string &what);

// A PIN or key option of a command: --NAME VALUE in OpenSSL's -passin forms
// (pass:TEXT, env:VAR, file:PATH, fd:N, stdin, or the PIN itself),
// --NAME-stdin (one line of standard input), or, when none is given and
// standard input is a terminal, a prompt without echo that puts the
// terminal back on every exit path, Ctrl-C included. Any other "word:"
// prefix is refused while the command line is parsed (a usage error), so a
// mistyped source never reaches the token as a PIN.
class PinOption {
 public:
  // what names the PIN in prompts and messages ("user PIN").
  PinOption(std::string name, std::string what);
  PinOption(CLI::App *command, std::string name, std::string what);
  PinOption(const PinOption &) = delete;
  PinOption &operator=(const PinOption &) = delete;

  // Adds --NAME and --NAME-stdin to a command; one PinOption may serve
  // several commands, of which one runs.
  void AddTo(CLI::App *command);
  // True when --NAME or --NAME-stdin was given.
  bool given() const;
  // The PIN; prompts "WHAT WHERE: " when none was given (where names the
  // application and device: "of \"WORK\" on 769"); a ToolError when there
  // is none. TakeNew asks twice at a prompt and again on a mismatch.
  Secret Take(const std::string &where = "");
  Secret TakeNew(const std::string &where = "");
  const std::string &name() const { return name_; }
  // What the PIN is called in prompts and messages, once the command knows
  // ("administrator PIN" with --admin).
  void set_what(std::string what) { what_ = std::move(what); }

 private:
  bool value_given() const;
  std::string Prompt(const std::string &where) const;

  std::string name_;
  std::string what_;
  std::string value_;
  bool from_stdin_ = false;
  std::vector<CLI::Option *> options_;
};

}  // namespace skftool
