/*
 * Runs a thread that polls a quit eventfd and, when available, a netlink uevent socket, and turns
 * what it sees into notifications. Each received datagram passes through ClassifyUevent, and the
 * poll timeout drives the refresh tick. Callbacks run on that thread, so a slow one delays both
 * later events and quitting. The thread object owns both descriptors and joins the thread before
 * closing them.
 */
#include "platform/device_notifications.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>

namespace skf::platform {
namespace {

constexpr uint32_t kKernelUeventGroup = 1;
constexpr size_t kUeventBufferBytes = 8192;

// The uevent socket, or -1 where it cannot be opened (containers without
// netlink, restricted sandboxes).
int OpenUeventSocket() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // nl_groups is a bit mask of multicast groups; without a group bit the socket would receive no
  // broadcast uevents.
  addr.nl_groups = kKernelUeventGroup;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class LinuxNotificationThread final : public NotificationThread {
 public:
  LinuxNotificationThread(int quit_fd, int uevent_fd) : quit_fd_(quit_fd), uevent_fd_(uevent_fd) {}
  ~LinuxNotificationThread() override {
    // The join must come first: the loop may still be polling these descriptors, and a closed
    // number could be reused by another open.
    Quit();
    close(quit_fd_);
    if (uevent_fd_ >= 0) close(uevent_fd_);
  }

  void Run(NotificationCallbacks callbacks, std::chrono::milliseconds tick, std::promise<void> *started) {
    callbacks.on_start();
    started->set_value();
    Loop(callbacks.on_notification, tick);
  }

  void Start(std::thread thread) { thread_ = std::move(thread); }

  void Quit() override {
    // Covers a thread that never started and a repeated Quit, since a joined thread is no longer
    // joinable.
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!write(quit_fd_, &one, sizeof one);
    thread_.join();
  }

 private:
  void Loop(const std::function<void(DeviceNotification)> &deliver, std::chrono::milliseconds tick) {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + tick;
    for (;;) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
      pollfd fds[2] = {{quit_fd_, POLLIN, 0}, {uevent_fd_, POLLIN, 0}};
      // A negative timeout would make poll wait forever, so an overdue tick is clamped to 0.
      // Without a uevent socket just the first entry is polled, and fds[1].revents keeps its
      // initial 0.
      int ready = poll(fds, uevent_fd_ >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;  // quit
      if (ready > 0 && (fds[1].revents & POLLIN)) DrainUevents(deliver);
      if (Clock::now() >= next_tick) {
        deliver(DeviceNotification::kRefreshTick);
        // Counted from after the delivery, so ticks missed during a slow callback are not made up
        // in a burst.
        next_tick = Clock::now() + tick;
      }
    }
  }

  void DrainUevents(const std::function<void(DeviceNotification)> &deliver) {
    char buf[kUeventBufferBytes];
    ssize_t n;
    // The socket is non-blocking, so recv fails once the queue is empty and ends the loop. Each
    // recv takes one whole message, which is why fields are not joined across reads.
    while ((n = recv(uevent_fd_, buf, sizeof buf, 0)) > 0) {
      if (auto kind = ClassifyUevent(buf, static_cast<size_t>(n))) deliver(*kind);
    }
  }

  int quit_fd_;
  int uevent_fd_;
  std::thread thread_;
};

}  // namespace

std::optional<DeviceNotification> ClassifyUevent(const char *message, size_t len) {
  std::string_view rest(message, len);
  std::string_view action, subsystem, devtype;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view field = rest.substr(0, end);
    // A last field without a closing NUL leaves nothing to parse, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto value_of = [&](std::string_view key, std::string_view *out) {
      if (field.substr(0, key.size()) == key) *out = field.substr(key.size());
    };
    value_of("ACTION=", &action);
    value_of("SUBSYSTEM=", &subsystem);
    value_of("DEVTYPE=", &devtype);
  }
  // A message with ACTION=add, SUBSYSTEM=usb and DEVTYPE=usb_device gives kArrived; the same with
  // DEVTYPE=usb_interface gives nothing, and with ACTION=bind it gives kDevicesChanged.
  if (subsystem != "usb" || devtype != "usb_device" || action.empty()) return std::nullopt;
  if (action == "add") return DeviceNotification::kArrived;
  if (action == "remove") return DeviceNotification::kRemovalComplete;
  return DeviceNotification::kDevicesChanged;
}

std::unique_ptr<NotificationThread> StartDeviceNotificationThread(NotificationCallbacks callbacks,
                                                                  std::chrono::milliseconds tick) {
  int quit_fd = eventfd(0, EFD_CLOEXEC);
  if (quit_fd < 0) return nullptr;
  auto thread = std::make_unique<LinuxNotificationThread>(quit_fd, OpenUeventSocket());
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  try {
    thread->Start(std::thread(&LinuxNotificationThread::Run, thread.get(), std::move(callbacks), tick, &started));
  } catch (const std::system_error &) {
    // Destroying the unstarted object closes both descriptors; its Quit returns at once because
    // there is nothing to join.
    return nullptr;
  }
  ready.wait();
  return thread;
}

}  // namespace skf::platform
