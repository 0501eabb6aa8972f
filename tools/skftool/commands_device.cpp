// Device commands: list, info, label, transmit, random, devauth,
// change-devauth-key and wait.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "client/device_names.h"
#include "commands.h"

namespace skftool {
namespace {

using nlohmann::json;

std::string VersionText(const VERSION &v) { return fmt::format("{}.{}", v.major, v.minor); }

// Any value besides the two named states, DEV_UNKNOW_STATE among them, becomes "unknown", so a new
// state from a library does not fail the listing.
std::string StateName(ULONG state) {
  switch (state) {
    case DEV_PRESENT_STATE:
      return "present";
    case DEV_ABSENT_STATE:
      return "absent";
    default:
      return "unknown";
  }
}

// Throws if the call fails, so callers get a filled structure or none.
DEVINFO ReadDevInfo(const Device &device) {
  DEVINFO info{};
  SKF_CHECK(device.lib(), SKF_GetDevInfo, device.handle(), &info);
  return info;
}

// Gives the raw mask beside the decoded names, so bits without a name remain visible. The mask is
// a string of 8 hex digits: 0x401 becomes "0x00000401".
json CapabilityJson(ULONG mask, const std::vector<std::string> &names) {
  return {{"mask", fmt::format("0x{:08X}", mask)}, {"algorithms", names}};
}

// The text form of the same pair. An empty list reads "none (0x00000000)", or shows the mask if
// bits were set that no name stands for.
std::string CapabilityText(ULONG mask, const std::vector<std::string> &names) {
  return fmt::format("{} (0x{:08X})", names.empty() ? "none" : fmt::format("{}", fmt::join(names, " ")), mask);
}

// ---- list -------------------------------------------------------------

struct ListedDevice {
  // The fields are filled by position in DescribeDevice, so their order matters there.
  std::string number, name, state, label, serial, manufacturer;
};

// Turns one enumerated entry into a row of text. A listed string that does not parse as a device
// number, or has no known name, leaves name empty. A failing state query throws and ends the whole
// listing, whereas unreadable information just leaves the label, serial number and manufacturer
// empty.
ListedDevice DescribeDevice(const SkfLibrary &lib, const skfclient::DeviceEntry &entry) {
  std::optional<unsigned> n = skftools::ParseDeviceNumber(entry.listed);
  std::optional<std::string> name = n ? skftools::DeviceNameOfNumber(*n) : std::nullopt;
  ListedDevice d{entry.listed, name.value_or(""), "unknown", "", "", ""};
  // Preset so that a library which reports success without setting a state still gives "unknown".
  ULONG state = DEV_UNKNOW_STATE;
  SKF_CHECK(lib, SKF_GetDevState, const_cast<char *>(entry.listed.c_str()), &state);
  d.state = StateName(state);
  if (entry.info_read) {
    d.label = FieldText(entry.info.Label);
    d.serial = FieldText(entry.info.SerialNumber);
    d.manufacturer = FieldText(entry.info.Manufacturer);
  } else {
    Status(fmt::format("device {}: its information cannot be read", entry.listed));  // listed without details
  }
  return d;
}

// Collects the rows of all devices before printing anything, so an error halfway leaves no partial
// table. The JSON is an array, empty when there is no device.
int ListCommand(Context &ctx) {
  SKF_REQUIRE(ctx.lib, SKF_EnumDev);
  skfclient::Result<std::vector<skfclient::DeviceEntry>> listed = skfclient::DescribeDevices(ctx.lib.client());
  CheckSar("SKF_EnumDev", listed.sar);
  std::vector<ListedDevice> devices;
  for (const skfclient::DeviceEntry &entry : listed.value) devices.push_back(DescribeDevice(ctx.lib, entry));
  json out = json::array();
  for (const ListedDevice &d : devices) {
    out.push_back({{"number", d.number},
                   {"name", d.name},
                   {"state", d.state},
                   {"label", d.label},
                   {"serial", d.serial},
                   {"manufacturer", d.manufacturer}});
  }
  Report(ctx, out, [&] {
    if (devices.empty()) {
      Status("no devices");
      return;
    }
    constexpr const char *kLine = "{:<3} {:<16} {:<8} {:<32} {:<32} {}\n";
    fmt::print(kLine, "DEV", "NAME", "STATE", "LABEL", "SERIAL", "MANUFACTURER");
    for (const ListedDevice &d : devices) {
      // A dash keeps the column visible in the table; the JSON keeps the empty string.
      fmt::print(kLine, d.number, d.name.empty() ? "-" : d.name, d.state, d.label, d.serial, d.manufacturer);
    }
  });
  return 0;
}

// ---- info -------------------------------------------------------------

int InfoCommand(Context &ctx, const std::string &number) {
  Device device(ctx, number);
  DEVINFO info = ReadDevInfo(device);
  auto sym = SymmetricAlgorithms(info.AlgSymCap);
  auto asym = AsymmetricAlgorithms(info.AlgAsymCap);
  auto hash = HashAlgorithms(info.AlgHashCap);
  json out = {
      {"version", VersionText(info.Version)},
      {"manufacturer", FieldText(info.Manufacturer)},
      {"issuer", FieldText(info.Issuer)},
      {"label", FieldText(info.Label)},
      {"serial", FieldText(info.SerialNumber)},
      {"hardware_version", VersionText(info.HWVersion)},
      {"firmware_version", VersionText(info.FirmwareVersion)},
      {"symmetric", CapabilityJson(info.AlgSymCap, sym)},
      {"asymmetric", CapabilityJson(info.AlgAsymCap, asym)},
      {"hash", CapabilityJson(info.AlgHashCap, hash)},
      {"device_auth_algorithm", AlgorithmName(info.DevAuthAlgId)},
      {"total_space", Unpacked(info.TotalSpace)},
      {"free_space", Unpacked(info.FreeSpace)},
      {"max_ecc_buffer_size", Unpacked(info.MaxECCBufferSize)},
      {"max_buffer_size", Unpacked(info.MaxBufferSize)},
  };
  Report(ctx, out, [&] {
    fmt::print("Version:             {}\n", VersionText(info.Version));
    fmt::print("Manufacturer:        {}\n", FieldText(info.Manufacturer));
    fmt::print("Issuer:              {}\n", FieldText(info.Issuer));
    fmt::print("Label:               {}\n", FieldText(info.Label));
    fmt::print("Serial number:       {}\n", FieldText(info.SerialNumber));
    fmt::print("Hardware version:    {}\n", VersionText(info.HWVersion));
    fmt::print("Firmware version:    {}\n", VersionText(info.FirmwareVersion));
    fmt::print("Symmetric:           {}\n", CapabilityText(info.AlgSymCap, sym));
    fmt::print("Asymmetric:          {}\n", CapabilityText(info.AlgAsymCap, asym));
    fmt::print("Hash:                {}\n", CapabilityText(info.AlgHashCap, hash));
    // The text adds the raw identifier to the name; the JSON gives the name alone.
    fmt::print("Device auth:         {} (0x{:08X})\n", AlgorithmName(info.DevAuthAlgId), Unpacked(info.DevAuthAlgId));
    fmt::print("Total space:         {} bytes\n", Unpacked(info.TotalSpace));
    fmt::print("Free space:          {} bytes\n", Unpacked(info.FreeSpace));
    fmt::print("Max ECC buffer size: {} bytes\n", Unpacked(info.MaxECCBufferSize));
    fmt::print("Max buffer size:     {} bytes\n", Unpacked(info.MaxBufferSize));
  });
  return 0;
}

// ---- transmit, random -------------------------------------------------

int TransmitCommand(Context &ctx, const std::string &number, const std::string &hex) {
  // Parsed and checked before the device is opened, so a typing mistake does not touch the device.
  Bytes command = FromHex(hex);
  if (command.empty()) throw ToolError("the command is empty");
  Device device(ctx, number);
  // Room for 4096 bytes of data and the two status bytes that end an answer.
  Bytes answer(4096 + 2);
  ULONG len = static_cast<ULONG>(answer.size());
  SKF_CHECK(ctx.lib, SKF_Transmit, device.handle(), command.data(), static_cast<ULONG>(command.size()), answer.data(),
            &len);
  // An answer holds at least the two status bytes. The lower limit keeps len - 2 from wrapping
  // round, as ULONG is unsigned; the upper one keeps the reads below inside the buffer.
  if (len < 2 || len > answer.size()) throw ToolError(fmt::format("SKF_Transmit answered {} bytes", len));
  answer.resize(len);
  // An answer of 6 bytes splits into 4 data bytes (8 hex digits) and the last 2 as the status
  // word. With just 2 bytes data is empty, and the text form prints the SW line alone. The status
  // word is shown and not judged: the command ends with 0 whatever it says.
  std::string data = ToHex(answer.data(), len - 2);
  std::string sw = ToHex(answer.data() + len - 2, 2);
  Report(ctx, {{"data", data}, {"sw", sw}}, [&] {
    if (!data.empty()) fmt::print("{}\n", data);
    fmt::print("SW {}\n", sw);
  });
  return 0;
}

// Relies on the option's range check, 1 to 4096, for a sensible buffer size.
int RandomCommand(Context &ctx, const std::string &number, ULONG count) {
  Device device(ctx, number);
  Bytes random(count);
  SKF_CHECK(ctx.lib, SKF_GenRandom, device.handle(), random.data(), count);
  std::string hex = ToHex(random);
  Report(ctx, {{"random", hex}}, [&] { fmt::print("{}\n", hex); });
  return 0;
}

// ---- wait -------------------------------------------------------------

#ifdef _WIN32
// Ends SKF_WaitForDevEvent on a timeout or on Ctrl-C: the console's control
// handler and the end of the wait both set an event the watcher waits for.
class WaitWatcher {
 public:
  // Both events are manual-reset and start unset, and both exist before the handler or the thread
  // can use them. The library must outlive the watcher, which keeps a reference to it.
  WaitWatcher(const SkfLibrary &lib, unsigned timeout_seconds) : lib_(lib) {
    Stop() = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Interrupt() = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&WaitWatcher::OnControl, TRUE);
    thread_ = std::thread([this, timeout_seconds] { Watch(timeout_seconds); });
  }
  // Order matters: Stop is set so that the thread can end, the thread is joined, the handler is
  // removed, and the handles are closed last, when nobody can signal or wait on them.
  ~WaitWatcher() {
    SetEvent(Stop());
    thread_.join();
    SetConsoleCtrlHandler(&WaitWatcher::OnControl, FALSE);
    CloseHandle(Stop());
    CloseHandle(Interrupt());
  }
  bool timed_out() const { return timed_out_; }
  bool interrupted() const { return interrupted_; }

