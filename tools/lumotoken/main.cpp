// lumotoken - creates, lists, shows, plugs, unplugs and deletes the virtual
// tokens of the software token library.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "client/device_names.h"
#include "../usage.h"
#include "crypto.h"
#include "store.h"

namespace lt = lumo::token;
using nlohmann::json;

namespace {

// Runs one subcommand per call on the virtual tokens kept by lt::Store. main binds the options to
// variables, parses the command line, then calls the function of the chosen subcommand, which
// opens the token by name and does its work in a Read or Write callback of the store. List and
// Show first gather everything into JSON and derive the text form from it, so both forms show the
// same values. Errors travel as exceptions, this type among them, up to main, which prints the
// message and sets the exit status.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The tokens of the token home that are listed under a device number.
std::vector<std::string> TokensNumbered(unsigned number) {
  std::vector<std::string> names;
  for (const std::string& name : lt::Store::AllNames()) {
    if (skftools::DeviceNumberOfName(name) == number) names.push_back(name);
  }
  return names;
}

std::string Quoted(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "\"" : ", \"") + n + "\"";
  return text;
}

// A token as the user names it: its name, or its device number as
// skftool list shows it ("770"); a number that several tokens share is
// refused with their names.
std::string TokenNamed(const std::string& typed) {
  std::optional<unsigned> number = skftools::ParseDeviceNumber(typed);
  if (!number || lt::Store::Open(typed)) return typed;
  std::vector<std::string> names = TokensNumbered(*number);
  if (names.size() == 1) return names.front();
  if (names.empty()) throw Failure(fmt::format("no token is device {} in {}", typed, lt::TokenHome()));
  throw Failure(fmt::format("{} tokens are device {} ({}): name one", names.size(), typed, Quoted(names)));
}

// The name init gives a token: the name typed, or the token name that a
// device number stands for ("770" is "USBKEY  QRVL02").
std::string NameForNewToken(const std::string& typed) {
  std::optional<unsigned> number = skftools::ParseDeviceNumber(typed);
  if (!number) return typed;
  std::optional<std::string> name = skftools::DeviceNameOfNumber(*number);
  if (!name) {
    throw Failure(fmt::format("device {} stands for a token of any other name: give the name itself", typed));
  }
  return *name;
}

// Opens a token for the tool; a missing token is an error.
std::unique_ptr<lt::Store> OpenToken(const std::string& name) {
  // Open answers a missing token with a null pointer. Turning that into an exception here lets the
  // callers use the result without a check of their own.
  std::unique_ptr<lt::Store> store = lt::Store::Open(name);
  if (!store) throw Failure(fmt::format("no token named \"{}\" in {}", name, lt::TokenHome()));
  return store;
}

// The name in what goes into the message only, so that the user sees which option was malformed.
std::vector<uint8_t> HexOption(const std::string& text, const char* what) {
  std::vector<uint8_t> bytes;
  if (!lt::HexDecode(text, &bytes)) throw Failure(fmt::format("{} must be hexadecimal digits in pairs", what));
  return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes) { return lt::HexEncode(bytes.data(), bytes.size()); }

// Zero is an open right, not a missing one, hence the word instead of 0x00; a right of 16 prints
// as 0x10.
std::string Rights(uint32_t right) { return right == 0 ? "anyone" : fmt::format("0x{:02X}", right); }

// The numbers are the TK_FILE_KIND_* values of token_api.h. An unlisted kind still gets a name, so
// one odd file does not stop the listing.
const char* KindName(uint32_t kind) {
  switch (kind) {
    case 0x00: return "data";
    case 0x0A: return "RSA public key";
    case 0x0B: return "RSA private key";
    case 0x11: return "SM2 public key";
    case 0x12: return "SM2 private key";
    default: return "unknown";
  }
}

// Holds what cannot go straight into the settings: hex text to decode and a number to check for
// range. The parser writes into these members by reference, so the object must exist before
// parsing and last until Init has run.
struct InitOptions {
  lt::TokenSettings settings;
  std::string serial_hex;
  std::string auth_key_hex;
  // Kept at 32 bits so that an oversized value arrives whole: 0x17100 is refused by Init, where a
  // 16-bit member could not hold it.
  uint32_t cos_version = 0x0100;
};

