// Cross-process locking: exclusion between processes, independence of
// different locks, recovery from a holder killed with SIGKILL, recursion
// for the owner and no release by a non-owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "frame/mutex_pair.h"
#include "platform/named_mutex.h"

namespace skf {
namespace {

using namespace std::chrono_literals;

// Exercises the named lock between real processes: children are forked, meet the parent on a
// shared name, and mostly report through their exit status. The parent gives each reporting child
// a time limit, so a child that blocks becomes a false result instead of a hang; a short limit is
// also how the tests show that a lock is still held. Names contain the process id and the test
// name to keep runs apart, and are built before the fork because a child would compute another
// one.
std::string UniqueName(const char *what) {
  return std::string("skf_test_") + what + "_" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Waits for a child for at most `limit`; true when it exited with status 0.
bool ChildSucceededWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the child still runs, so the loop goes on polling until the
    // deadline.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(5ms);
  }
  // A child past its limit is killed and reaped, so it does not stay in line for the lock or
  // remain as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// A child that takes the lock, reports success and releases it.
pid_t ForkAcquirer(const std::string &name) {
  pid_t pid = fork();
  if (pid == 0) {
    MutexPair *pair = nullptr;
    uint32_t rc = MutexPairAcquire(name.c_str(), &pair);
    MutexPairRelease(pair);
    // _exit ends the child here, without returning into the test body or running the parent's exit
    // handlers a second time.
    _exit(rc == 0 ? 0 : 1);
  }
  return pid;
}

struct SharedCounters {
  std::atomic<int> inside;
  std::atomic<int> violations;
  std::atomic<int> entries;
};

TEST(MutexPair, ProcessesOnOneLockRunOneAfterTheOther) {
  // The mapping is shared and made before the fork; ordinary memory would be copied, and each
  // child would count alone.
  auto *shared = static_cast<SharedCounters *>(
      mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) SharedCounters{};
  const std::string name = UniqueName("exclusion");
  constexpr int kProcesses = 4, kRounds = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        MutexPair *pair = nullptr;
        if (MutexPairAcquire(name.c_str(), &pair) != 0) _exit(2);
        // fetch_add returns the earlier value, so anything but 0 means another process is between
        // its acquire and release.
        if (shared->inside.fetch_add(1) != 0) shared->violations++;
        shared->entries++;
        std::this_thread::sleep_for(100us);
        // The count goes down before the release. In the other order the next owner could enter
        // first, see 1 and record a false violation.
        shared->inside.fetch_sub(1);
        MutexPairRelease(pair);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) EXPECT_TRUE(ChildSucceededWithin(pid, 60s));
  EXPECT_EQ(shared->violations.load(), 0);
  EXPECT_EQ(shared->entries.load(), kProcesses * kRounds);
  munmap(shared, sizeof(SharedCounters));
}

TEST(MutexPair, DifferentDevicesDoNotWaitForEachOther) {
  MutexPair *held = nullptr;
  ASSERT_EQ(MutexPairAcquire(UniqueName("deviceA").c_str(), &held), 0u);
  EXPECT_TRUE(ChildSucceededWithin(ForkAcquirer(UniqueName("deviceB")), 10s));
  MutexPairRelease(held);
}

TEST(MutexPair, AHolderKilledWithSigkillDoesNotBlockTheNextCaller) {
  const std::string name = UniqueName("abandoned");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    MutexPair *pair = nullptr;
    if (MutexPairAcquire(name.c_str(), &pair) != 0) _exit(1);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c;
  // The byte arrives only after the holder has acquired the lock, so the kill cannot come too
  // early.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(holder, SIGKILL);
  int status;
  // Waiting here makes sure that the holder has really ended before the next caller tries.
  waitpid(holder, &status, 0);
  EXPECT_TRUE(ChildSucceededWithin(ForkAcquirer(name), 10s));
  // And the lock is healthy afterwards, in this process too.
  MutexPair *pair = nullptr;
  EXPECT_EQ(MutexPairAcquire(name.c_str(), &pair), 0u);
  MutexPairRelease(pair);
  close(ready[0]);
  close(ready[1]);
}

TEST(MutexPair, TheOwnerTakesItAgainWithoutBlocking) {
  const std::string name = UniqueName("recursive");
  MutexPair *outer = nullptr, *inner = nullptr;
  ASSERT_EQ(MutexPairAcquire(name.c_str(), &outer), 0u);
  ASSERT_EQ(MutexPairAcquire(name.c_str(), &inner), 0u);
  MutexPairRelease(inner);
  // Still held once: another process must wait.
  pid_t waiter = ForkAcquirer(name);
  // Two acquires and one release leave the lock held, so the child is still waiting after 300 ms
  // and is killed in line. The last check shows that this does not block later callers.
  EXPECT_FALSE(ChildSucceededWithin(waiter, 300ms));
  MutexPairRelease(outer);
  EXPECT_TRUE(ChildSucceededWithin(ForkAcquirer(name), 10s));
}

TEST(MutexPair, AReleaseByAThreadThatDoesNotOwnTheLockReleasesNothing) {
  const std::string name = UniqueName("owner");
  MutexPair *pair = nullptr;
  ASSERT_EQ(MutexPairAcquire(name.c_str(), &pair), 0u);
  // Another thread releases the record: the mutexes stay owned by this thread.
  std::thread([pair] { MutexPairRelease(pair); }).join();
  EXPECT_FALSE(ChildSucceededWithin(ForkAcquirer(name), 300ms));
  // The record has already been given to a release, so the owner reaches its two mutexes by name
  // instead. Both must be unlocked before another process can pass.
  platform::NamedMutex *first = platform::NamedMutex::Open(name, nullptr);
  platform::NamedMutex *second = platform::NamedMutex::Open("Global\\" + name + "_EX", nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Unlock());
  EXPECT_TRUE(second->Unlock());
  EXPECT_TRUE(ChildSucceededWithin(ForkAcquirer(name), 10s));
}

TEST(NamedMutex, PlainNamesArePrivateToTheUserAndGlobalNamesAreShared) {
  const std::string name = UniqueName("modes");
  MutexPair *pair = nullptr;
  ASSERT_EQ(MutexPairAcquire(name.c_str(), &pair), 0u);
  MutexPairRelease(pair);
  struct stat plain {}, global {};
  ASSERT_EQ(stat(platform::NamedMutexPath(name).c_str(), &plain), 0);
  ASSERT_EQ(stat(platform::NamedMutexPath("Global\\" + name + "_EX").c_str(), &global), 0);
  EXPECT_EQ(plain.st_mode & 0777, 0600u);
  EXPECT_EQ(global.st_mode & 0777, 0666u);
  // A name cannot reach outside the lock directory.
  EXPECT_EQ(platform::NamedMutexPath("../../etc/x").find('/', 9), std::string::npos);
}

TEST(MutexPair, RefusesANullName) {
  MutexPair *pair = nullptr;
  EXPECT_EQ(MutexPairAcquire(nullptr, &pair), static_cast<uint32_t>(0x0A000006));
  EXPECT_EQ(pair, nullptr);
}

}  // namespace
}  // namespace skf
