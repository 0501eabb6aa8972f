// The file, container and certificate tests over the in-memory token file
// store (support/memory_store.h) behind the scripted fake token. The application
// "app" (id 0x9100) is open on a connected device with an empty directory.
// Also an observer of the progress notification.
#pragma once

#include <gtest/gtest.h>
#include <skf.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "store/app_directory.h"
#include "store/app_registry.h"
#include "store/containers.h"
#include "store/progress.h"
#include "support/fake_token.h"
#include "support/memory_store.h"

namespace skf::test {

#ifdef _WIN32
// A hidden top-level window of a class of this process's own (so that
// parallel test processes never meet), which the progress notification is
// pointed at for its lifetime; the messages arrive in this thread's queue.
class ProgressObserver {
 public:
  using Message = std::array<uint32_t, 3>;

  explicit ProgressObserver(std::string name = "skf-progress-test-" + std::to_string(getpid())) : name_(name) {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = name_.c_str();
    RegisterClassA(&window_class);
    window_ = CreateWindowExA(0, name_.c_str(), "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              window_class.hInstance, nullptr);
    bound_ = window_ != nullptr;
    SetProgressObserverNameForTest(name_);
  }
  ~ProgressObserver() {
    if (window_) DestroyWindow(window_);
    UnregisterClassA(name_.c_str(), GetModuleHandleA(nullptr));
    SetProgressObserverNameForTest(SKF_PROGRESS_OBSERVER_NAME);
  }
  bool bound() const { return bound_; }
  bool Pending(int timeout_ms = 0) const {
    MSG msg;
    const DWORD until = GetTickCount() + static_cast<DWORD>(timeout_ms);
    while (!PeekMessageA(&msg, window_, 0, 0, PM_NOREMOVE)) {
      const auto left = static_cast<int32_t>(until - GetTickCount());
      if (left <= 0) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_POSTMESSAGE);
    }
    return true;
  }
  // The next message (all zero when none arrives within a second).
  Message Next() {
    Message m{};
    MSG msg;
    if (Pending(1000) && PeekMessageA(&msg, window_, 0, 0, PM_REMOVE)) {
      m = {msg.message, static_cast<uint32_t>(msg.wParam), static_cast<uint32_t>(msg.lParam)};
    }
    return m;
  }
  // Every message already queued.
  std::vector<Message> Drain() {
    std::vector<Message> all;
    while (Pending()) all.push_back(Next());
    return all;
  }

 private:
  std::string name_;
  HWND window_ = nullptr;
  bool bound_ = false;
};
#else
// Binds an abstract datagram socket (by default a name of this process's
// own, so that parallel test processes never meet) and points the
// progress notification at it for its lifetime.
class ProgressObserver {
 public:
  using Message = std::array<uint32_t, 3>;

  explicit ProgressObserver(std::string name = "skf-progress-test-" + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0;
    SetProgressObserverNameForTest(name);
  }
  ~ProgressObserver() {
    if (fd_ >= 0) close(fd_);
    SetProgressObserverNameForTest(SKF_PROGRESS_OBSERVER_NAME);
  }
  bool bound() const { return bound_; }
  bool Pending(int timeout_ms = 0) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }
  // The next datagram (all zero when none arrives within a second).
  Message Next() {
    Message m{};
    if (Pending(1000)) {
      EXPECT_EQ(recv(fd_, m.data(), sizeof m, 0), static_cast<ssize_t>(sizeof m));
    }
    return m;
  }
  // Every datagram already queued.
  std::vector<Message> Drain() {
    std::vector<Message> all;
    while (Pending()) all.push_back(Next());
    return all;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};
#endif

class StoreTest : public ::testing::Test, protected MemoryStore {
 protected:
  static constexpr uint32_t kAppId = 0x9100;
  static constexpr uint32_t kUserRight = 0x01;
  static constexpr uint32_t kAdminRight = 0x30;

  void SetUp() override {
    ApplicationRegistry().Clear();
    DeviceRegistry().Clear();
    ContainerRegistryClear();
    Install(fake);
    ASSERT_EQ(DeviceAdd(7, "USBKEY  QRVL01", &device), SAR_OK);
    app = OpenApp(device, kAppId);
    AddFile(kAppId, std::vector<uint8_t>(kDirectoryFileSize));
    DirectoryHeader h = BuildDirectoryHeader("app", 0x0201, static_cast<uint8_t>(kUserRight));
    std::memcpy(Dir().data(), h.data(), h.size());
  }
  void TearDown() override {
    ContainerRegistryClear();
    ApplicationRegistry().Clear();
    DeviceRegistry().Clear();
  }

  // A fresh token store, registries and fake for the next case of a
  // table-driven test, as SetUp (of the derived fixture too) leaves them.
  void Reset() {
    TearDown();
    fake.ClearHandlers();
    fake.ClearCalls();
    ClearStore();
    SetUp();
  }

  void LogIn() { rights_held = kUserRight; }

  HAPPLICATION OpenApp(DEVHANDLE dev, uint32_t app_id, const char *name = "app") {
    HAPPLICATION h = nullptr;
    EXPECT_EQ(AppEntryCreate(dev, app_id, 0x0201, static_cast<uint8_t>(kUserRight), name, &h), SAR_OK);
    return h;
  }
  std::vector<uint8_t> &Dir() { return files.at(kAppId).bytes; }
  // Directory slot k as 80 bytes.
  std::vector<uint8_t> Slot(size_t k) {
    auto at = Dir().begin() + DirectorySlotOffset(k);
    return std::vector<uint8_t>(at, at + kDirectorySlotSize);
  }
  uint16_t U16(size_t offset) { return static_cast<uint16_t>(Dir()[offset] | Dir()[offset + 1] << 8); }

  // Writes a record of a type with a name into slot k (a container record
  // also gets table entry index).
  void PutRecord(size_t k, uint8_t type, const std::string &name) {
    uint8_t *s = Dir().data() + DirectorySlotOffset(k);
    std::memset(s, 0, kDirectorySlotSize);
    s[0] = type;
    s[1] = static_cast<uint8_t>(name.size());
    std::memcpy(s + 2, name.data(), name.size());
  }
  void PutContainer(size_t index, size_t k, const std::string &name) {
    PutRecord(k, kRecordContainer, name);
    uint16_t off = DirectorySlotOffset(k);
    Dir()[kHeaderContainerTable + 2 * index] = static_cast<uint8_t>(off);
    Dir()[kHeaderContainerTable + 2 * index + 1] = static_cast<uint8_t>(off >> 8);
  }
  // A key-slot field (record offset 66 + 2 * (n - 1)) of the record in slot k.
  void PutKeyId(size_t k, KeySlot n, uint16_t id) {
    size_t at = DirectorySlotOffset(k) + 66 + 2 * (static_cast<size_t>(n) - 1);
    Dir()[at] = static_cast<uint8_t>(id);
    Dir()[at + 1] = static_cast<uint8_t>(id >> 8);
  }
  uint16_t KeyId(size_t k, KeySlot n) { return U16(DirectorySlotOffset(k) + 66 + 2 * (static_cast<size_t>(n) - 1)); }

  HCONTAINER Open(const char *name, HAPPLICATION in = nullptr) {
    HCONTAINER h = nullptr;
    EXPECT_EQ(SKF_OpenContainer(in ? in : app, const_cast<char *>(name), &h), SAR_OK) << name;
    return h;
  }

  FakeToken fake;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
};

inline char *Name(const std::string &s) { return const_cast<char *>(s.c_str()); }

}  // namespace skf::test
