// Named mutexes on Win32: kernel mutex objects, which already are owned by a
// thread, recursive for it, released only by it and reported as abandoned
// when the owner ended. Every account may open them (a null DACL) and, from
// Windows Vista on, processes of low integrity too (the low mandatory label),
// so that sandboxed callers share the locks of the token.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/named_mutex.h"

namespace skf::platform {
namespace {

// The low mandatory integrity label for a kernel object; 0 or an error code.
// A label that cannot be built is skipped: the mutex then keeps the label
// of its creator.
DWORD LabelLowIntegrity(HANDLE mutex) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) return GetLastError();
  if (version.dwMajorVersion < 6) return 0;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return 0;
  }
  DWORD result = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL sacl = nullptr;
  if (GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) && present && sacl != nullptr) {
    result = SetSecurityInfo(mutex, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl);
  }
  LocalFree(descriptor);
  return result;
}

// Creates the mutex of that name or opens the existing one; the handle or
// null with *error set.
HANDLE CreateShared(const std::string &name, DWORD *error) {
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) {
    *error = GetLastError();
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, TRUE};
  HANDLE mutex = CreateMutexA(&attributes, FALSE, name.c_str());
  if (mutex == nullptr) {
    *error = GetLastError();
    return nullptr;
  }
  *error = LabelLowIntegrity(mutex);
  if (*error != 0) {
    CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

struct MutexCache {
  std::mutex lock;
  std::map<std::string, NamedMutex *> by_name;
};

MutexCache &Cache() {
  static auto *cache = new MutexCache;  // outlives static destruction order
  return *cache;
}

}  // namespace

NamedMutex *NamedMutex::Open(const std::string &name, int *error) {
  MutexCache &cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  auto found = cache.by_name.find(name);
  if (found != cache.by_name.end()) return found->second;
  DWORD code = 0;
  HANDLE handle = CreateShared(name, &code);
  if (handle == nullptr) {
    if (error) *error = static_cast<int>(code);
    return nullptr;
  }
  auto *mutex = new NamedMutex(static_cast<void *>(handle));
  cache.by_name.emplace(name, mutex);
  return mutex;
}

MutexWait NamedMutex::Lock() {
  arrivals_.fetch_add(1, std::memory_order_relaxed);
  DWORD wait = WaitForSingleObject(handle_, INFINITE);
  if (wait == WAIT_ABANDONED) {
    // The previous owner ended while holding it: the wait made this thread
    // the owner. Let go once and queue again behind those already waiting,
    // then report the recovery.
    ReleaseMutex(handle_);
    wait = WaitForSingleObject(handle_, INFINITE);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return MutexWait::kAbandoned;
  }
  if (wait == WAIT_OBJECT_0) return MutexWait::kAcquired;
  errno = static_cast<int>(GetLastError());
  return MutexWait::kFailed;
}

bool NamedMutex::Unlock() { return ReleaseMutex(handle_) != FALSE; }

uint32_t NamedMutex::Arrivals() const { return arrivals_.load(std::memory_order_relaxed); }

}  // namespace skf::platform
