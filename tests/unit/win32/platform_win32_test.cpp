// The Win32 platform layer: named kernel mutexes any account may open, the
// recovery of an abandoned mutex, and the named device-change event.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/named_mutex.h"

namespace skf::platform {
namespace {

// The process id keeps test processes running in parallel off each other's kernel objects. Within
// one process the same word gives the same name, so each test passes its own.
std::string UniqueName(const char *what) {
  return std::string("skf_test_") + what + "_" + std::to_string(GetCurrentProcessId());
}

TEST(Win32NamedMutex, IsAKernelMutexWithANullDacl) {
  // The "Global\" prefix places the second mutex in the namespace shared by all sessions.
  for (const std::string &name : {UniqueName("plain"), "Global\\" + UniqueName("global") + "_EX"}) {
    int error = 0;
    NamedMutex *m = NamedMutex::Open(name, &error);
    ASSERT_NE(m, nullptr) << name << " error " << error;
    EXPECT_EQ(NamedMutex::Open(name, &error), m) << "one object per name in a process";
    // Opening by name through Win32 itself shows that the kernel object bears exactly this name;
    // READ_CONTROL is the right needed to read its DACL.
    HANDLE other = OpenMutexA(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str());
    ASSERT_NE(other, nullptr) << name;
    // Starts as a non-null dummy, so that a null afterwards must have come from GetSecurityInfo. A
    // null DACL grants everyone access, whereas an empty one would deny it.
    PACL dacl = reinterpret_cast<PACL>(1);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(other, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(dacl, nullptr) << name << ": every account may open it";
    LocalFree(sd);
    CloseHandle(other);
  }
}

TEST(Win32NamedMutex, RecursiveForItsOwnerAndReleasedOnlyByIt) {
  int error = 0;
  NamedMutex *m = NamedMutex::Open(UniqueName("recursive"), &error);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Lock(), MutexWait::kAcquired);
  ASSERT_EQ(m->Lock(), MutexWait::kAcquired);
  // Starts true, so the false expected below can only come from Unlock on the other thread.
  bool other_unlocked = true;
  std::thread([&] { other_unlocked = m->Unlock(); }).join();
  EXPECT_FALSE(other_unlocked);
  // Two locks need two unlocks; the third has nothing left to release.
  EXPECT_TRUE(m->Unlock());
  EXPECT_TRUE(m->Unlock());
  EXPECT_FALSE(m->Unlock()) << "not held any more";
}

TEST(Win32NamedMutex, AnOwnerThatEndedLeavesItAbandonedToTheNextWaiter) {
  int error = 0;
  NamedMutex *m = NamedMutex::Open(UniqueName("abandoned"), &error);
  ASSERT_NE(m, nullptr);
  std::thread([&] { ASSERT_EQ(m->Lock(), MutexWait::kAcquired); }).join();  // ends holding it
  // The join above guarantees the owner has ended, so this wait takes over the mutex instead of
  // blocking.
  EXPECT_EQ(m->Lock(), MutexWait::kAbandoned);
  EXPECT_TRUE(m->Unlock());
  EXPECT_FALSE(m->Unlock()) << "the recovery holds it once";
  EXPECT_EQ(m->Lock(), MutexWait::kAcquired);
  EXPECT_TRUE(m->Unlock());
}

TEST(Win32Event, NamedAfterItsCreatorAndWokenBySetOrClose) {
  AutoResetEvent event;
  // The name carries the creating thread's id, so it must be built on the thread that constructed
  // the event.
  const std::string name = "Rq_DEVCHANGE_MUTEX_" + std::to_string(GetCurrentThreadId());
  HANDLE same = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(same, nullptr) << name;
  SetEvent(same);  // another process signalling the named event
  EXPECT_EQ(event.Wait(), EventWait::kSignalled);
  CloseHandle(same);
  // Set followed by Reset leaves nothing pending, so the Wait below can end only through Close.
  event.Set();
  event.Reset();
  std::thread closer([&] {
    // Gives the main thread time to block in Wait first.
    Sleep(20);
    event.Close();
  });
  EXPECT_EQ(event.Wait(), EventWait::kClosed) << "a reset event is woken by the close";
  closer.join();
  event.Set();
  EXPECT_EQ(event.Wait(), EventWait::kClosed) << "closed stays closed";
}

}  // namespace
}  // namespace skf::platform
