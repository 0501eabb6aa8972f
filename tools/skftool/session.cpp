#include "session.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "client/device_names.h"
#include "client/openssl_forms.h"

namespace skftool {

const char kFactoryDevAuthKey[] = "1234567812345678";
const char kDefaultSm2Id[] = "1234567812345678";

CLI::App *Dispatch::Add(CLI::App *parent, const std::string &name, const std::string &help, Action chosen) {
  CLI::App *command = parent->add_subcommand(name, help);
  Set(command, std::move(chosen));
  return command;
}

void Dispatch::Set(CLI::App *command, Action chosen) {
  command->callback([this, chosen = std::move(chosen)] { action = chosen; });
}

namespace {

std::string DumpJson(const nlohmann::json &value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Closes a handle when its owner goes; a destructor never throws.
template <typename Close>
void CloseQuietly(Close close) {
  try {
    close();
  } catch (const ToolError &) {
    // nothing left to do: the process is about to end with its own result
  }
}

}  // namespace

void Report(const Context &ctx, const nlohmann::json &value, const std::function<void()> &print_text) {
  if (ctx.json) {
    fmt::print("{}\n", DumpJson(value, 2));
  } else {
    print_text();
  }
  std::fflush(stdout);
}

void PrintJsonLine(const nlohmann::json &value) {
  fmt::print("{}\n", DumpJson(value, -1));
  std::fflush(stdout);
}

void Status(const std::string &line) { fmt::print(stderr, "{}\n", line); }

namespace {

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

std::string QuotedList(const std::vector<std::string> &names) {
  std::vector<std::string> quoted;
  for (const std::string &n : names) quoted.push_back(Quoted(n));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// "present: 769 (USBKEY  QRVL01)", or that none is.
std::string PresentDevices(const SkfLibrary &lib) {
  std::vector<std::string> shown;
  try {
    for (const std::string &n : ListDevices(lib)) shown.push_back(DeviceWithName(n));
  } catch (const ToolError &) {
    return {};
  }
  return shown.empty() ? "no device is present" : fmt::format("present: {}", fmt::join(shown, ", "));
}

// Why a name was not found, when the listing shows it is missing; empty
// when it is listed (the failure has another cause) or cannot be listed.
template <typename List>
std::string MissingName(const std::string &what, const std::string &name, const std::string &where, List list) {
  std::vector<std::string> names;
  try {
    names = list();
  } catch (const ToolError &) {
    return {};
  }
  if (std::find(names.begin(), names.end(), name) != names.end()) return {};
  if (names.empty()) return fmt::format("there is no {} {} {}: it has none", what, Quoted(name), where);
  return fmt::format("there is no {} {} {}; there are: {}", what, Quoted(name), where, QuotedList(names));
}

std::string DeviceLabel(const SkfLibrary &lib, const std::string &number) {
  Device device(lib, number);
  DEVINFO info{};
  SKF_CHECK(lib, SKF_GetDevInfo, device.handle(), &info);
  return FieldText(info.Label);
}

std::string DeviceByLabel(const SkfLibrary &lib, const std::string &label) {
  std::vector<std::string> matches, shown;
  for (const std::string &number : ListDevices(lib)) {
    std::string own;
    try {
      own = DeviceLabel(lib, number);
    } catch (const SkfError &) {
      continue;  // a device that cannot be read has no label to match
    }
    if (own == label) matches.push_back(number);
    shown.push_back(fmt::format("{} labelled {}", DeviceWithName(number), Quoted(own)));
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    std::string present = shown.empty() ? "no device is present" : fmt::format("present: {}", fmt::join(shown, ", "));
    throw ToolError(fmt::format("no device is labelled {}; {}", Quoted(label), present));
  }
  throw ToolError(fmt::format("{} devices are labelled {} ({}): name one by number", matches.size(), Quoted(label),
                              fmt::join(matches, ", ")));
}

}  // namespace

std::string DeviceWithName(const std::string &number) {
  std::optional<unsigned> n = skftools::ParseDeviceNumber(number);
  std::optional<std::string> name = n ? skftools::DeviceNameOfNumber(*n) : std::nullopt;
  return name ? fmt::format("{} ({})", number, *name) : number;
}

std::string ResolveDevice(const Context &ctx, const std::string &dev) {
  if (ctx.dev_is_label) return DeviceByLabel(ctx.lib, dev);
  if (skftools::ParseDeviceNumber(dev)) return dev;
  return std::to_string(skftools::DeviceNumberOfName(dev));
}

Device::Device(const SkfLibrary &lib, const std::string &number) : lib_(lib) {
  SKF_CHECK(lib_, SKF_ConnectDev, const_cast<char *>(number.c_str()), &handle_);
}

Device::Device(const Context &ctx, const std::string &dev) : lib_(ctx.lib) {
  std::string number = ResolveDevice(ctx, dev);
  ULONG rv = SKF_CALL(lib_, SKF_ConnectDev, const_cast<char *>(number.c_str()), &handle_);
  if (rv == SAR_OK) return;
  std::string hint;
  std::vector<std::string> present;
  try {
    present = ListDevices(lib_);
  } catch (const ToolError &) {
  }
  if (std::find(present.begin(), present.end(), number) == present.end())
    hint = fmt::format("there is no device {}; {}", DeviceWithName(number), PresentDevices(lib_));
  throw SkfError("SKF_ConnectDev", rv).WithHint(hint);
}

Device::~Device() {
  CloseQuietly([&] { SKF_CALL(lib_, SKF_DisConnectDev, handle_); });
}

Application::Application(const Device &device, const std::string &name)
    : device_(device), lib_(device.lib()), name_(name) {
  ULONG rv = SKF_CALL(lib_, SKF_OpenApplication, device.handle(), const_cast<char *>(name.c_str()), &handle_);
  if (rv != SAR_OK) {
    throw SkfError("SKF_OpenApplication", rv)
        .WithHint(MissingName("application", name, "on this device", [&] { return ListApplications(device); }));
  }
}

Application::Application(const Device &device, HAPPLICATION adopted)
    : device_(device), lib_(device.lib()), handle_(adopted) {}

Application::~Application() {
  CloseQuietly([&] { SKF_CALL(lib_, SKF_CloseApplication, handle_); });
}

Container::Container(const Application &app, const std::string &name) : lib_(app.lib()), name_(name) {
  ULONG rv = SKF_CALL(lib_, SKF_OpenContainer, app.handle(), const_cast<char *>(name.c_str()), &handle_);
  if (rv != SAR_OK) {
    throw SkfError("SKF_OpenContainer", rv)
        .WithHint(MissingName("container", name, "in application " + Quoted(app.name()),
                              [&] { return ListContainers(app); }));
  }
}

Container::Container(const Application &app, HCONTAINER adopted) : lib_(app.lib()), handle_(adopted) {}

Container::~Container() {
  CloseQuietly([&] { SKF_CALL(lib_, SKF_CloseContainer, handle_); });
}

SessionHandle::~SessionHandle() {
  if (handle_ != nullptr) CloseQuietly([&] { SKF_CALL(lib_, SKF_CloseHandle, handle_); });
}

WipeOnExit::~WipeOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Bytes FetchSized(const char *function, const SizedCall &call) {
  ULONG len = 0;
  CheckSar(function, call(nullptr, &len));
  for (int attempt = 0; attempt < 4; ++attempt) {
    Bytes buffer(std::max<ULONG>(len, 1));
    ULONG got = static_cast<ULONG>(buffer.size());
    ULONG rv = call(buffer.data(), &got);
    if (rv == SAR_BUFFER_TOO_SMALL || got > buffer.size()) {  // it grew since the size query
      len = got;
      continue;
    }
    CheckSar(function, rv);
    buffer.resize(got);
    return buffer;
  }
  throw ToolError(fmt::format("{}: the answer kept growing", function));
}

std::vector<std::string> SplitNames(const Bytes &multi) {
  std::vector<std::string> names;
  const char *p = reinterpret_cast<const char *>(multi.data());
  const char *end = p + multi.size();
  while (p < end && *p != '\0') {
    const char *nul = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    const char *stop = nul ? nul : end;
    names.emplace_back(p, stop);
    p = stop + 1;
  }
  return names;
}

std::vector<std::string> ListDevices(const SkfLibrary &lib) {
  return SplitNames(FetchSized("SKF_EnumDev", [&](BYTE *out, ULONG *len) {
    return SKF_CALL(lib, SKF_EnumDev, TRUE, reinterpret_cast<char *>(out), len);
  }));
}

std::vector<std::string> ListApplications(const Device &device) {
  return SplitNames(FetchSized("SKF_EnumApplication", [&](BYTE *out, ULONG *len) {
    return SKF_CALL(device.lib(), SKF_EnumApplication, device.handle(), reinterpret_cast<char *>(out), len);
  }));
}

std::vector<std::string> ListFiles(const Application &app) {
  return SplitNames(FetchSized("SKF_EnumFiles", [&](BYTE *out, ULONG *len) {
    return SKF_CALL(app.lib(), SKF_EnumFiles, app.handle(), reinterpret_cast<char *>(out), len);
  }));
}

std::vector<std::string> ListContainers(const Application &app) {
  return SplitNames(FetchSized("SKF_EnumContainer", [&](BYTE *out, ULONG *len) {
    return SKF_CALL(app.lib(), SKF_EnumContainer, app.handle(), reinterpret_cast<char *>(out), len);
  }));
}

void AuthenticateDevice(const Device &device, const Secret &key) {
  if (key.size() != 16) throw ToolError("the device authentication key must be 16 bytes (32 hex digits)");
  uint8_t challenge[16] = {};  // 8 random bytes, then 8 zero bytes
  SKF_CHECK(device.lib(), SKF_GenRandom, device.handle(), challenge, 8);
  uint8_t auth[16];
  Sm4EcbEncrypt(key.data(), challenge, sizeof challenge, auth);
  ULONG rv = SKF_CALL(device.lib(), SKF_DevAuth, device.handle(), auth, sizeof auth);
  OPENSSL_cleanse(auth, sizeof auth);
  CheckSar("SKF_DevAuth", rv);
}

Secret HexKey(Secret text) {
  std::string hex(reinterpret_cast<const char *>(text.data()), text.size());
  Secret key(FromHex(hex));
  WipeString(hex);
  return key;
}

Secret DevAuthKey(PinOption &option) {
  if (!option.given()) return Secret(std::string(kFactoryDevAuthKey));
  return HexKey(option.Take());
}

void AddDeviceArgument(CLI::App *command, std::string &dev) {
  command->add_option("DEV", dev, "device: its number as listed, its token name, or its label with --label")
      ->required();
}

void AppTarget::AddTo(CLI::App *command) {
  AddDeviceArgument(command, device);
  command->add_option("APP", app, "application name")->required();
}

int WithApplication(Context &ctx, const AppTarget &target, const AppWork &work) {
  Device device(ctx, target.device);
  Application app(device, target.app);
  return work(ctx, app);
}

void LoginOption::AddTo(CLI::App *command) {
  pin.AddTo(command);
  command->add_flag(stay_flag, stay, stay_help);
}

namespace {

// The application's login as SKF_GetSecureState reports it: USER_TYPE,
// ADMIN_TYPE, or none.
// A library that cannot tell counts as nobody logged in.
std::optional<ULONG> SecureState(const Application &app) {
  ULONG state = 0xFF;
  ULONG rv = SAR_FAIL;
  try {
    rv = SKF_CALL(app.lib(), SKF_GetSecureState, app.handle(), &state);
  } catch (const ToolError &) {
    return std::nullopt;  // the library has no SKF_GetSecureState
  }
  if (rv != SAR_OK || (state != USER_TYPE && state != ADMIN_TYPE)) return std::nullopt;
  return state;
}

// Ends a login the command made, on every path out of the command.
class LoginMadeHere {
 public:
  explicit LoginMadeHere(const Application &app) : app_(app) {}
  LoginMadeHere(const LoginMadeHere &) = delete;
  LoginMadeHere &operator=(const LoginMadeHere &) = delete;
  ~LoginMadeHere() {
    CloseQuietly([&] {
      ULONG rv = SKF_CALL(app_.lib(), SKF_ClearSecureState, app_.handle());
      if (rv != SAR_OK) Status(fmt::format("could not log out: {}", SarText(rv)));
    });
  }

