// skftool: a command-line client of SKF libraries.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <exception>

#include "../usage.h"
#include "commands.h"
#include "spy.h"

int main(int argc, char **argv) {
  using namespace skftool;
  CLI::App app{"skftool: inspect and prepare SKF tokens through any SKF library"};
  app.name("skftool");
  app.set_version_flag("--version", "skftool " SKFTOOL_VERSION);
  skftools::AddHelpAll(app);
  app.fallthrough();  // the options below work after a subcommand too
  app.require_subcommand(1);
  std::string lib_path;
  bool json = false;
  bool by_label = false;
  bool spy = false;
  app.add_option("--lib", lib_path,
                 fmt::format("the SKF library to load (default: ours, {} from the library directory beside skftool)",
                             skfclient::kModuleFileName));
  app.add_flag("--json", json, "report data as JSON");
  app.add_flag("--spy", spy, "log every SKF call through the spy in front of the library (SKF_SPY_OUTPUT: log file)");
  app.add_flag("--label", by_label, "DEV names a device by its label instead of its number or token name");
  app.footer(
      "DEV is a device number as listed (769), a token name (\"USBKEY  QRVL01\"), or with --label a label.\n"
      "A container is DEV APP NAME or DEV --app APP --container NAME; --sign (the default) or --enc.\n"
      "PINs and keys come from --NAME pass:TEXT, env:VAR, file:PATH, fd:N or stdin (as openssl -passin),\n"
      "--NAME-stdin or a prompt without echo (new PINs are asked twice); a PIN given as the value itself\n"
      "is accepted but seen by other users. A login a command makes ends with it unless --stay-logged-in.\n"
      "Status and errors go to standard error, data to standard output. Exit status: 0 success,\n"
      "1 failure, 2 usage error, 130 interrupted.");

  Dispatch dispatch;
  AddDeviceCommands(app, dispatch);
  AddApplicationCommands(app, dispatch);
  AddStoreCommands(app, dispatch);
  AddCipherCommands(app, dispatch);
  AddKeyCommands(app, dispatch);
  AddTransportCommands(app, dispatch);
  AddDemoCommand(app, dispatch);
  AddSpyCommand(app, dispatch);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return skftools::UsageExit(app, e, "skftool");
  }
  if (!dispatch.action) {
    fmt::print(stderr, "{}", app.help());
    return 2;
  }
  try {
    SkfLibrary lib(LibraryToLoad(lib_path, spy));
    Context ctx{lib, json, by_label};
    return dispatch.action(ctx);
  } catch (const UsageError &e) {
    return skftools::UsageFault(app, e.what(), "skftool");
  } catch (const std::exception &e) {
    fmt::print(stderr, "skftool: {}\n", e.what());
    return 1;
  }
}
