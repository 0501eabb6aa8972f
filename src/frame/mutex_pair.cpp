#include "frame/mutex_pair.h"

#include <skf.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/named_mutex.h"

namespace skf {
namespace {

// Opens a named mutex; 0 or the platform's error code.
uint32_t OpenOne(const std::string &name, platform::NamedMutex **out) {
  int error = 0;
  *out = platform::NamedMutex::Open(name, &error);
  return *out ? 0 : static_cast<uint32_t>(error);
}

// The two mutexes of a pair name. The mutex objects live as long as the
// process, so each thread keeps the pairs it has used: a call on a device
// then finds its pair without building the "Global\" name or taking the
// process-wide lock of the mutex cache.
struct OpenedPair {
  std::string name;
  platform::NamedMutex *first;
  platform::NamedMutex *second;
};
#ifdef _WIN32
// mingw's thread runtime may free a thread_local's storage before running
// its destructor, so on Windows each call opens the pair through the
// process-wide cache of the named mutexes instead.
uint32_t OpenPair(const char *name, OpenedPair *out) {
  uint32_t rc = OpenOne(name, &out->first);
  if (rc == 0) rc = OpenOne(std::string("Global\\") + name + "_EX", &out->second);
  return rc;
}
#else
thread_local std::vector<OpenedPair> t_opened;

uint32_t OpenPair(const char *name, OpenedPair *out) {
  for (const OpenedPair &p : t_opened) {
    if (p.name == name) {
      out->first = p.first;
      out->second = p.second;
      return 0;
    }
  }
  OpenedPair p{name, nullptr, nullptr};
  uint32_t rc = OpenOne(p.name, &p.first);
  if (rc == 0) rc = OpenOne(std::string("Global\\") + name + "_EX", &p.second);
  if (rc != 0) return rc;
  out->first = p.first;
  out->second = p.second;
  t_opened.push_back(std::move(p));
  return 0;
}
#endif

// An abandoned mutex is recovered by the wait and counts as acquired.
uint32_t LockOne(platform::NamedMutex *mutex) {
  if (mutex->Lock() == platform::MutexWait::kFailed) return static_cast<uint32_t>(errno ? errno : EINVAL);
  return 0;
}

}  // namespace

uint32_t MutexPairOpen(const char *name, OpenedMutexPair *out) {
  if (name == nullptr || out == nullptr) return SAR_INVALIDPARAMERR;
  OpenedPair opened{{}, nullptr, nullptr};
  uint32_t rc = OpenPair(name, &opened);
  if (rc == 0) *out = OpenedMutexPair{opened.first, opened.second};
  return rc;
}

uint32_t MutexPairLock(const OpenedMutexPair &pair, MutexPair *held) {
  *held = MutexPair{};
  uint32_t rc = LockOne(pair.first);
  if (rc == 0) held->first = pair.first;
  if (rc == 0 && (rc = LockOne(pair.second)) == 0) held->second = pair.second;
  if (rc != 0) MutexPairUnlock(held);
  return rc;
}

// The machine-wide mutex goes first: the next caller in line for the
// user's mutex then finds it free and takes it without waiting, so that a
// hand-over between two callers is one hand-over, not two in a row.
void MutexPairUnlock(MutexPair *held) {
  if (held->second) held->second->Unlock();
  if (held->first) held->first->Unlock();
  *held = MutexPair{};
}

uint32_t MutexPairAcquire(const char *name, MutexPair **out) {
  if (name == nullptr || out == nullptr) return SAR_INVALIDPARAMERR;
  auto *pair = new (std::nothrow) MutexPair;
  if (!pair) return SAR_MEMORYERR;
  OpenedMutexPair opened;
  uint32_t rc = MutexPairOpen(name, &opened);
  if (rc == 0) rc = MutexPairLock(opened, pair);
  if (rc != 0) {
    delete pair;
    return rc;
  }
  *out = pair;
  return 0;
}

void MutexPairRelease(MutexPair *pair) {
  if (!pair) return;
  MutexPairUnlock(pair);
  delete pair;
}

std::string DeviceLockName(const char *prefix, const char *device_name) {
  std::string name(prefix);
  for (size_t i = 0; device_name && i < 32 && device_name[i]; ++i) {
    name.push_back(device_name[i] == ' ' ? '_' : device_name[i]);
  }
  return name;
}

}  // namespace skf