void Init(InitOptions& o) {
  lt::TokenSettings& s = o.settings;
  s.name = NameForNewToken(s.name);
  if (o.cos_version > 0xFFFF) throw Failure("the COS version is a 16-bit value");
  s.cos_version = static_cast<uint16_t>(o.cos_version);
  if (!o.serial_hex.empty()) {
    s.serial = HexOption(o.serial_hex, "--serial");
    if (s.serial.empty() || s.serial.size() > 16) throw Failure("--serial takes 1 to 16 bytes");
  }
  bool factory_key = o.auth_key_hex.empty();
  if (factory_key) {
    std::memcpy(s.auth_key.data(), lt::kFactoryAuthKey, lt::kAuthKeyLen);
  } else {
    lt::SecretBytes key(HexOption(o.auth_key_hex, "--auth-key").data(), o.auth_key_hex.size() / 2);
    if (key.size() != lt::kAuthKeyLen) throw Failure("--auth-key takes exactly 16 bytes (32 hex digits)");
    std::memcpy(s.auth_key.data(), key.data(), key.size());
  }
  lt::Store::Create(s);
  OPENSSL_cleanse(s.auth_key.data(), s.auth_key.size());
  fmt::print("created token \"{}\" (plugged in, device {}) in {}\n", s.name, skftools::DeviceNumberOfName(s.name),
             lt::TokenHome());
  const unsigned number = skftools::DeviceNumberOfName(s.name);
  std::vector<std::string> sharing;
  for (const std::string& other : TokensNumbered(number)) {
    if (other != s.name) sharing.push_back(other);
  }
  if (!sharing.empty()) {
    std::cerr << fmt::format("lumotoken: warning: device {} is also the number of {}: skftool and SKF clients see "
                             "these tokens under one number (name them by label, or give this one a name of its "
                             "own such as \"USBKEY  QRVLnn\")\n",
                             number, Quoted(sharing));
  }
  if (factory_key) {
    fmt::print("device authentication key: the factory key, ASCII \"{}\"\n", lt::kFactoryAuthKey);
  } else {
    fmt::print("device authentication key: as given with --auth-key\n");
  }
}

struct Usage {
  uint32_t used = 0;
  uint32_t free = 0;
};

Usage UsageOf(lt::Store& store, const lt::TokenInfo& info) {
  uint32_t used = store.UsedBytes();
  // Guards the unsigned subtraction: with a capacity of 65536 and 70000 bytes used, free is 0
  // instead of wrapping round to 4294962832.
  return Usage{used, used < info.capacity ? info.capacity - used : 0};
}

void List(bool as_json) {
  json tokens = json::array();
  for (const std::string& name : lt::Store::AllNames()) {
    // A token that disappears after AllNames makes OpenToken throw, and since printing starts
    // after the loop, no partial list comes out.
    std::unique_ptr<lt::Store> store = OpenToken(name);
    // Read hands back what its callback returns; the 0 is a placeholder, as the result here goes
    // into tokens.
    store->Read([&] {
      lt::TokenInfo info = store->Info();
      Usage usage = UsageOf(*store, info);
      tokens.push_back({{"device", std::to_string(skftools::DeviceNumberOfName(info.name))},
                        {"name", info.name}, {"plugged", info.plugged}, {"label", info.label},
                        {"serial", Hex(info.serial)}, {"capacity", info.capacity}, {"used", usage.used},
                        {"free", usage.free}});
      return 0;
    });
  }
  // With no tokens this prints an empty array, so a script still gets valid JSON; the sentence for
  // people is left to the text form.
  if (as_json) {
    fmt::print("{}\n", tokens.dump(2));
    return;
  }
  if (tokens.empty()) fmt::print("no tokens in {}\n", lt::TokenHome());
  for (const json& t : tokens)
    fmt::print("{}  \"{}\"  {}  label \"{}\"  serial {}  used {}  free {}\n", t["device"].get<std::string>(),
               t["name"].get<std::string>(),
               t["plugged"].get<bool>() ? "plugged" : "unplugged", t["label"].get<std::string>(),
               t["serial"].get<std::string>(), t["used"].get<uint32_t>(), t["free"].get<uint32_t>());
}

