// Application and PIN commands.
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "commands.h"

namespace skftool {
namespace {

using nlohmann::json;

// Device authentication before a change of the device's applications.
struct DevAuthOptions {
  // The option is built without a command, so that DevAuthOptions can exist before one does; AddTo
  // binds it later.
  PinOption key{"devauth-key", "device authentication key (32 hex digits; default: the factory key)"};
  bool skip = false;

  // Parsing writes the flag into this object, so it must outlive the call. The commands below keep
  // it in a shared_ptr that their handlers also hold.
  void AddTo(CLI::App *command) {
    key.AddTo(command);
    command->add_flag("--no-devauth", skip, "do not authenticate to the device first");
  }
  // DevAuthKey is called inside the condition, so with --no-devauth no key is read at all. The
  // caller must have the device open, and calls this before the SKF function that changes the
  // applications.
  void Authenticate(const Device &device) {
    if (!skip) AuthenticateDevice(device, DevAuthKey(key));
  }
};

// A type other than ADMIN_TYPE is named "user", so pass one of the two PIN types and nothing else.
const char *PinTypeName(ULONG type) { return type == ADMIN_TYPE ? "admin" : "user"; }

// ---- app --------------------------------------------------------------

struct CreateAppOptions {
  // Filled in by the parser through the options that AddApplicationCommands binds to these fields;
  // CreateApp reads them once parsing is over.
  std::string device, name;
  // These starting values are also the defaults shown in the help, through capture_default_str.
  // The options limit both counts to 1..15 before CreateApp sees them.
  DWORD admin_retries = 10, user_retries = 10;
  std::string create_rights = "user";
  DevAuthOptions devauth;
};

// Asks for the administrator PIN, then the user PIN, and opens the device after that, so a failed
// PIN entry leaves the device untouched. Device authentication, unless skipped, comes before the
// creation and on the same open device.
int CreateApp(Context &ctx, CreateAppOptions &o, PinOption &admin_pin, PinOption &user_pin) {
  const std::string where = PinPlace(o.name, o.device);
  Secret admin = admin_pin.TakeNew(where);
  Secret user = user_pin.TakeNew(where);
  Device device(ctx, o.device);
  o.devauth.Authenticate(device);
  HAPPLICATION handle = nullptr;
  SKF_CHECK(ctx.lib, SKF_CreateApplication, device.handle(), const_cast<char *>(o.name.c_str()), admin.c_str(),
            o.admin_retries, user.c_str(), o.user_retries, ParseRights(o.create_rights), &handle);
  // Nothing below uses app: it holds the new handle until the function ends. Being declared after
  // device, it is destroyed first, while the device is still open.
  Application app(device, handle);
  Status(fmt::format("application \"{}\" created on {}", o.name, o.device));
  return 0;
}

// Report gets the same names twice, as a JSON value and as text with one name to a line. An empty
// list is a success: the text form says so through Status, and the exit code stays 0.
int ListApps(Context &ctx, const std::string &number) {
  Device device(ctx, number);
  std::vector<std::string> names = ListApplications(device);
  Report(ctx, names, [&] {
    if (names.empty()) Status("no applications");
    for (const std::string &n : names) fmt::print("{}\n", n);
  });
  return 0;
}

// ---- pin --------------------------------------------------------------

struct PinTarget {
  // An application plus the choice of one of its two PINs. Commands that have no such choice bind
  // target alone and leave admin false.
  AppTarget target;
  bool admin = false;

