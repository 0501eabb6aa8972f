// How skftool and lumotoken end on a command line they cannot take: help and
// --version print and succeed; anything else prints the fault, the usage line
// of the command concerned and where to read more, and exits 2, as
// command-line tools do.
#pragma once

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace skftools {

inline constexpr int kUsageExit = 2;

// The deepest subcommand that the parser took, or the tool itself.
inline const CLI::App *ParsedCommand(const CLI::App &app) {
  for (const CLI::App *sub : app.get_subcommands()) {
    if (sub->parsed()) return ParsedCommand(*sub);
  }
  return &app;
}

// "skftool pin verify" for a subcommand, "skftool" for the tool.
inline std::string CommandPath(const CLI::App *command) {
  std::string path = command->get_name();
  for (const CLI::App *p = command->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// The usage line: the command, its options, its arguments and, where it
// has them, its subcommands.
inline std::string UsageLine(const CLI::App *command) {
  std::string line = "usage: " + CommandPath(command) + " [OPTIONS]";
  for (const CLI::Option *o : command->get_options()) {
    if (o->get_positional()) line += o->get_required() ? " " + o->get_name() : " [" + o->get_name() + "]";
  }
  if (!command->get_subcommands({}).empty()) line += " COMMAND";
  return line;
}

// Prints a fault of the command line with the usage line of the command
// that was parsed, and gives the usage exit status.
inline int UsageFault(const CLI::App &app, const std::string &fault, const char *tool) {
  const CLI::App *command = ParsedCommand(app);
  fmt::print(stderr, "{}: {}\n{}\nRun '{} --help' for more information.\n", tool, fault, UsageLine(command),
             CommandPath(command));
  return kUsageExit;
}

inline int UsageExit(const CLI::App &app, const CLI::ParseError &e, const char *tool) {
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help, --version
  const CLI::App *command = ParsedCommand(app);
  std::string fault = e.what();
  // A word where a subcommand belongs is an unknown command, said so.
  std::vector<std::string> left = command->remaining();
  if (left.empty()) left = app.remaining();
  if (!command->get_subcommands({}).empty() && !left.empty() && left.front().rfind("-", 0) != 0)
    fault = fmt::format("unknown command '{}'", left.front());
  return UsageFault(app, fault, tool);
}

}  // namespace skftools
