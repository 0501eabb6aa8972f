// Token device lists of any shape: the name splitter on its own, then the
// enumeration, the device state, the connection by number, the device
// event refresh and the wait for a device event over two scripted lists
// (the one seen before and the one seen now); also the kernel uevent
// classifier.
#include <skf.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device_number.h"
#include "device/device_registry.h"
#include "device/discovery.h"
#include "device/events.h"
#include "fuzz_input.h"
#include "platform/device_notifications.h"
#include "scripted_token.h"

namespace skf::fuzz {
namespace {

// The names found lie inside the list, are not empty and hold no NUL.
void SplitNames(FuzzInput &in) {
  CallerBuffer list(in.Size() % (2 * kTokenListBytes));
  in.Fill(list.data(), list.size());
  size_t max_names = in.U8();
  auto names = TokenDeviceNames(list.chars(), list.size(), max_names);
  SKF_FUZZ_CHECK(names.size() <= max_names);
  for (std::string_view name : names) {
    SKF_FUZZ_CHECK(!name.empty() && name.data() >= list.chars());
    SKF_FUZZ_CHECK(name.data() + name.size() < list.chars() + list.size());
    SKF_FUZZ_CHECK(name.find('\0') == std::string_view::npos);
  }
}

// A token's answer to ListDevs, replayed for every enumeration of a phase.
struct ListAnswer {
  uint32_t status = TK_OK;
  std::vector<uint8_t> list;
  uint32_t count = 0;
};

ListAnswer ListAnswerFrom(FuzzInput &in) {
  ListAnswer a;
  a.status = TokenStatus(in);
  a.list = in.Bytes(in.Size() % (kTokenListBytes + 8));
  a.count = in.Size();
  return a;
}

// The composed list: three digits and a NUL per device, then a final NUL,
// within the list buffer; nothing when no token list was obtained.
std::string Enumerate() {
  ULONG size = 0;
  SKF_EnumDev(TRUE, nullptr, &size);
  if (size == 0) return {};
  CallerBuffer out(size);
  ULONG len = out.size();
  SKF_FUZZ_CHECK(SKF_EnumDev(TRUE, out.chars(), &len) == SAR_OK && len == size);
  SKF_FUZZ_CHECK(size >= 1 && size <= kTokenListBytes && size % 4 == 1);
  for (ULONG i = 0; i + 1 < size; i += 4) {
    const char *e = out.chars() + i;
    SKF_FUZZ_CHECK(e[0] >= '1' && e[0] <= '9' && e[1] >= '0' && e[1] <= '9' && e[2] >= '0' && e[2] <= '9');
    SKF_FUZZ_CHECK(e[3] == '\0');
  }
  SKF_FUZZ_CHECK(out.chars()[size - 1] == '\0');
  return std::string(out.chars(), size);
}

void AskAboutNumber(FuzzInput &in) {
  CallerText number(in.Text({"769", "770", "513", "257", "0", "-1", "99999999999"}));
  ULONG state = 0;
  SKF_GetDevState(number.get(), &state);
  DEVHANDLE dev = nullptr;
  SKF_ConnectDev(number.get(), &dev);
}

// The uevent classifier on any message: a USB device's add, remove or
// other action, or nothing.
void ClassifyUevent(FuzzInput &in) {
  CallerBuffer message(in.Size() % 4096);
  in.Fill(message.data(), message.size());
  skf::platform::ClassifyUevent(message.chars(), message.size());
}

// A wait for the one event between the two lists: the notification thread
// is a stand-in that refreshes over the first list, then over the second,
// inside the wait, so that the event is ready when the wait looks. The
// device number is copied into a buffer of the size the input gives (or
// none), NUL-terminated within it.
void WaitForTheEvent(FuzzInput &in, const ListAnswer *phases, const ListAnswer *&now) {
  skf::SetNotificationThreadStarterForTest([&](skf::platform::NotificationCallbacks callbacks) {
    now = &phases[0];
    callbacks.on_start();
    now = &phases[1];
    callbacks.on_notification(skf::platform::DeviceNotification::kRefreshTick);
    return std::unique_ptr<skf::platform::NotificationThread>();
  });
  bool with_name = in.U8() < 0xE0;
  CallerBuffer name(in.Size() % 64);
  ULONG len = name.size(), event = 0;
  if (SKF_WaitForDevEvent(with_name ? name.chars() : nullptr, &len, &event) == SAR_OK) {
    SKF_FUZZ_CHECK(event == skf::kDeviceEventArrival || event == skf::kDeviceEventRemoval);
    if (with_name) SKF_FUZZ_CHECK(std::memchr(name.data(), '\0', name.size()) != nullptr);
  }
  SKF_CancelWaitForDevEvent();
  skf::SetNotificationThreadStarterForTest(nullptr);
}

}  // namespace
}  // namespace skf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace skf::fuzz;
  FuzzInput in(data, size);
  SplitNames(in);

  skf::DeviceRegistry().Clear();
  ScriptedToken token(in);
  ListAnswer phases[2] = {ListAnswerFrom(in), ListAnswerFrom(in)};
  const ListAnswer *now = &phases[0];
  token.fake.ListDevs = [&now](char *list, uint32_t *room, uint32_t *count) -> TKSTATUS {
    uint32_t n = static_cast<uint32_t>(now->list.size());
    if (list != nullptr && n != 0) std::memcpy(list, now->list.data(), n < *room ? n : *room);
    *room = n;
    *count = now->count;
    return now->status;
  };
  std::string before = Enumerate();
  AskAboutNumber(in);
  now = &phases[1];
  std::string after = Enumerate();
  AskAboutNumber(in);

  // Each event of a refresh is spaced out in time, so only refreshes with
  // at most one event run here; the comparison itself runs on every pair.
  auto changes = skf::DeviceListChanges(before, after);
  for (const auto &e : changes) SKF_FUZZ_CHECK(e.number.size() == 3);
  if (changes.size() <= 1) {
    now = &phases[0];
    skf::RefreshDeviceEvents(true);
    now = &phases[1];
    skf::RefreshDeviceEvents(false);
  }
  // Read after every earlier decision, so that inputs saved before these
  // steps existed run as they did.
  ClassifyUevent(in);
  if (changes.size() == 1 && !before.empty() && !after.empty() && in.Bool()) WaitForTheEvent(in, phases, now);
  skf::DeviceRegistry().Clear();
  return 0;
}
