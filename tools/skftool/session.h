// What every command builds on: the loaded library and output mode, the
// device, application and container handles (closed again on every path),
// size queries, name lists and device authentication.
#pragma once

#include <skf.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/handles.h"
#include "client/lookup.h"
#include "client/openssl_forms.h"
#include "codec.h"
#include "secrets.h"
#include "skf_library.h"

namespace skftool {

// The state a command runs with.
struct Context {
  const SkfLibrary &lib;
  bool json = false;
  bool dev_is_label = false;  // --label: DEV arguments name devices by label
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

// A device as the user names it (DEV): its number ("769"), its token name
// ("USBKEY  QRVL01") or, with --label, its label. Returns the number; a
// ToolError names what is present when nothing matches.
std::string ResolveDevice(const Context &ctx, const std::string &dev);
// "769 (USBKEY  QRVL01)", or the number alone when the name is not known.
std::string DeviceWithName(const std::string &number);

// A connected device; disconnected when it goes.
class Device {
 public:
  Device(const SkfLibrary &lib, const std::string &number);
  // Resolves DEV first; a failed connection says which devices are present.
  Device(const Context &ctx, const std::string &dev);
  DEVHANDLE handle() const { return handle_.get(); }
  const SkfLibrary &lib() const { return lib_; }
  // What the user named the device by, for messages.
  const std::string &named() const { return named_; }

 private:
  const SkfLibrary &lib_;
  std::string named_;
  skfclient::DeviceHandle handle_;
};

// An open application; closed when it goes.
class Application {
 public:
  Application(const Device &device, const std::string &name);  // opens it
  Application(const Device &device, HAPPLICATION adopted);     // takes an open handle
  const Device &device() const { return device_; }
  HAPPLICATION handle() const { return handle_.get(); }
  const SkfLibrary &lib() const { return device_.lib(); }
  const std::string &name() const { return name_; }

 private:
  const Device &device_;
  std::string name_;
  skfclient::ApplicationHandle handle_;
};

// An open container; closed when it goes.
class Container {
 public:
  Container(const Application &app, const std::string &name);  // opens it
  Container(const Application &app, HCONTAINER adopted);
  HCONTAINER handle() const { return handle_.get(); }
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  skfclient::ContainerHandle handle_;
};

// A session handle (session key, hash, MAC, agreement) that SKF_CloseHandle
// closes quietly when it goes, as every other handle.
class SessionHandle : public skfclient::SessionHandle {
 public:
  explicit SessionHandle(const SkfLibrary &lib) : skfclient::SessionHandle(lib.client()) {}
};

// Bytes that may hold a secret (a private key file, a plaintext), wiped
// when the guard goes, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(Bytes &bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit &) = delete;
  WipeOnExit &operator=(const WipeOnExit &) = delete;
  ~WipeOnExit();

 private:
  Bytes &bytes_;
};

// The client layer's size query; a failure throws SkfError naming function.
using skfclient::SizedCall;
Bytes FetchSized(const char *function, const SizedCall &call);

std::vector<std::string> ListDevices(const SkfLibrary &lib);
std::vector<std::string> ListApplications(const Device &device);
std::vector<std::string> ListFiles(const Application &app);
std::vector<std::string> ListContainers(const Application &app);

// Device authentication: an 8-byte challenge from the device, padded with 8
// zero bytes, enciphered with SM4-ECB under the key, given to SKF_DevAuth.
void AuthenticateDevice(const Device &device, const Secret &key);
// A device authentication key given as 32 hex digits.
Secret HexKey(Secret text);
// The key of a key option (hex), or the factory key when none was given.
Secret DevAuthKey(PinOption &option);

// Adds the DEV argument of a command.
void AddDeviceArgument(CLI::App *command, std::string &dev);

// The device and application a command names: DEV APP.
struct AppTarget {
  std::string device;
  std::string app;
  void AddTo(CLI::App *command);
};

// A command's work on one open application.
using AppWork = std::function<int(Context &, const Application &)>;
// Connects, opens the application, runs the work and closes both again. A
// missing application is named with those present.
int WithApplication(Context &ctx, const AppTarget &target, const AppWork &work);

// An optional user login for one command (--pin, --pin-stdin). A login the
// command made on an application that nobody was logged in to ends before
// the command does, unless --stay-logged-in; a login that was there before
// is left alone.
struct LoginOption {
  LoginOption() = default;
  // The same options under names with a prefix (--PREFIXpin, ...), for a
  // command with a second application; whose names it in the help.
  LoginOption(const std::string &prefix, const std::string &whose)
      : pin(prefix + "pin", whose + " user PIN to log in with first"),
        stay_flag("--" + prefix + "stay-logged-in"),
        stay_help("keep the login made with --" + prefix + "pin after the command (until pin logout)") {}
  PinOption pin{"pin", "user PIN to log in with first"};
  std::string stay_flag = "--stay-logged-in";
  std::string stay_help = "keep the login made with --pin after the command (until pin logout)";
  bool stay = false;
  void AddTo(CLI::App *command);
};
int WithLogin(Context &ctx, const Application &app, LoginOption &login, const AppWork &work);

// Ends, on every path out of a command, the login (made: USER_TYPE or
// ADMIN_TYPE) that the command makes on an application nobody was logged
// in to; when another login was there before, logging out would end it
// too, so the new one stays and a status line says so. command names what
// made it ("pin unblock").
class LoginGuard {
 public:
  LoginGuard(const Application &app, ULONG made, std::string command);
  LoginGuard(const LoginGuard &) = delete;
  LoginGuard &operator=(const LoginGuard &) = delete;
  ~LoginGuard();
  void Keep() { keep_ = true; }  // --stay-logged-in