  // Call this from a handler, not while the commands are being set up: before parsing, admin is
  // false and the answer would be USER_TYPE even with --admin on the command line.
  ULONG type() const { return admin ? ADMIN_TYPE : USER_TYPE; }
  void AddTo(CLI::App *command) {
    target.AddTo(command);
    command->add_flag("--admin", admin, "the administrator PIN (default: the user PIN)");
  }
};

// Asks for the counters of one PIN without taking the PIN itself. With max 10 and left 3 the text
// reads "3 of 10 tries left"; with left 0 the PIN counts as locked, in the text and in the JSON
// alike. The advice to unblock is added for the user PIN alone, because the unblock command resets
// that PIN and no other.
int PinInfo(Context &ctx, const Application &app, ULONG type) {
  ULONG max = 0, left = 0;
  BOOL is_default = FALSE;
  SKF_CHECK(ctx.lib, SKF_GetPINInfo, app.handle(), type, &max, &left, &is_default);
  json out = {
      {"pin", PinTypeName(type)}, {"max_retries", max},         {"retries_left", left},
      {"locked", left == 0},      {"default_pin", is_default != 0}};
  Report(ctx, out, [&] {
    fmt::print("{} PIN: {}{}\n", PinTypeName(type),
               left == 0 ? fmt::format("locked (0 of {} tries left){}", max,
                                       type == USER_TYPE ? ": skftool pin unblock sets a new one with the "
                                                           "administrator PIN"
                                                         : "")
                         : fmt::format("{} of {} tries left", left, max),
               is_default ? ", still the default PIN" : "");
  });
  return 0;
}

// Uses SKF_CALL, which hands back the return code, so that one particular code can be accepted
// before CheckSar turns the others into errors. The state is set to 0xFF again in that case,
// whatever the call left in it. A state that is neither USER_TYPE nor ADMIN_TYPE prints as "none",
// while the JSON still carries the raw number.
int PinState(Context &ctx, const Application &app) {
  ULONG state = 0xFF;
  ULONG rv = SKF_CALL(ctx.lib, SKF_GetSecureState, app.handle(), &state);
  if (rv == SAR_USER_NOT_LOGGED_IN)
    state = 0xFF;  // nobody logged in is an answer, not a failure
  else
    CheckSar("SKF_GetSecureState", rv);
  std::string who = state == USER_TYPE ? "user" : state == ADMIN_TYPE ? "admin" : "none";
  Report(ctx, {{"logged_in", who}, {"state", state}}, [&] { fmt::print("logged in: {}\n", who); });
  return 0;
}

// A PIN function that takes two PINs and reports the tries left.
using TwoPinCall = std::function<ULONG(const Application &, ULONG pin_type, Secret &, Secret &, ULONG *tries_left)>;

// Adds a command that reads two PINs, in this order (the second a new one,
// asked twice at a prompt), and calls a PIN function; with_pin_type adds
// --admin to choose the PIN. The login the call makes with the first PIN
// (verified_type, or the chosen PIN when none) ends with the command.
CLI::App *AddTwoPinCommand(Dispatch &dispatch, CLI::App *parent, const std::string &name, const std::string &help,
                           bool with_pin_type, std::optional<ULONG> verified_type, std::pair<const char *, const char *> first,
                           std::pair<const char *, const char *> second, const char *function, TwoPinCall call) {
  // The handler set below runs after this function has returned. It therefore captures by value:
  // the shared_ptr copies keep the target and both PIN options alive, and the parser and the
  // handler see the same objects. The function name is copied as a bare pointer, so callers pass a
  // string literal.
  auto target = std::make_shared<PinTarget>();
  CLI::App *command = dispatch.Add(parent, name, help);
  // Without --admin on offer, target->type() stays USER_TYPE. Such a command names the PIN it
  // really logs in with through verified_type.
  if (with_pin_type)
    target->AddTo(command);
  else
    target->target.AddTo(command);
  auto pin1 = std::make_shared<PinOption>(command, first.first, first.second);
  auto pin2 = std::make_shared<PinOption>(command, second.first, second.second);
  dispatch.Set(command, [=](Context &ctx) {
    const std::string where = PinPlace(target->target.app, target->target.device);
    // Which PIN is meant is known after parsing, so the wording fixed when the options were made
    // is replaced here. A command without --admin keeps the texts its caller gave.
    if (with_pin_type) {
      pin1->set_what(fmt::format("current {} PIN", LoginName(target->type())));
      pin2->set_what(fmt::format("new {} PIN", LoginName(target->type())));
    }
    // Both PINs are in hand before the application is opened, so an aborted or mismatched entry
    // costs no try on the token.
    Secret s1 = pin1->Take(where);
    Secret s2 = pin2->TakeNew(where);
    return WithApplication(ctx, target->target, [&](Context &, const Application &app) {
      // Starts at 0 and is filled in by the PIN function; CheckPinSar gets it with the return code
      // so that an error can tell the tries left.
      ULONG left = 0;
      // The PIN call logs in with the first PIN: that login ends with the command.
      LoginGuard guard(app, verified_type.value_or(target->type()), "pin " + name);
      ULONG rv = call(app, target->type(), s1, s2, &left);
      CheckPinSar(function, rv, left);
      Status(fmt::format("pin {}: done", name));
      return 0;
    });
  });
  return command;
}

}  // namespace

void AddApplicationCommands(CLI::App &root, Dispatch &dispatch) {
  CLI::App *app = root.add_subcommand("app", "Create, list and delete applications");
  // One subcommand per run: this is what lets list and delete share the variable for the device
  // number below.
  app->require_subcommand(1);

  auto create = std::make_shared<CreateAppOptions>();
  // No handler yet: it needs the two PIN options, and those need the command this call returns.
  // dispatch.Set supplies it once they exist.
  CLI::App *c = dispatch.Add(app, "create", "Create an application (authenticates to the device first)", nullptr);
  AddDeviceArgument(c, create->device);
  c->add_option("NAME", create->name, "application name")->required();
  auto admin_pin = std::make_shared<PinOption>(c, "admin-pin", "administrator PIN");
  auto user_pin = std::make_shared<PinOption>(c, "user-pin", "user PIN");
  c->add_option("--admin-retries", create->admin_retries, "tries of the administrator PIN (1..15)")
      ->capture_default_str()
      ->check(CLI::Range(1, 15));
  c->add_option("--user-retries", create->user_retries, "tries of the user PIN (1..15)")
      ->capture_default_str()
      ->check(CLI::Range(1, 15));
  // The four names accepted here are those ParseRights is handed later, so a new one has to be
  // added in both places.
  c->add_option("--create-rights", create->create_rights, "who may create files: admin, user, anyone, never")
      ->capture_default_str()
      ->check(CLI::IsMember({"admin", "user", "anyone", "never"}));
  create->devauth.AddTo(c);
  // Copies the shared_ptrs, not the values, so CreateApp sees what the parser stored after this
  // line ran.
  dispatch.Set(c, [=](Context &ctx) { return CreateApp(ctx, *create, *admin_pin, *user_pin); });

  // Written by whichever of list and delete is parsed. The handlers read it when they run, which
  // is why the argument may be bound after the handler is given.
  auto number = std::make_shared<std::string>();
  CLI::App *l = dispatch.Add(app, "list", "List the applications of a device",
                             [=](Context &ctx) { return ListApps(ctx, *number); });
  AddDeviceArgument(l, *number);

  auto name = std::make_shared<std::string>();
  auto del_auth = std::make_shared<DevAuthOptions>();
  // Asks for no PIN: what precedes the deletion is device authentication, unless --no-devauth is
  // given. The application is addressed by name on the device and is not opened first.
  CLI::App *d = dispatch.Add(app, "delete", "Delete an application with everything in it", [=](Context &ctx) {
    Device device(ctx, *number);
    del_auth->Authenticate(device);
    SKF_CHECK(ctx.lib, SKF_DeleteApplication, device.handle(), const_cast<char *>(name->c_str()));
    Status(fmt::format("application \"{}\" deleted from {}", *name, *number));
    return 0;
  });
  AddDeviceArgument(d, *number);
  d->add_option("NAME", *name, "application name")->required();
  del_auth->AddTo(d);

  CLI::App *pin = root.add_subcommand("pin", "Verify, inspect, change and unblock PINs; log out");
  pin->require_subcommand(1);

  // Shared by verify and info; pin takes exactly one subcommand, so one of them fills it in a run.
  auto pt = std::make_shared<PinTarget>();
  CLI::App *v = dispatch.Add(pin, "verify", "Log in with a PIN");
  pt->AddTo(v);
  auto verify_pin = std::make_shared<PinOption>(v, "pin", "PIN");
  dispatch.Set(v, [=](Context &ctx) {
    // The option was created as plain "PIN". Now that --admin has been parsed, the prompt can say
    // which one is wanted.
    verify_pin->set_what(fmt::format("{} PIN", LoginName(pt->type())));
    Secret secret = verify_pin->Take(PinPlace(pt->target.app, pt->target.device));
    return WithApplication(ctx, pt->target, [&](Context &, const Application &app) {
      // There is no LoginGuard here, unlike in change and unblock: the login is the purpose of the
      // command and has to outlast it. Adding one would undo what the message below promises.
      ULONG left = VerifyPin(app, pt->type(), secret);
      Status(fmt::format("{} PIN verified ({} tries left); the login lasts until skftool pin logout "
                         "(or the device is unplugged)",
                         PinTypeName(pt->type()), left));
      return 0;
    });
  });

  // Reads the same target as verify but takes no PIN, so asking for the counters uses up no try.
  CLI::App *i = dispatch.Add(pin, "info", "Show a PIN's tries and whether it is the default", [=](Context &ctx) {
    return WithApplication(ctx, pt->target,
                           [&](Context &c, const Application &app) { return PinInfo(c, app, pt->type()); });
  });
  pt->AddTo(i);

  // With nullopt the guard follows --admin: the PIN being changed is also the one the call logs in
  // with.
  AddTwoPinCommand(dispatch, pin, "change", "Change a PIN (--admin for the administrator PIN)", true, std::nullopt,
                   {"old-pin", "current PIN"}, {"new-pin", "new PIN"}, "SKF_ChangePIN",
                   [](const Application &app, ULONG type, Secret &old_pin, Secret &new_pin, ULONG *left) {
                     return SKF_CALL(app.lib(), SKF_ChangePIN, app.handle(), type, old_pin.c_str(), new_pin.c_str(),
                                     left);
                   });
  // Offers no --admin and ignores the pin type it is passed, since SKF_UnblockPIN takes none.
  // ADMIN_TYPE is given for the guard, because the first PIN is the administrator's.
  AddTwoPinCommand(dispatch, pin, "unblock",
                   "Reset the user PIN with the administrator PIN (the administrator login this makes ends with the "
                   "command)",
                   false, ADMIN_TYPE, {"admin-pin", "administrator PIN"}, {"new-pin", "new user PIN"}, "SKF_UnblockPIN",
                   [](const Application &app, ULONG, Secret &admin, Secret &fresh, ULONG *left) {
                     return SKF_CALL(app.lib(), SKF_UnblockPIN, app.handle(), admin.c_str(), fresh.c_str(), left);
                   });

  // Used by logout and state, neither of which has a PIN to choose, hence AppTarget rather than
  // PinTarget.
  auto at = std::make_shared<AppTarget>();
  CLI::App *lo = dispatch.Add(pin, "logout", "Log out: clear the security state of the device", [=](Context &ctx) {
    return WithApplication(ctx, *at, [](Context &c, const Application &app) {
      // The call takes the application and no PIN type, so it cannot end just one of the two
      // logins.
      SKF_CHECK(c.lib, SKF_ClearSecureState, app.handle());
      Status("logged out");
      return 0;
    });
  });
  at->AddTo(lo);

  // PinState already has the signature WithApplication calls, so it is passed as it is.
  CLI::App *st = dispatch.Add(pin, "state", "Show who is logged in to an application",
                              [=](Context &ctx) { return WithApplication(ctx, *at, PinState); });
  at->AddTo(st);
}

}  // namespace skftool