 private:
  // Static because the console calls OnControl without an object to find them through. It follows
  // that a process can have one watcher at a time.
  static HANDLE &Stop() {
    static HANDLE stop = nullptr;
    return stop;
  }
  static HANDLE &Interrupt() {
    static HANDLE interrupt = nullptr;
    return interrupt;
  }
  // Runs in a thread of the console's, so it does no more than set an event. Returning TRUE marks
  // the control as handled, which keeps the default handler from ending the process.
  static BOOL WINAPI OnControl(DWORD) {
    SetEvent(Interrupt());
    return TRUE;
  }
  void Watch(unsigned timeout_seconds) {
    HANDLE events[2] = {Stop(), Interrupt()};
    // Seconds become milliseconds, so 3 waits 3000 ms; 0 means no limit. If both events are set,
    // the lower index wins, and an end of the wait counts before an interrupt.
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, timeout_seconds ? timeout_seconds * 1000 : INFINITE);
    if (wait == WAIT_OBJECT_0) return;
    if (wait == WAIT_OBJECT_0 + 1)
      interrupted_ = true;
    else
      timed_out_ = true;
    // The flag is already set at this point, so the main thread sees the reason as soon as the
    // cancelled wait returns. The exception must be caught here: one that left the thread function
    // would end the process.
    try {
      SKF_CALL(lib_, SKF_CancelWaitForDevEvent);
    } catch (const ToolError &e) {
      Status(e.what());
    }
    WaitForSingleObject(Stop(), INFINITE);
  }

