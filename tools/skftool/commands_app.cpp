// Application and PIN commands.
#include <fmt/format.h>

#include <memory>

#include "commands.h"

namespace skftool {
namespace {

using nlohmann::json;

// The device and application every application-scoped command names.
struct AppTarget {
  std::string device;
  std::string app;

  void AddTo(CLI::App *command) {
    command->add_option("DEV", device, "device number as listed")->required();
    command->add_option("APP", app, "application name")->required();
  }
};

// Device authentication before a change of the device's applications.
struct DevAuthOptions {
  std::string key;
  bool skip = false;

  void AddTo(CLI::App *command) {
    command->add_option("--devauth-key", key, "device authentication key, 32 hex digits (default: the factory key)");
    command->add_flag("--no-devauth", skip, "do not authenticate to the device first");
  }
  void Authenticate(const Device &device) {
    if (!skip) AuthenticateDevice(device, DevAuthKey(key));
  }
};

const char *PinTypeName(ULONG type) { return type == ADMIN_TYPE ? "admin" : "user"; }

// ---- app --------------------------------------------------------------

struct CreateAppOptions {
  std::string device, name;
  DWORD admin_retries = 10, user_retries = 10;
  std::string create_rights = "user";
  DevAuthOptions devauth;
};

int CreateApp(Context &ctx, CreateAppOptions &o, PinOption &admin_pin, PinOption &user_pin) {
  Secret admin = admin_pin.Take();
  Secret user = user_pin.Take();
  Device device(ctx.lib, o.device);
  o.devauth.Authenticate(device);
  HAPPLICATION handle = nullptr;
  SKF_CHECK(ctx.lib, SKF_CreateApplication, device.handle(), const_cast<char *>(o.name.c_str()), admin.c_str(),
            o.admin_retries, user.c_str(), o.user_retries, ParseRights(o.create_rights), &handle);
  Application app(device, handle);
  Status(fmt::format("application \"{}\" created on {}", o.name, o.device));
  return 0;
}

int ListApps(Context &ctx, const std::string &number) {
  Device device(ctx.lib, number);
  std::vector<std::string> names = ListApplications(device);
  Report(ctx, names, [&] {
    if (names.empty()) Status("no applications");
    for (const std::string &n : names) fmt::print("{}\n", n);
  });
  return 0;
}

// ---- pin --------------------------------------------------------------

struct PinTarget {
  AppTarget target;
  bool admin = false;