 private:
  const Application &app_;
};

}  // namespace

int WithLogin(Context &ctx, const Application &app, LoginOption &login, const AppWork &work) {
  if (!login.pin.given()) return work(ctx, app);
  Secret secret = login.pin.Take();
  std::optional<ULONG> before = SecureState(app);
  VerifyPin(app, USER_TYPE, secret);
  if (login.stay || before == USER_TYPE) return work(ctx, app);
  if (before == ADMIN_TYPE) {
    // Logging out would end the administrator login too, which was not ours.
    Status("the user login stays, as logging out would end the administrator login that was there before; "
           "skftool pin logout ends both");
    return work(ctx, app);
  }
  LoginMadeHere logout(app);
  return work(ctx, app);
}

ULONG VerifyPin(const Application &app, ULONG pin_type, Secret &pin) {
  ULONG tries_left = 0;
  ULONG rv = SKF_CALL(app.lib(), SKF_VerifyPIN, app.handle(), pin_type, pin.c_str(), &tries_left);
  CheckPinSar("SKF_VerifyPIN", rv, tries_left);
  return tries_left;
}

namespace {

// The digest of message through a hash session of the device.
Bytes DigestOnHost(const Device &device, ULONG alg, ECCPUBLICKEYBLOB *pub, const std::string &id,
                   const Bytes &message) {
  const SkfLibrary &lib = device.lib();
  SessionHandle hash(lib);
  SKF_CHECK(lib, SKF_DigestInit, device.handle(), alg, pub,
            reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())), static_cast<ULONG>(id.size()),
            hash.out());
  for (size_t done = 0; done < message.size();) {
    size_t n = std::min<size_t>(64 * 1024, message.size() - done);
    SKF_CHECK(lib, SKF_DigestUpdate, hash.get(), const_cast<BYTE *>(message.data() + done), static_cast<ULONG>(n));
    done += n;
  }
  Bytes digest(64);
  ULONG len = static_cast<ULONG>(digest.size());
  SKF_CHECK(lib, SKF_DigestFinal, hash.get(), digest.data(), &len);
  digest.resize(std::min<size_t>(len, digest.size()));
  return digest;
}

}  // namespace

Bytes Sm3WithZ(const Device &device, ECCPUBLICKEYBLOB pub, const std::string &id, const Bytes &message) {
  return DigestOnHost(device, SGD_SM3, &pub, id, message);
}

Bytes DigestInfoOf(const Device &device, const std::string &hash, const Bytes &message) {
  const bool sha1 = hash == "sha1";
  Bytes digest = DigestOnHost(device, sha1 ? SGD_SHA1 : SGD_SHA256, nullptr, "", message);
  Bytes info = skfclient::DigestInfoOf(sha1 ? "SHA1" : "SHA256", digest.data(), digest.size());
  if (info.empty()) throw ToolError("the digest has the wrong size for its DigestInfo");
  return info;
}

Bytes ReadWholeFile(const Application &app, const std::string &name, ULONG offset, ULONG size) {
  constexpr ULONG kChunk = 1024;  // within what tokens take in one command
  Bytes data;
  while (data.size() < size) {
    ULONG want = std::min<ULONG>(kChunk, size - static_cast<ULONG>(data.size()));
    Bytes chunk(want);
    ULONG got = 0;
    SKF_CHECK(app.lib(), SKF_ReadFile, app.handle(), const_cast<char *>(name.c_str()),
              offset + static_cast<ULONG>(data.size()), want, chunk.data(), &got);
    if (got == 0) break;  // the end of the file
    data.insert(data.end(), chunk.begin(), chunk.begin() + std::min(got, want));
    if (got < want) break;
  }
  return data;
}

}  // namespace skftool
