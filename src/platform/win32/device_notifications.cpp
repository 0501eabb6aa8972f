// Device-change notifications on Win32: a thread of its own owns the hidden
// dialog 101, registered for the arrival and removal of USB device
// interfaces, and a timer for the periodic refresh tick. WM_QUIT, posted to
// the thread, ends its message loop.
#include <windows.h>
#include <dbt.h>

#include "platform/device_notifications.h"
#include "platform/win32/resources.h"

namespace skf::platform {
namespace {

// GUID_DEVINTERFACE_USB_DEVICE.
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// Counts only for a timer tied to the dialog. With a null window SetTimer ignores this id and
// returns one of its own, which Run keeps for KillTimer.
constexpr UINT_PTR kTickTimer = 1;

// Looks the module up by an address inside it, so the dialog template is found in this DLL and not
// in the host program. The reference count stays unchanged, so the handle must not be freed.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ThisModule), &module);
  return module;
}

class Win32NotificationThread final : public NotificationThread {
 public:
  Win32NotificationThread(NotificationCallbacks callbacks, std::chrono::milliseconds tick)
      : callbacks_(std::move(callbacks)), tick_(tick) {}
  // The thread has to end first, because it uses the event, the callbacks and this object until
  // Run returns.
  ~Win32NotificationThread() override {
    Quit();
    if (started_) CloseHandle(started_);
  }

  // Returns only after on_start has run on the new thread. If CreateThread fails, thread_ stays
  // null, so Quit does nothing and the destructor just closes the event.
  bool Start() {
    started_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (started_ == nullptr) return false;
    thread_ = CreateThread(nullptr, 0, &Win32NotificationThread::Main, this, 0, &thread_id_);
    if (thread_ == nullptr) return false;
    WaitForSingleObject(started_, INFINITE);
    return true;
  }

  // Must be called from another thread, because it waits for the notification thread to end and a
  // callback would wait for itself. A repeated call finds thread_ null and returns.
  void Quit() override {
    if (thread_ == nullptr) return;
    // The message cannot be lost for want of a queue: Start returned only after Run had created
    // it.
    PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }

 private:
  // Called by the system with a stack aligned to 4 bytes only.
  __attribute__((force_align_arg_pointer)) static DWORD WINAPI Main(LPVOID self) {
    static_cast<Win32NotificationThread *>(self)->Run();
    return 0;
  }

  void Run() {
    MSG msg;
    PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue exists from here on
    window_ = CreateDialogParamA(ThisModule(), MAKEINTRESOURCEA(kNotificationDialog), nullptr,
                                 &Win32NotificationThread::DialogProc, reinterpret_cast<LPARAM>(this));
    // Without a window (no desktop), the tick still arrives as a thread timer.
    UINT_PTR timer = SetTimer(window_, kTickTimer, static_cast<UINT>(tick_.count()), nullptr);
    callbacks_.on_start();
    SetEvent(started_);
    // Both WM_QUIT (0) and an error (-1) end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      // A thread timer's message carries no window, so DispatchMessageA would have nowhere to
      // deliver it. Ticks of the dialog's own timer go through Handle instead.
      if (msg.message == WM_TIMER && msg.hwnd == nullptr) {
        callbacks_.on_notification(DeviceNotification::kRefreshTick);
        continue;
      }
      if (window_ != nullptr && IsDialogMessageA(window_, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // DestroyWindow works only on the creating thread and sends WM_DESTROY before it returns,
    // which stops the timer and ends the registration.
    if (window_ != nullptr) {
      DestroyWindow(window_);
    } else {
      KillTimer(nullptr, timer);
    }
  }

  __attribute__((force_align_arg_pointer)) static INT_PTR CALLBACK DialogProc(HWND window, UINT message,
                                                                              WPARAM wparam, LPARAM lparam) {
    // Messages that arrive before WM_INITDIALOG find no object and get FALSE. While WM_INITDIALOG
    // runs, window_ is still null, so Handle works with the window passed to it.
    if (message == WM_INITDIALOG) SetWindowLongPtrA(window, GWLP_USERDATA, lparam);
    auto *self = reinterpret_cast<Win32NotificationThread *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    return self ? self->Handle(window, message, wparam, lparam) : FALSE;
  }

  INT_PTR Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_INITDIALOG:
        Hide(window);
        Register(window);
        return TRUE;
      case WM_WINDOWPOSCHANGING:
        // The window never becomes visible.
        reinterpret_cast<WINDOWPOS *>(lparam)->flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
        return TRUE;
      case WM_DEVICECHANGE:
        Deliver(wparam);
        return TRUE;
      case WM_TIMER:
        callbacks_.on_notification(DeviceNotification::kRefreshTick);
        return TRUE;
      case WM_CLOSE:
        DestroyWindow(window);
        return TRUE;
      case WM_DESTROY:
        KillTimer(window, kTickTimer);
        if (registration_ != nullptr) UnregisterDeviceNotification(registration_);
        registration_ = nullptr;
        // Keeps Run from destroying the window a second time after WM_CLOSE.
        window_ = nullptr;
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void Hide(HWND window) {
    SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window, SW_SHOWMINNOACTIVE);
  }

  // If registration fails, registration_ stays null and the dialog carries on with its timer and
  // the system's general broadcasts.
  void Register(HWND window) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kUsbDeviceInterface;
    registration_ = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }

  // Only the event code is read, so the callback does not learn which device changed. Windows also
  // broadcasts arrivals and removals of volumes and ports, so kArrived need not mean a USB device.
  void Deliver(WPARAM code) {
    switch (code) {
      case DBT_DEVICEARRIVAL:
        callbacks_.on_notification(DeviceNotification::kArrived);
        break;
      case DBT_DEVICEREMOVECOMPLETE:
        callbacks_.on_notification(DeviceNotification::kRemovalComplete);
        break;
      case DBT_DEVNODES_CHANGED:
        callbacks_.on_notification(DeviceNotification::kDevicesChanged);
        break;
      default:
        break;
    }
  }

  NotificationCallbacks callbacks_;
  std::chrono::milliseconds tick_;
  HANDLE started_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  // Used by the notification thread only, hence without a lock.
  HWND window_ = nullptr;
  HDEVNOTIFY registration_ = nullptr;
};

}  // namespace

// The callbacks run on the new thread, so they must guard whatever they share with the caller.
std::unique_ptr<NotificationThread> StartDeviceNotificationThread(NotificationCallbacks callbacks,
                                                                  std::chrono::milliseconds tick) {
  auto thread = std::make_unique<Win32NotificationThread>(std::move(callbacks), tick);
  if (!thread->Start()) return nullptr;
  return thread;
}

}  // namespace skf::platform