  const SkfLibrary &lib_;
  std::atomic<bool> timed_out_{false}, interrupted_{false};
  std::thread thread_;
};
#else
// Ends SKF_WaitForDevEvent on a timeout or on Ctrl-C. Those signals are
// blocked in every thread but this watcher, which takes them synchronously,
// so nothing runs in a signal handler.
class WaitWatcher {
 public:
  // The mask is set before the thread starts, because a new thread inherits it. The signals are
  // thus blocked in the watcher as well, as sigtimedwait needs: it picks up pending signals, and
  // an unblocked SIGUSR1 would by default kill the process.
  WaitWatcher(const SkfLibrary &lib, unsigned timeout_seconds) : lib_(lib) {
    sigemptyset(&signals_);
    for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals_, s);
    pthread_sigmask(SIG_BLOCK, &signals_, &saved_);
    thread_ = std::thread([this, timeout_seconds] { Watch(timeout_seconds); });
  }
  ~WaitWatcher() {
    // Aimed at the watcher's thread. As the signal is blocked it stays pending if the watcher is
    // not waiting yet, so it is not lost.
    pthread_kill(thread_.native_handle(), SIGUSR1);  // "done" for the watcher
    thread_.join();
    // Comes after the join, so the old mask returns when the watcher no longer needs the signals
    // blocked.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  bool timed_out() const { return timed_out_; }
  bool interrupted() const { return interrupted_; }

 private:
  void Watch(unsigned timeout_seconds) {
    timespec limit{static_cast<time_t>(timeout_seconds), 0};
    int sig;
    do {
      // A null limit waits without end, which is what a timeout of 0 means. The result is the
      // signal number, or -1 on a timeout or when another signal's handler interrupted the call;
      // the latter is tried again.
      sig = sigtimedwait(&signals_, nullptr, timeout_seconds ? &limit : nullptr);
    } while (sig < 0 && errno == EINTR);
    if (sig == SIGUSR1) return;
    if (sig < 0)
      timed_out_ = true;
    else
      interrupted_ = true;
    // The flags are set first, so the main thread finds the reason when its wait returns. An
    // exception that left the thread would end the process, so it is reported here.
    try {
      SKF_CALL(lib_, SKF_CancelWaitForDevEvent);
    } catch (const ToolError &e) {
      Status(e.what());
    }
    // Stays until the destructor says "done". Further Ctrl-C presses meanwhile are taken and
    // dropped here, and would otherwise stay pending and strike when the old mask is restored.
    while (sigwaitinfo(&signals_, nullptr) != SIGUSR1) {
    }
  }

  const SkfLibrary &lib_;
  sigset_t signals_{}, saved_{};
  std::atomic<bool> timed_out_{false}, interrupted_{false};
  std::thread thread_;
};
#endif

