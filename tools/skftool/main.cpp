// skftool: a command-line client of SKF libraries.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <exception>

#include "commands.h"

int main(int argc, char **argv) {
  using namespace skftool;
  CLI::App app{"skftool: inspect and prepare SKF tokens through any SKF library"};
  app.set_version_flag("--version", "skftool " SKFTOOL_VERSION);
  app.fallthrough();  // the options below work after a subcommand too
  app.require_subcommand(1);
  std::string lib_path;
  bool json = false;
  app.add_option("--lib", lib_path, "the SKF library to load (default: ours, from ../lib beside skftool)");
  app.add_flag("--json", json, "report data as JSON");
  app.footer(
      "Status and errors go to standard error, data to standard output. PINs may be given with\n"
      "--...-pin-stdin or typed at a prompt, so they need not appear on command lines.");

  Dispatch dispatch;
  AddDeviceCommands(app, dispatch);
  AddApplicationCommands(app, dispatch);
  AddStoreCommands(app, dispatch);
  AddDemoCommand(app, dispatch);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e);
  }
  if (!dispatch.action) {
    fmt::print(stderr, "{}", app.help());
    return 2;
  }
  try {
    SkfLibrary lib(lib_path.empty() ? DefaultLibraryPath() : lib_path);
    Context ctx{lib, json};
    return dispatch.action(ctx);
  } catch (const std::exception &e) {
    fmt::print(stderr, "skftool: {}\n", e.what());
    return 1;
  }
}
