#include "frame/mutex_pair.h"

#include <skf.h>

#include <cerrno>
#include <new>

#include "platform/named_mutex.h"

namespace skf {
namespace {

uint32_t AcquireOne(const std::string &name, platform::NamedMutex **out) {
  int error = 0;
  platform::NamedMutex *mutex = platform::NamedMutex::Open(name, &error);
  if (!mutex) return static_cast<uint32_t>(error);
  // An abandoned mutex is recovered by the wait and counts as acquired.
  if (mutex->Lock() == platform::MutexWait::kFailed) return static_cast<uint32_t>(errno ? errno : EINVAL);
  *out = mutex;
  return 0;
}

}  // namespace

uint32_t MutexPairAcquire(const char *name, MutexPair **out) {
  if (name == nullptr || out == nullptr) return SAR_INVALIDPARAMERR;
  auto *pair = new (std::nothrow) MutexPair;
  if (!pair) return SAR_MEMORYERR;
  uint32_t rc = AcquireOne(name, &pair->first);
  if (rc == 0) rc = AcquireOne(std::string("Global\\") + name + "_EX", &pair->second);
  if (rc != 0) {
    MutexPairRelease(pair);
    return rc;
  }
  *out = pair;
  return 0;
}

void MutexPairRelease(MutexPair *pair) {
  if (!pair) return;
  if (pair->first) pair->first->Unlock();
  if (pair->second) pair->second->Unlock();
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
