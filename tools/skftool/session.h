// What every command builds on: the loaded library and output mode, the
// device, application and container handles (closed again on every path),
// size queries, name lists and device authentication.
#pragma once

#include <skf.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec.h"
#include "secrets.h"
#include "skf_library.h"

namespace skftool {

// The state a command runs with.
struct Context {
  const SkfLibrary &lib;
  bool json = false;
};

// A command's work, chosen while the command line is parsed and run once
// the library is loaded. It returns the exit status.
using Action = std::function<int(Context &)>;

// Where the parser leaves the chosen command's action.
struct Dispatch {
  Action action;
  // Adds a subcommand that selects the action when it is given.
  CLI::App *Add(CLI::App *parent, const std::string &name, const std::string &help, Action action = nullptr);
  // Sets the action of a subcommand (when it needs its options first).
  void Set(CLI::App *command, Action chosen);
};

// Prints data: the JSON value with --json, else the text printer's output.
void Report(const Context &ctx, const nlohmann::json &value, const std::function<void()> &print_text);
// Prints one JSON value on one line (for streams of events).
void PrintJsonLine(const nlohmann::json &value);
// A status line on standard error.
void Status(const std::string &line);

// The factory device authentication key of the software token.
extern const char kFactoryDevAuthKey[];

// A connected device; disconnected when it goes.
class Device {
 public:
  Device(const SkfLibrary &lib, const std::string &number);
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;
  ~Device();
  DEVHANDLE handle() const { return handle_; }
  const SkfLibrary &lib() const { return lib_; }

 private:
  const SkfLibrary &lib_;
  DEVHANDLE handle_ = nullptr;
};

// An open application; closed when it goes.
class Application {
 public:
  Application(const Device &device, const std::string &name);  // opens it
  Application(const Device &device, HAPPLICATION adopted);     // takes an open handle
  Application(const Application &) = delete;
  Application &operator=(const Application &) = delete;
  ~Application();
  HAPPLICATION handle() const { return handle_; }
  const SkfLibrary &lib() const { return lib_; }

 private:
  const SkfLibrary &lib_;
  HAPPLICATION handle_ = nullptr;
};

// An open container; closed when it goes.
class Container {
 public:
  Container(const Application &app, const std::string &name);  // opens it
  Container(const Application &app, HCONTAINER adopted);
  Container(const Container &) = delete;
  Container &operator=(const Container &) = delete;
  ~Container();
  HCONTAINER handle() const { return handle_; }

 private:
  const SkfLibrary &lib_;
  HCONTAINER handle_ = nullptr;
};

// Output of a function that answers size queries: call(nullptr, &len) gives
// the size, call(buffer, &len) the data. Retries when the size grew.
using SizedCall = std::function<ULONG(BYTE *out, ULONG *len)>;
Bytes FetchSized(const char *function, const SizedCall &call);

// The names of a multi-string (each name NUL-terminated, then one more NUL),
// read within the buffer whatever it holds.
std::vector<std::string> SplitNames(const Bytes &multi);

std::vector<std::string> ListDevices(const SkfLibrary &lib);
std::vector<std::string> ListApplications(const Device &device);
std::vector<std::string> ListFiles(const Application &app);
std::vector<std::string> ListContainers(const Application &app);

// Device authentication: an 8-byte challenge from the device, padded with 8
// zero bytes, enciphered with SM4-ECB under the key, given to SKF_DevAuth.
void AuthenticateDevice(const Device &device, const Secret &key);
// The key of a --key option (hex), or the factory key when none was given.
Secret DevAuthKey(std::string &hex_option);

// The device and application a command names: DEV APP.
struct AppTarget {
  std::string device;
  std::string app;
  void AddTo(CLI::App *command);
};

// A command's work on one open application.
using AppWork = std::function<int(Context &, const Application &)>;
// Connects, opens the application, runs the work and closes both again.
int WithApplication(Context &ctx, const AppTarget &target, const AppWork &work);

// SKF_VerifyPIN; returns the tries left. A refusal throws SkfError, which
// names the tries left.
ULONG VerifyPin(const Application &app, ULONG pin_type, Secret &pin);

// Reads all of a file of an application in chunks.
Bytes ReadWholeFile(const Application &app, const std::string &name, ULONG offset, ULONG size);

}  // namespace skftool