  ULONG type() const { return admin ? ADMIN_TYPE : USER_TYPE; }
  void AddTo(CLI::App *command) {
    target.AddTo(command);
    command->add_flag("--admin", admin, "the administrator PIN (default: the user PIN)");
  }
};

int PinInfo(Context &ctx, const PinTarget &t) {
  Device device(ctx.lib, t.target.device);
  Application app(device, t.target.app);
  ULONG max = 0, left = 0;
  BOOL is_default = FALSE;
  SKF_CHECK(ctx.lib, SKF_GetPINInfo, app.handle(), t.type(), &max, &left, &is_default);
  json out = {{"pin", PinTypeName(t.type())}, {"max_retries", max}, {"retries_left", left},
              {"default_pin", is_default != 0}};
  Report(ctx, out, [&] {
    fmt::print("{} PIN: {} of {} tries left{}\n", PinTypeName(t.type()), left, max,
               is_default ? ", still the default PIN" : "");
  });
  return 0;
}

int PinState(Context &ctx, const AppTarget &t) {
  Device device(ctx.lib, t.device);
  Application app(device, t.app);
  ULONG state = 0xFF;
  ULONG rv = SKF_CALL(ctx.lib, SKF_GetSecureState, app.handle(), &state);
  if (rv == SAR_USER_NOT_LOGGED_IN) state = 0xFF;  // nobody logged in is an answer, not a failure
  else CheckSar("SKF_GetSecureState", rv);
  std::string who = state == USER_TYPE ? "user" : state == ADMIN_TYPE ? "admin" : "none";
  Report(ctx, {{"logged_in", who}, {"state", state}}, [&] { fmt::print("logged in: {}\n", who); });
  return 0;
}

}  // namespace

void AddApplicationCommands(CLI::App &root, Dispatch &dispatch) {
  CLI::App *app = root.add_subcommand("app", "Create, list and delete applications");
  app->require_subcommand(1);

  auto create = std::make_shared<CreateAppOptions>();
  CLI::App *c = dispatch.Add(app, "create", "Create an application (authenticates to the device first)", nullptr);
  c->add_option("DEV", create->device, "device number as listed")->required();
  c->add_option("NAME", create->name, "application name")->required();
  auto admin_pin = std::make_shared<PinOption>(c, "admin-pin", "administrator PIN");
  auto user_pin = std::make_shared<PinOption>(c, "user-pin", "user PIN");
  c->add_option("--admin-retries", create->admin_retries, "tries of the administrator PIN (1..15)")->capture_default_str()
      ->check(CLI::Range(1, 15));
  c->add_option("--user-retries", create->user_retries, "tries of the user PIN (1..15)")->capture_default_str()
      ->check(CLI::Range(1, 15));
  c->add_option("--create-rights", create->create_rights, "who may create files: admin, user, anyone, never")->capture_default_str()
      ->check(CLI::IsMember({"admin", "user", "anyone", "never"}));
  create->devauth.AddTo(c);
  dispatch.Set(c, [=](Context &ctx) { return CreateApp(ctx, *create, *admin_pin, *user_pin); });

  auto number = std::make_shared<std::string>();
  CLI::App *l = dispatch.Add(app, "list", "List the applications of a device",
                             [=](Context &ctx) { return ListApps(ctx, *number); });
  l->add_option("DEV", *number, "device number as listed")->required();

  auto name = std::make_shared<std::string>();
  auto del_auth = std::make_shared<DevAuthOptions>();
  CLI::App *d = dispatch.Add(app, "delete", "Delete an application with everything in it", [=](Context &ctx) {
    Device device(ctx.lib, *number);
    del_auth->Authenticate(device);
    SKF_CHECK(ctx.lib, SKF_DeleteApplication, device.handle(), const_cast<char *>(name->c_str()));
    Status(fmt::format("application \"{}\" deleted from {}", *name, *number));
    return 0;
  });
  d->add_option("DEV", *number, "device number as listed")->required();
  d->add_option("NAME", *name, "application name")->required();
  del_auth->AddTo(d);

  CLI::App *pin = root.add_subcommand("pin", "Verify, inspect, change and unblock PINs; log out");
  pin->require_subcommand(1);

  auto pt = std::make_shared<PinTarget>();
  CLI::App *v = dispatch.Add(pin, "verify", "Log in with a PIN", nullptr);
  pt->AddTo(v);
  auto verify_pin = std::make_shared<PinOption>(v, "pin", "PIN");
  dispatch.Set(v, [=](Context &ctx) {
    Secret secret = verify_pin->Take();
    Device device(ctx.lib, pt->target.device);
    Application app(device, pt->target.app);
    ULONG left = VerifyPin(app, pt->type(), secret);
    Status(fmt::format("{} PIN verified ({} tries left)", PinTypeName(pt->type()), left));
    return 0;
  });

  CLI::App *i = dispatch.Add(pin, "info", "Show a PIN's tries and whether it is the default",
                             [=](Context &ctx) { return PinInfo(ctx, *pt); });
  pt->AddTo(i);

  CLI::App *ch = dispatch.Add(pin, "change", "Change a PIN", nullptr);
  pt->AddTo(ch);
  auto old_pin = std::make_shared<PinOption>(ch, "old-pin", "current PIN");
  auto new_pin = std::make_shared<PinOption>(ch, "new-pin", "new PIN");
  dispatch.Set(ch, [=](Context &ctx) {
    Secret old_secret = old_pin->Take();
    Secret new_secret = new_pin->Take();
    Device device(ctx.lib, pt->target.device);
    Application app(device, pt->target.app);
    ULONG left = 0;
    ULONG rv = SKF_CALL(ctx.lib, SKF_ChangePIN, app.handle(), pt->type(), old_secret.c_str(), new_secret.c_str(),
                        &left);
    CheckPinSar("SKF_ChangePIN", rv, left);
    Status(fmt::format("{} PIN changed", PinTypeName(pt->type())));
    return 0;
  });

  auto at = std::make_shared<AppTarget>();
  CLI::App *u = dispatch.Add(pin, "unblock", "Reset the user PIN with the administrator PIN", nullptr);
  at->AddTo(u);
  auto unblock_admin = std::make_shared<PinOption>(u, "admin-pin", "administrator PIN");
  auto unblock_new = std::make_shared<PinOption>(u, "new-pin", "new user PIN");
  dispatch.Set(u, [=](Context &ctx) {
    Secret admin = unblock_admin->Take();
    Secret fresh = unblock_new->Take();
    Device device(ctx.lib, at->device);
    Application app(device, at->app);
    ULONG left = 0;
    ULONG rv = SKF_CALL(ctx.lib, SKF_UnblockPIN, app.handle(), admin.c_str(), fresh.c_str(), &left);
    CheckPinSar("SKF_UnblockPIN", rv, left);
    Status(fmt::format("user PIN reset ({} tries)", left));
    return 0;
  });

  CLI::App *lo = dispatch.Add(pin, "logout", "Clear the security state of an application", [=](Context &ctx) {
    Device device(ctx.lib, at->device);
    Application app(device, at->app);
    SKF_CHECK(ctx.lib, SKF_ClearSecureState, app.handle());
    Status("logged out");
    return 0;
  });
  at->AddTo(lo);

  CLI::App *st = dispatch.Add(pin, "state", "Show who is logged in to an application",
                              [=](Context &ctx) { return PinState(ctx, *at); });
  at->AddTo(st);
}

}  // namespace skftool