// Prints events until count is reached (0 for no limit), the time is up or the user interrupts.
// The exit code is 130 after an interrupt, 1 when the time ran out before count was reached, and 0
// otherwise. With a count of 3, one event and then a timeout give 1; without a count, a timeout is
// a normal end and gives 0.
int WaitCommand(Context &ctx, unsigned count, unsigned timeout_seconds) {
  auto wait = ctx.lib.Function<&skfclient::SkfApi::SKF_WaitForDevEvent>("SKF_WaitForDevEvent");
  SKF_REQUIRE(ctx.lib, SKF_CancelWaitForDevEvent);  // needed to stop
  unsigned seen = 0;
  {
    // Lives in its own block, so leaving it by a return, an exception or the end of the loop stops
    // and joins the thread.
    WaitWatcher watcher(ctx.lib, timeout_seconds);
    Status(count ? fmt::format("waiting for {} device event(s)", count) : "waiting for device events");
    while (count == 0 || seen < count) {
      // Fresh for each event, since len takes the buffer size in and the length out.
      char name[64] = {};
      ULONG len = sizeof name;
      ULONG event = 0;
      CheckSar("SKF_WaitForDevEvent", wait(name, &len, &event));
      if (event == 0) break;  // cancelled
      // Cuts at the first zero byte, so a length that includes the terminator does no harm: len 2
      // with "0" and its terminator gives a one-character number.
      std::string number(name, std::min<size_t>(len, std::strlen(name)));
      std::string what = event == 1 ? "arrived" : event == 2 ? "removed" : fmt::format("event {}", event);
      if (ctx.json)
        PrintJsonLine({{"event", what}, {"device", number}});
      else
        fmt::print("{} {}\n", what, number);
      // Output to a pipe is buffered, and without this a reader would not see an event when it
      // happens.
      std::fflush(stdout);
      ++seen;
    }
    if (!watcher.timed_out() && !watcher.interrupted()) SKF_CALL(ctx.lib, SKF_CancelWaitForDevEvent);
    // Checked before the timeout and whatever the number of events seen, so an interrupted run is
    // told apart from a finished one.
    if (watcher.interrupted()) return 130;
    if (watcher.timed_out() && count != 0 && seen < count) {
      Status(fmt::format("timed out after {} s with {} of {} event(s)", timeout_seconds, seen, count));
      return 1;
    }
  }
  return 0;
}

}  // namespace

