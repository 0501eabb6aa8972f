// How skftool and lumotoken end on a command line they cannot take: help and
// --version print and succeed; anything else prints the fault, the usage line
// of the command concerned and where to read more, and exits 2, as
// command-line tools do.
#pragma once

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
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

// The number of single-letter edits (insert, delete, change, swap of two
// neighbours) that turn a into b.
inline size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The subcommand of command nearest to a mistyped word (at most two edits,
// and fewer than half its letters); empty when none is that near.
inline std::string NearestCommand(const CLI::App &command, const std::string &typed) {
  std::string best;
  size_t best_distance = 3;
  for (const CLI::App *sub : command.get_subcommands({})) {
    const std::string &name = sub->get_name();
    size_t distance = EditDistance(typed, name);
    if (distance < best_distance && 2 * distance < name.size()) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

// The help of a command and of every command below it, each with its
// usage line and options: what --help-all prints and the manual page is
// made from.
inline std::string HelpOfEveryCommand(const CLI::App &command) {
  std::string text = command.help();
  // The tool's footer is said once, at the top.
  const CLI::App *root = &command;
  while (root->get_parent() != nullptr) root = root->get_parent();
  const std::string footer = root->get_footer();
  if (root != &command && !footer.empty()) {
    for (size_t at = text.find(footer); at != std::string::npos; at = text.find(footer)) text.erase(at, footer.size());
  }
  const std::string own = "Usage: " + command.get_name() + " ";
  const size_t at = text.find(own);
  if (command.get_parent() != nullptr && at != std::string::npos)
    text.replace(at, own.size(), "Usage: " + CommandPath(&command) + " ");
  for (const CLI::App *sub : command.get_subcommands({})) text += "\n" + HelpOfEveryCommand(*sub);
  return text;
}

// Adds --help-all, which prints HelpOfEveryCommand and exits 0.
inline void AddHelpAll(CLI::App &app) {
  app.add_flag_callback(
      "--help-all",
      [&app] {
        fmt::print("{}", HelpOfEveryCommand(app));
        throw CLI::Success();
      },
      "Print the help of every command with its options and exit");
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
  if (!command->get_subcommands({}).empty() && !left.empty() && left.front().rfind("-", 0) != 0) {
    fault = fmt::format("unknown command '{}'", left.front());
    std::string nearest = NearestCommand(*command, left.front());
    if (!nearest.empty()) fault += fmt::format("; did you mean '{}'?", nearest);
  }
  return UsageFault(app, fault, tool);
}

}  // namespace skftools
