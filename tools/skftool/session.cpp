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

CLI::App *Dispatch::Add(CLI::App *parent, const std::string &name, const std::string &help, Action chosen) {
  CLI::App *command = parent->add_subcommand(name, help);
  Set(command, std::move(chosen));
  return command;
}

void Dispatch::Set(CLI::App *command, Action chosen) {
  // Parsing only stores the choice; the caller runs it later, once the library is loaded. The
  // callback keeps a pointer to this Dispatch, which must therefore stay in place until parsing is
  // over.
  command->callback([this, chosen = std::move(chosen)] { action = chosen; });
}

namespace {

std::string DumpJson(const nlohmann::json &value, int indent) {
  // Text from a token need not be valid UTF-8. The replace handler substitutes bad bytes, where
  // the default handler would throw and lose the whole report.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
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
  // An indent of -1 puts the whole value on one line, so a reader can take the output line by
  // line.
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
  // This runs while another failure is being explained, so a listing that fails too must not
  // replace the first error.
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
  // With names c2 and c3 present, a request for c1 reads: there is no container "c1" in
  // application "A"; there are: "c2", "c3".
  return fmt::format("there is no {} {} {}; there are: {}", what, Quoted(name), where, QuotedList(names));
}

// "there is no device 770 (USBKEY  QRVL02)", naming the device as typed
// when the user did not give its number.
std::string NoDevice(const std::string &typed, const std::string &number) {
  if (typed == number) return fmt::format("there is no device {}", DeviceWithName(number));
  if (!typed.empty() && std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fmt::format("there is no device {}: device numbers have three digits, as skftool list shows them", typed);
  return fmt::format("there is no device \"{}\" (a token of that name would be listed as {})", typed, number);
}

std::string DeviceByLabel(const SkfLibrary &lib, const std::string &label) {
  SKF_REQUIRE(lib, SKF_EnumDev);
  SKF_REQUIRE(lib, SKF_GetDevInfo);
  skfclient::Result<std::vector<skfclient::DeviceEntry>> devices = skfclient::DescribeDevices(lib.client());
  CheckSar("SKF_EnumDev", devices.sar);
  std::vector<std::string> matches, shown;
  for (const skfclient::DeviceEntry &d : devices.value) {
    if (!d.info_read) continue;  // a device that cannot be read has no label to match
    const std::string own = FieldText(d.info.Label);
    if (own == label) matches.push_back(d.listed);
    shown.push_back(fmt::format("{} labelled {}", DeviceWithName(d.listed), Quoted(own)));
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

std::string DeviceWithName(const std::string &number) { return skfclient::ShownDevice(number); }

std::string ResolveDevice(const Context &ctx, const std::string &dev) {
  // The label flag is tested first, so a label made of digits such as "769" is not mistaken for a
  // device number. Without the flag a number passes through as typed, and anything else is looked
  // up as a token name.
  if (ctx.dev_is_label) return DeviceByLabel(ctx.lib, dev);
  if (skftools::ParseDeviceNumber(dev)) return dev;
  return std::to_string(skftools::DeviceNumberOfName(dev));
}

Device::Device(const SkfLibrary &lib, const std::string &number) : lib_(lib), named_(number), handle_(lib.client()) {
  SKF_CHECK(lib_, SKF_ConnectDev, const_cast<char *>(number.c_str()), handle_.out());
}

Device::Device(const Context &ctx, const std::string &dev) : lib_(ctx.lib), named_(dev), handle_(ctx.lib.client()) {
  std::string number = ResolveDevice(ctx, dev);
  ULONG rv = SKF_CALL(lib_, SKF_ConnectDev, const_cast<char *>(number.c_str()), handle_.out());
  if (rv == SAR_OK) return;
  std::string hint;
  std::vector<std::string> present;
  try {
    present = ListDevices(lib_);
  } catch (const ToolError &) {
  }
  // A name, unlike a number, may stand for 513 while another token is listed there.
  if (dev != number || std::find(present.begin(), present.end(), number) == present.end())
    hint = fmt::format("{}; {}", NoDevice(dev, number), PresentDevices(lib_));
  throw SkfError("SKF_ConnectDev", rv).WithHint(hint);
}

Application::Application(const Device &device, const std::string &name)
    : device_(device), name_(name), handle_(device.lib().client()) {
  ULONG rv =
      SKF_CALL(lib(), SKF_OpenApplication, device.handle(), const_cast<char *>(name.c_str()), handle_.out());
  if (rv != SAR_OK) {
    throw SkfError("SKF_OpenApplication", rv)
        .WithHint(MissingName("application", name, "on this device", [&] { return ListApplications(device); }));
  }
}

Application::Application(const Device &device, HAPPLICATION adopted)
    : device_(device), handle_(device.lib().client(), adopted) {}

Container::Container(const Application &app, const std::string &name)
    : name_(name), handle_(app.lib().client()) {
  ULONG rv = SKF_CALL(app.lib(), SKF_OpenContainer, app.handle(), const_cast<char *>(name.c_str()), handle_.out());
  if (rv != SAR_OK) {
    throw SkfError("SKF_OpenContainer", rv)
        .WithHint(MissingName("container", name, "in application " + Quoted(app.name()),
                              [&] { return ListContainers(app); }));
  }
}

Container::Container(const Application &app, HCONTAINER adopted) : handle_(app.lib().client(), adopted) {}

WipeOnExit::~WipeOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Bytes FetchSized(const char *function, const SizedCall &call) {
  skfclient::Result<Bytes> got = skfclient::FetchSized(call);
  CheckSar(function, got.sar);
  return std::move(got.value);
}

namespace {

// The names a client listing gave; a failure throws SkfError naming function.
std::vector<std::string> Names(const char *function, skfclient::Result<std::vector<std::string>> listed) {
  CheckSar(function, listed.sar);
  return std::move(listed.value);
}

}  // namespace

std::vector<std::string> ListDevices(const SkfLibrary &lib) {
  SKF_REQUIRE(lib, SKF_EnumDev);
  return Names("SKF_EnumDev", skfclient::ListDevices(lib.client()));
}

std::vector<std::string> ListApplications(const Device &device) {
  SKF_REQUIRE(device.lib(), SKF_EnumApplication);
  return Names("SKF_EnumApplication", skfclient::ListApplications(device.lib().client(), device.handle()));
}

std::vector<std::string> ListFiles(const Application &app) {
  SKF_REQUIRE(app.lib(), SKF_EnumFiles);
  return Names("SKF_EnumFiles", skfclient::ListFiles(app.lib().client(), app.handle()));
}

std::vector<std::string> ListContainers(const Application &app) {
  SKF_REQUIRE(app.lib(), SKF_EnumContainer);
  return Names("SKF_EnumContainer", skfclient::ListContainers(app.lib().client(), app.handle()));
}

// Proves knowledge of the key by encrypting a random number the device has just issued. The random
// call must come right before SKF_DevAuth on the same connection, as the device checks the answer
// against the number it gave out.
void AuthenticateDevice(const Device &device, const Secret &key) {
  if (key.size() != 16) throw ToolError("the device authentication key must be 16 bytes (32 hex digits)");
  uint8_t challenge[16] = {};  // 8 random bytes, then 8 zero bytes
  SKF_CHECK(device.lib(), SKF_GenRandom, device.handle(), challenge, 8);
  uint8_t auth[16];
  Sm4EcbEncrypt(key.data(), challenge, sizeof challenge, auth);
  ULONG rv = SKF_CALL(device.lib(), SKF_DevAuth, device.handle(), auth, sizeof auth);
  // The result is kept in rv so that the buffer is wiped before CheckSar may throw.
  OPENSSL_cleanse(auth, sizeof auth);
  CheckSar("SKF_DevAuth", rv);
}

// Turns 32 hex digits into 16 key bytes. The length is not checked here but in AuthenticateDevice.
// The text arrives by value, so its Secret is wiped when the function ends.
Secret HexKey(Secret text) {
  std::string hex(reinterpret_cast<const char *>(text.data()), text.size());
  Secret key(FromHex(hex));
  WipeString(hex);
  return key;
}

Secret DevAuthKey(PinOption &option) {
  // Tests given() first because Take would prompt when no option is there. The factory key skips
  // HexKey, as its characters already are the key bytes.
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
  // The order of declaration matters: the application is destroyed first and closes before its
  // device disconnects, also when work throws.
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
  // A library without SKF_GetSecureState answers SAR_NOTSUPPORTYETERR here.
  ULONG rv = SKF_CLIENT_CALL(app.lib().client(), SKF_GetSecureState, app.handle(), &state);
  if (rv != SAR_OK || (state != USER_TYPE && state != ADMIN_TYPE)) return std::nullopt;
  return state;
}

}  // namespace

const char *LoginName(ULONG type) { return type == ADMIN_TYPE ? "administrator" : "user"; }

LoginGuard::LoginGuard(const Application &app, ULONG made, std::string command)
    : app_(app), made_(made), command_(std::move(command)), before_(SecureState(app)) {}

LoginGuard::~LoginGuard() {
  if (keep_ || before_ == made_) return;  // nothing new, or asked to stay
  if (before_) {
    // Logging out would end the login that was there before too, which was not ours.
    Status(fmt::format("the {} login {} made stays, as logging out would end the {} login that was there before; "
                       "skftool pin logout ends both",
                       LoginName(made_), command_, LoginName(*before_)));
    return;
  }
  ULONG rv = SKF_CLIENT_CALL(app_.lib().client(), SKF_ClearSecureState, app_.handle());
  if (rv != SAR_OK) Status(fmt::format("could not log out: {}", SarText(rv)));
}

int WithLogin(Context &ctx, const Application &app, LoginOption &login, const AppWork &work) {
  if (!login.pin.given()) return work(ctx, app);
  Secret secret = login.pin.Take(PinPlace(app.name(), app.device().named()));
  LoginGuard guard(app, USER_TYPE, "--" + login.pin.name());
  VerifyPin(app, USER_TYPE, secret);
  if (login.stay) guard.Keep();
  return work(ctx, app);
}

std::string PinPlace(const std::string &app, const std::string &device) {
  return fmt::format("of \"{}\" on {}", app, device);
}

void ContainerTarget::AddTo(CLI::App *command, bool with_device, bool with_pair) {
  if (with_device) AddDeviceArgument(command, device);
  command->add_option("APP", app_arg_, "application name (or --app)");
  command->add_option("NAME", container_arg_, "container name (or --container)");
  command->add_option("--app", app_opt_, "application name (instead of APP)");
  command->add_option("--container", container_opt_, "container name (instead of NAME)");
  if (with_pair) {
    CLI::Option *s = command->add_flag("--sign", sign_, "the container's signature key pair (the default)");
    CLI::Option *e = command->add_flag("--enc,--encryption", enc_, "the container's encryption key pair");
    s->excludes(e);
  }
  login.AddTo(command);
}

bool ContainerTarget::named() const {
  return !app_arg_.empty() || !container_arg_.empty() || !app_opt_.empty() || !container_opt_.empty();
}

std::pair<std::string, std::string> ContainerTarget::Resolve() const {
  std::vector<std::string> positional;
  for (const std::string *p : {&app_arg_, &container_arg_}) {
    if (!p->empty()) positional.push_back(*p);
  }
  std::string app = app_opt_, container = container_opt_;
  size_t next = 0;
  for (std::string *slot : {&app, &container}) {
    if (slot->empty() && next < positional.size()) *slot = positional[next++];
  }
  if (next < positional.size()) {
    throw UsageError(fmt::format("\"{}\" is one name too many: give the application and container either as APP NAME "
                                 "or as --app and --container",
                                 positional[next]));
  }
  if (app.empty()) throw UsageError("no application: give APP or --app");
  return {app, container};
}

std::string ContainerTarget::app() const { return Resolve().first; }

std::string ContainerTarget::container() const {
  std::string name = Resolve().second;
  if (name.empty()) throw UsageError("no container: give NAME or --container");
  return name;
}

int WithTargetApplication(Context &ctx, ContainerTarget &t, const AppWork &work) {
  return WithApplication(ctx, AppTarget{t.device, t.app()},
                         [&](Context &c, const Application &app) { return WithLogin(c, app, t.login, work); });
}

int WithContainer(Context &ctx, ContainerTarget &t, const ContainerWork &work) {
  const std::string name = t.container();
  return WithTargetApplication(ctx, t, [&](Context &c, const Application &app) {
    Container container(app, name);
    return work(c, app, container);
  });
}

// On success returns whatever count the library wrote, or 0 if it wrote none. A refused PIN throws
// with the count in the message.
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
  // A null pub with an empty id asks for a plain digest; Sm3WithZ passes both.
  SKF_CHECK(lib, SKF_DigestInit, device.handle(), alg, pub,
            reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())), static_cast<ULONG>(id.size()),
            hash.out());
  // Feeds the message in pieces of at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928. An
  // empty message skips the loop and goes straight to the final call.
  for (size_t done = 0; done < message.size();) {
    size_t n = std::min<size_t>(64 * 1024, message.size() - done);
    SKF_CHECK(lib, SKF_DigestUpdate, hash.get(), const_cast<BYTE *>(message.data() + done), static_cast<ULONG>(n));
    done += n;
  }
  Bytes digest(64);
  ULONG len = static_cast<ULONG>(digest.size());
  SKF_CHECK(lib, SKF_DigestFinal, hash.get(), digest.data(), &len);
  // The smaller of the two lengths is used, so a reported length above 64 cannot extend the digest
  // with bytes that were never written.
  digest.resize(std::min<size_t>(len, digest.size()));
  return digest;
}

}  // namespace

// With a public key and a signer id, the SM3 session hashes the SM2 value Z ahead of the message,
// and that digest is what SM2 signs. The key is a copy because the SKF call takes a non-const
// pointer.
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

// Reads up to size bytes from offset in pieces: 2500 bytes are asked for as 1024, 1024 and 452.
// The result is shorter than size when the file ends earlier, so callers that need an exact length
// must check it.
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
    // Limits the count to what was requested, so a library that reports more cannot make this read
    // past the chunk.
    data.insert(data.end(), chunk.begin(), chunk.begin() + std::min(got, want));
    // A short piece is taken as the end of the file, which saves one more call that would return
    // nothing.
    if (got < want) break;
  }
  return data;
}

}  // namespace skftool