// To be called inside a Read callback, as Show does, because it queries the store several times
// for one picture. The keys set here are the ones PrintDescription looks up.
json Describe(lt::Store& store) {
  lt::TokenInfo info = store.Info();
  Usage usage = UsageOf(store, info);
  json files = json::array();
  for (const lt::FileInfo& f : store.Files())
    files.push_back({{"id", f.file_id}, {"kind", f.kind}, {"size", f.size}, {"read_right", f.read_right},
                     {"write_right", f.write_right}, {"third_right", f.third_right}, {"app_id", f.app_id}});
  json apps = json::array();
  for (const lt::AppInfo& a : store.Apps()) {
    json pins = json::array();
    // A PIN with reference 3 and trials 0xA3 is shown as a user PIN with 3 of 10 tries left: the
    // reference is odd, the low four bits are 3 and the high four are 10.
    for (const lt::PinInfo& p : store.Pins(a.app_id))
      pins.push_back({{"ref", p.pin_ref}, {"kind", p.pin_ref % 2 ? "user" : "administrator"},
                      {"tries_left", p.trials & 0x0F}, {"max_tries", p.trials >> 4}, {"initial_value", !p.changed}});
    apps.push_back({{"id", a.app_id}, {"name", a.name}, {"file_right", a.file_right}, {"pins", pins}});
  }
  // Pairs that begin with a string become object members; the capability pair begins with a number
  // and so becomes an array, read back by index.
  return {{"name", info.name}, {"device", std::to_string(skftools::DeviceNumberOfName(info.name))},
          {"plugged", info.plugged}, {"label", info.label}, {"serial", Hex(info.serial)},
          {"product_serial", info.product_serial}, {"cos_version", info.cos_version}, {"capacity", info.capacity},
          {"used", usage.used}, {"free", usage.free}, {"capability", {info.capability_first, info.capability_second}},
          {"security_state", info.rights}, {"auth_failures", info.auth_failures},
          {"auth_failure_limit", lt::kAuthFailureLimit}, {"files", files}, {"applications", apps}};
}

// The JSON is const, so looking up an absent key is undefined behaviour rather than an insertion.
// Each key and type used here must match what Describe writes.
void PrintDescription(const json& t) {
  fmt::print("token \"{}\" ({}), device {}\n", t["name"].get<std::string>(),
             t["plugged"].get<bool>() ? "plugged" : "unplugged", t["device"].get<std::string>());
  fmt::print("  label           \"{}\"\n", t["label"].get<std::string>());
  fmt::print("  serial          {}\n", t["serial"].get<std::string>());
  std::string product = t["product_serial"].get<std::string>();
  fmt::print("  product serial  {}\n", product.empty() ? "(none)" : product);
  fmt::print("  COS version     0x{:04X}\n", t["cos_version"].get<uint32_t>());
  fmt::print("  space           {} bytes, {} used, {} free\n", t["capacity"].get<uint32_t>(),
             t["used"].get<uint32_t>(), t["free"].get<uint32_t>());
  fmt::print("  capability      {} {}\n", t["capability"][0].get<uint32_t>(), t["capability"][1].get<uint32_t>());
  fmt::print("  security state  0x{:02X}\n", t["security_state"].get<uint32_t>());
  fmt::print("  device authentication failures  {} of {} allowed in a row\n", t["auth_failures"].get<uint32_t>(),
             t["auth_failure_limit"].get<uint32_t>());
  fmt::print("  applications    {}\n", t["applications"].size());
  for (const json& a : t["applications"]) {
    fmt::print("    0x{:04X} \"{}\"  file-creation right {}\n", a["id"].get<uint32_t>(), a["name"].get<std::string>(),
               Rights(a["file_right"].get<uint32_t>()));
    for (const json& p : a["pins"])
      fmt::print("      {} PIN: {} of {} tries left, {}\n", p["kind"].get<std::string>(), p["tries_left"].get<uint32_t>(),
                 p["max_tries"].get<uint32_t>(), p["initial_value"].get<bool>() ? "initial value" : "changed");
  }
  fmt::print("  files           {}\n", t["files"].size());
  for (const json& f : t["files"])
    fmt::print("    0x{:04X}  {:<16} {:>6} bytes  read {}  write {}  delete {}\n", f["id"].get<uint32_t>(),
               KindName(f["kind"].get<uint32_t>()), f["size"].get<uint32_t>(), Rights(f["read_right"].get<uint32_t>()),
               Rights(f["write_right"].get<uint32_t>()), Rights(f["third_right"].get<uint32_t>()));
}

void Show(const std::string& typed, bool as_json) {
  std::unique_ptr<lt::Store> store = OpenToken(TokenNamed(typed));
  json description = store->Read([&] { return Describe(*store); });
  if (as_json) {
    fmt::print("{}\n", description.dump(2));
  } else {
    PrintDescription(description);
  }
}

void Plug(const std::string& typed, bool plugged) {
  const std::string name = TokenNamed(typed);
  std::unique_ptr<lt::Store> store = OpenToken(name);
  store->Write([&] {
    store->SetPlugged(plugged);
    return 0;
  });
  fmt::print("token \"{}\" {}\n", name, plugged ? "plugged in" : "unplugged");
}

