// Named cross-process mutexes with the semantics the module relies on:
// created or opened by name, owned by a thread, recursive for its owner,
// released only by its owner, and reported as abandoned to the next waiter
// when the owning thread or process died while holding it.
//
// Plain names live in a namespace private to the calling user (mode 0600);
// names beginning "Global\" live in one machine-wide namespace (mode 0666,
// so that every account can take the lock).
#pragma once

#include <cstdint>
#include <string>

namespace skf::platform {

enum class MutexWait { kAcquired, kAbandoned };

class NamedMutex {
 public:
  // Opens the mutex of that name, creating it when it does not exist yet.
  // Returns nullptr and sets *error (an errno value) on failure. The object
  // is owned by a process-wide cache and lives as long as the process.
  static NamedMutex *Open(const std::string &name, int *error);

  // Waits without a time limit. An abandoned mutex is recovered, owned by
  // the caller, and reported as kAbandoned.
  MutexWait Lock();
  // Releases one level of ownership; does nothing (returns false) when the
  // calling thread does not own the mutex.
  bool Unlock();

  struct Shared;
  explicit NamedMutex(Shared *shared) : shared_(shared) {}

 private:
  Shared *shared_;
};

// The file under /dev/shm that backs a mutex name (exposed for tests).
std::string NamedMutexPath(const std::string &name);

}  // namespace skf::platform
