#include "store/progress.h"

#include <skf.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstring>
#include <mutex>

namespace skf {
namespace {

struct ObserverName {
  std::mutex lock;
  std::string name = SKF_PROGRESS_OBSERVER_NAME;
};

ObserverName &Observer() {
  static auto *observer = new ObserverName;
  return *observer;
}

std::string CurrentObserverName() {
  std::lock_guard<std::mutex> guard(Observer().lock);
  return Observer().name;
}

}  // namespace

void SetProgressObserverNameForTest(const std::string &name) {
  std::lock_guard<std::mutex> guard(Observer().lock);
  Observer().name = name;
}

#ifdef _WIN32
// The observer is the first top-level window of the class; the message is
// posted, never sent, so nothing waits for it.
void PostProgress(uint32_t phase) {
  HWND observer = FindWindowExA(nullptr, nullptr, CurrentObserverName().c_str(), nullptr);
  if (observer != nullptr) PostMessageA(observer, kProgressMessage, kProgressWParam, phase * 0x10000);
}
#else
void PostProgress(uint32_t phase) {
  std::string name = CurrentObserverName();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract name: a leading NUL, then the name without terminator.
  if (name.size() + 1 > sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const uint32_t message[3] = {kProgressMessage, kProgressWParam, phase * 0x10000u};
  // No observer (ECONNREFUSED) or a full queue (EAGAIN): nothing is sent.
  (void)sendto(fd, message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
               addr_len);
  close(fd);
}
#endif

}  // namespace skf
