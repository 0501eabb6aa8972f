// Cross-process locks: a pair of named mutexes, NAME in the caller's own
// namespace and "Global\NAME_EX" in the machine-wide one.
#pragma once

#include <cstdint>
#include <string>

namespace skf {

namespace platform {
class NamedMutex;
}

struct MutexPair {
  platform::NamedMutex *first = nullptr;   // NAME; null when not held
  platform::NamedMutex *second = nullptr;  // "Global\NAME_EX"; null when not held
};

// The two mutexes of a pair name, opened: found in the process's cache of
// named mutexes (made when missing). They live as long as the process, so
// a caller may keep them and lock them again without the name.
struct OpenedMutexPair {
  platform::NamedMutex *first = nullptr;
  platform::NamedMutex *second = nullptr;
};
// 0 and the pair in *out, or the platform's error code.
uint32_t MutexPairOpen(const char *name, OpenedMutexPair *out);
// Takes both mutexes of an opened pair into *held, waiting without a time
// limit: 0, or a non-zero code with nothing held. Nothing is allocated.
uint32_t MutexPairLock(const OpenedMutexPair &pair, MutexPair *held);
// Releases first, then second, of what *held holds (each only if held by
// the calling thread), and clears *held.
void MutexPairUnlock(MutexPair *held);

// Takes both mutexes, waiting without a time limit. Returns 0 and the record
// in *out, or a non-zero code (SAR_INVALIDPARAMERR, SAR_MEMORYERR or a
// platform error code) with nothing left held.
uint32_t MutexPairAcquire(const char *name, MutexPair **out);
// Releases first, then second (each only if held by the calling thread),
// then frees the record. A null record is accepted.
void MutexPairRelease(MutexPair *pair);

// The well-known lock names.
inline constexpr char kApiLockPrefix[] = "Api_Mutex_8407_F1909007FCA6_";
inline constexpr char kDeviceLockPrefix[] = "Dev_Mutex_B7C3_D4F020D82FC7_";
inline constexpr char kEnumerationLockName[] = "Enum_Mutex_DDE4_414B_9456_2595DB44D2E5";

// prefix followed by the device name (at most 32 characters) with every
// blank replaced by '_'.
std::string DeviceLockName(const char *prefix, const char *device_name);

}  // namespace skf