void AddDeviceCommands(CLI::App &app, Dispatch &dispatch) {
  dispatch.Add(&app, "list", "List the devices: number, token name, state, label, serial, manufacturer",
               ListCommand);

  // The handlers copy these pointers and run after this function has returned. Several commands
  // bind the same variable, text for label and transmit, count for random and wait, so a handler
  // must read only what its own command registers.
  auto number = std::make_shared<std::string>();
  auto text = std::make_shared<std::string>();
  // Made without a command because each handler is passed in the same call that creates its
  // command; AddTo binds the options afterwards.
  auto key = std::make_shared<PinOption>("key", "device authentication key (32 hex digits)");
  auto current_key = std::make_shared<PinOption>("key", "current device authentication key (32 hex digits)");
  auto new_key = std::make_shared<PinOption>("new-key", "new device authentication key (32 hex digits)");
  auto count = std::make_shared<unsigned>(0);
  auto timeout = std::make_shared<unsigned>(0);

  CLI::App *info = dispatch.Add(&app, "info", "Show the whole device information, capabilities decoded",
                                [=](Context &ctx) { return InfoCommand(ctx, *number); });
  AddDeviceArgument(info, *number);

  CLI::App *label = dispatch.Add(&app, "label", "Set the device label (at most 31 characters)", [=](Context &ctx) {
    Device device(ctx, *number);
    SKF_CHECK(ctx.lib, SKF_SetLabel, device.handle(), const_cast<char *>(text->c_str()));
    Status(fmt::format("label of {} set to \"{}\"", *number, *text));
    return 0;
  });
  AddDeviceArgument(label, *number);
  label->add_option("TEXT", *text, "the new label")->required();

  CLI::App *transmit = dispatch.Add(&app, "transmit", "Send a raw command to the device",
                                    [=](Context &ctx) { return TransmitCommand(ctx, *number, *text); });
  AddDeviceArgument(transmit, *number);
  transmit->add_option("HEX", *text, "the command in hex, e.g. 80E20D0000")->required();

  CLI::App *random = dispatch.Add(&app, "random", "Random bytes from the device",
                                  [=](Context &ctx) { return RandomCommand(ctx, *number, *count); });
  AddDeviceArgument(random, *number);
  // Required and range-checked, so the 0 that count starts with, which means "no limit" to wait,
  // does not reach RandomCommand.
  random->add_option("N", *count, "number of bytes")->required()->check(CLI::Range(1, 4096));

  CLI::App *devauth =
      dispatch.Add(&app, "devauth", "Authenticate to the device (SM4-ECB challenge)", [=](Context &ctx) {
        Device device(ctx, *number);
        AuthenticateDevice(device, DevAuthKey(*key));
        Status(fmt::format("device {} authenticated", *number));
        return 0;
      });
  AddDeviceArgument(devauth, *number);
  key->AddTo(devauth);  // none given: the factory key

  CLI::App *change =
      dispatch.Add(&app, "change-devauth-key", "Replace the device authentication key", [=](Context &ctx) {
        // Both keys are read, and the new one is checked, before the device is opened. A key of
        // the wrong length is thus refused while the old one is still in force.
        Secret current = HexKey(current_key->Take());
        Secret fresh = HexKey(new_key->Take());
        if (fresh.size() != 16) throw ToolError("the new key must be 16 bytes (32 hex digits)");
        Device device(ctx, *number);
        // The change is made on the same open device right after the authentication with the
        // current key; a wrong current key ends the command here.
        AuthenticateDevice(device, current);
        SKF_CHECK(ctx.lib, SKF_ChangeDevAuthKey, device.handle(), const_cast<uint8_t *>(fresh.data()),
                  static_cast<ULONG>(fresh.size()));
        Status(fmt::format("device authentication key of {} changed", *number));
        return 0;
      });
  AddDeviceArgument(change, *number);
  current_key->AddTo(change);
  new_key->AddTo(change);

  CLI::App *wait = dispatch.Add(&app, "wait", "Print device arrivals and removals as they happen",
                                [=](Context &ctx) { return WaitCommand(ctx, *count, *timeout); });
  // Neither option is required. Left out, both values stay 0, and the command runs until it is
  // interrupted or the wait is cancelled.
  wait->add_option("--count", *count, "stop after N events (default: no limit)");
  wait->add_option("--timeout", *timeout, "stop after S seconds (default: no limit)");
}

}  // namespace skftool