 private:
  const Application &app_;
  ULONG made_;
  std::string command_;
  std::optional<ULONG> before_;
  bool keep_ = false;
};

// "user" or "administrator": who a PIN type logs in.
const char *LoginName(ULONG type);

// "of \"WORK\" on 769": where a PIN belongs, for prompts.
std::string PinPlace(const std::string &app, const std::string &device);

// The container a command works on, in either grammar, one parser for every
// command: DEV APP NAME, or DEV --app APP --container NAME (the two may be
// mixed); which of its key pairs, --sign (the default) or --enc (also
// spelled --encryption); and an optional user login.
class ContainerTarget {
 public:
  std::string device;
  LoginOption login;

  // Adds DEV (with_device), [APP] [NAME], --app, --container, the pair
  // options (with_pair) and the login options.
  void AddTo(CLI::App *command, bool with_device = true, bool with_pair = true);
  // Whether an application or container was named at all.
  bool named() const;
  // The names once parsed; a UsageError when one is missing or given twice.
  std::string app() const;
  std::string container() const;
  bool encryption() const { return enc_; }
  void set_encryption(bool enc) { enc_ = enc; }
  BOOL sign_flag() const { return enc_ ? FALSE : TRUE; }
  const char *pair() const { return enc_ ? "encryption" : "signature"; }
  // The options that choose a pair, for commands that check them.
  bool pair_given() const { return sign_ || enc_; }

 private:
  // The names in the order given: positional ones fill what the options
  // leave open, application first.
  std::pair<std::string, std::string> Resolve() const;

  std::string app_arg_, container_arg_, app_opt_, container_opt_;
  bool sign_ = false, enc_ = false;
};

// Connects, opens the target's application, logs in if asked (the login
// ended after, as WithLogin does) and runs the work.
int WithTargetApplication(Context &ctx, ContainerTarget &t, const AppWork &work);
// The same, with the container opened too.
using ContainerWork = std::function<int(Context &, const Application &, const Container &)>;
int WithContainer(Context &ctx, ContainerTarget &t, const ContainerWork &work);

// SKF_VerifyPIN; returns the tries left. A refusal throws SkfError, which
// names the tries left.
ULONG VerifyPin(const Application &app, ULONG pin_type, Secret &pin);

// The signer ID that SM2 signers use when none is agreed.
using skfclient::kDefaultSm2Id;
// e = SM3(Z || message), Z from the signer's public key and ID: the digest
// that an SM2 signature is made over, hashed on the host (SKF_DigestInit
// with the key and ID, then SKF_DigestUpdate and SKF_DigestFinal).
Bytes Sm3WithZ(const Device &device, ECCPUBLICKEYBLOB pub, const std::string &id, const Bytes &message);
// The DER DigestInfo of SHA-256 ("sha256") or SHA-1 ("sha1") over message,
// hashed through the device: what a PKCS #1 v1.5 signer signs.
Bytes DigestInfoOf(const Device &device, const std::string &hash, const Bytes &message);

// Reads all of a file of an application in chunks; fewer bytes than asked
// when the file ends first.
Bytes ReadWholeFile(const Application &app, const std::string &name, ULONG offset, ULONG size);

}  // namespace skftool