void ResetAuthFailures(const std::string& typed) {
  const std::string name = TokenNamed(typed);
  std::unique_ptr<lt::Store> store = OpenToken(name);
  store->Write([&] {
    store->SetAuthFailures(0);
    return 0;
  });
  fmt::print("token \"{}\" accepts device authentication again\n", name);
}

void Delete(const std::string& typed) {
  const std::string name = TokenNamed(typed);
  // Unplugged first, so that processes still connected see it go.
  Plug(name, false);
  if (!lt::Store::Remove(name)) throw Failure(fmt::format("cannot remove token \"{}\"", name));
  fmt::print("token \"{}\" deleted\n", name);
}

CLI::App* NamedCommand(CLI::App& app, const char* command, const char* help, std::string& name) {
  CLI::App* sub = app.add_subcommand(command, help);
  sub->add_option("NAME", name,
                  "the token's device name, one shell argument (\"USBKEY  QRVL01\", \"E:\"), or its device number "
                  "as skftool list shows it (769)")
      ->required();
  return sub;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"lumotoken: manage the virtual tokens of the software token"};
  app.name("lumotoken");
  app.set_version_flag("--version", "lumotoken " LUMOTOKEN_VERSION);
  skftools::AddHelpAll(app);
  app.require_subcommand(1);
  app.footer(
#ifdef _WIN32
      "Tokens live in the token home: %LUMO_TOKEN_HOME%, else %LOCALAPPDATA%\\lumotoken (created\n"
      "with an access list that grants you alone full control, nothing inherited from its parent).\n"
#else
      "Tokens live in the token home: $LUMO_TOKEN_HOME, else $XDG_DATA_HOME/lumotoken, else\n"
      "~/.local/share/lumotoken (created 0700; a home that others may write is refused).\n"
#endif
      "A token's device number (what SKF_EnumDev lists) follows from its name: \"USBKEY  QRVLnn\" is\n"
      "768 + nn, \"A:\" to \"Z:\" are 256 to 281, any other name 513.\n"
      "Exit status: 0 success, 1 failure, 2 usage error.");
  std::string name;
  bool as_json = false;

  InitOptions init;
  CLI::App* init_cmd = NamedCommand(app, "init", "create a token and plug it in", init.settings.name);
  init_cmd->add_option("--label", init.settings.label, "label, at most 32 characters");
  init_cmd->add_option("--serial", init.serial_hex, "serial number in hex, 1 to 16 bytes (default: 16 random bytes)");
  init_cmd->add_option("--product-serial", init.settings.product_serial, "product serial, exactly 24 characters");
  init_cmd->add_option("--auth-key", init.auth_key_hex,
                       "device authentication key in hex, 16 bytes (default: ASCII \"1234567812345678\")");
  init_cmd->add_option("--capacity", init.settings.capacity, "capacity in bytes")->capture_default_str();
  init_cmd->add_option("--cos-version", init.cos_version, "16-bit COS version, e.g. 0x7100")->capture_default_str();
  init_cmd->add_option("--capability-first", init.settings.capability_first, "first value of the capability query");
  init_cmd->add_option("--capability-second", init.settings.capability_second,
                       "second value of the capability query");

  CLI::App* list_cmd = app.add_subcommand("list", "list every token with its state and space");
  list_cmd->add_flag("--json", as_json, "print JSON");
  CLI::App* show_cmd = NamedCommand(app, "show", "show a token, its applications and its files", name);
  show_cmd->add_flag("--json", as_json, "print JSON");
  CLI::App* plug_cmd = NamedCommand(app, "plug", "plug a token in", name);
  CLI::App* unplug_cmd = NamedCommand(app, "unplug", "unplug a token", name);
  CLI::App* delete_cmd = NamedCommand(app, "delete", "delete a token and everything on it", name);
  CLI::App* reset_cmd =
      NamedCommand(app, "reset-auth", "clear the count of failed device authentications", name);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return skftools::UsageExit(app, e, "lumotoken");
  }
  try {
    if (init_cmd->parsed()) Init(init);
    if (list_cmd->parsed()) List(as_json);
    if (show_cmd->parsed()) Show(name, as_json);
    if (plug_cmd->parsed()) Plug(name, true);
    if (unplug_cmd->parsed()) Plug(name, false);
    if (delete_cmd->parsed()) Delete(name);
    if (reset_cmd->parsed()) ResetAuthFailures(name);
  } catch (const std::exception& e) {
    std::cerr << "lumotoken: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
