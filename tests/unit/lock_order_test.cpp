// Named mutexes hand over in order: waiters are served in the order they
// arrived, an owner that asks again queues behind them (threads in runs of
// calls exclude each other and each get in; one never goes ahead of a
// waiter of another process), a waiter killed in
// line holds nobody up, the next owner learns that a holder ended, a lock
// file of another layout is refused, and processes of another build (a
// 32-bit one beside a 64-bit one) exclude each other on one lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/mutex_pair.h"
#include "platform/named_mutex.h"

namespace skf::platform {
namespace {

using namespace std::chrono_literals;

std::string UniqueName(const char *what) {
  return std::string("skf_test_") + what + "_" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Polls until the condition holds; false after a generous limit (a hang guard, not a timing check).
bool Eventually(const std::function<bool()> &condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// One byte from fd, or 0 when none comes within `limit`.
char ReadByte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(fd, &c, 1) == 1) return c;
  return 0;
}

// The order in which owners entered: each writes its letter while it owns the mutex.
struct EntryLog {
  int fds[2] = {-1, -1};
  EntryLog() {
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~EntryLog() {
    close(fds[0]);
    close(fds[1]);
  }
  void Enter(char who) const { (void)!write(fds[1], &who, 1); }
  std::string Read() const {
    std::string out;
    char c;
    while (read(fds[0], &c, 1) == 1) out.push_back(c);
    return out;
  }
};

// A caller that takes the mutex, logs its entry and lets go, on a thread
// of this process or in a forked process.
class Waiter {
 public:
  Waiter(bool in_process, const std::string &name, const EntryLog &log, char who) {
    auto body = [name, &log, who] {
      NamedMutex *m = NamedMutex::Open(name, nullptr);
      if (!m || m->Lock() == MutexWait::kFailed) return false;
      log.Enter(who);
      m->Unlock();
      return true;
    };
    if (in_process) {
      pid_ = fork();
      if (pid_ == 0) _exit(body() ? 0 : 1);
    } else {
      thread_ = std::thread(body);
    }
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Finish();
  }
  // True when the caller ended normally.
  bool Finish() {
    if (thread_.joinable()) thread_.join();
    if (pid_ <= 0) return true;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~Waiter() { Finish(); }

 private:
  pid_t pid_ = -1;
  std::thread thread_;
};

// Waits until `count` more callers than `base` have arrived at the mutex.
void AwaitArrivals(const NamedMutex *m, uint32_t base, uint32_t count) {
  ASSERT_TRUE(Eventually([&] { return m->Arrivals() - base >= count; }));
}

// A mutex of the test's own, owned by the test's thread from the start.
class LockOrder : public ::testing::TestWithParam<bool> {  // waiters in processes?
 protected:
  void SetUp() override {
    m = NamedMutex::Open(name, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->Lock(), MutexWait::kFailed);
  }
  const std::string name = UniqueName("order");
  NamedMutex *m = nullptr;
  EntryLog log;
};

TEST_P(LockOrder, WaitersAreServedInTheOrderTheyArrived) {
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (char who : std::string("BCDE")) {
    const uint32_t base = m->Arrivals();
    waiters.push_back(std::make_unique<Waiter>(GetParam(), name, log, who));
    AwaitArrivals(m, base, 1);
  }
  m->Unlock();
  for (auto &w : waiters) EXPECT_TRUE(w->Finish());
  EXPECT_EQ(log.Read(), "BCDE");
}

TEST_P(LockOrder, AnOwnerThatAsksAgainQueuesBehindAWaiter) {
  log.Enter('A');
  const uint32_t base = m->Arrivals();
  Waiter waiter(GetParam(), name, log, 'B');
  AwaitArrivals(m, base, 1);
  m->Unlock();
  ASSERT_NE(m->Lock(), MutexWait::kFailed);
  log.Enter('a');
  m->Unlock();
  EXPECT_TRUE(waiter.Finish());
  EXPECT_EQ(log.Read(), "ABa");
}

TEST_P(LockOrder, AWaiterKilledInLineHoldsNobodyUpAndLetsNobodyIn) {
  uint32_t base = m->Arrivals();
  Waiter doomed(true, name, log, 'X');
  AwaitArrivals(m, base, 1);
  doomed.Kill();
  base = m->Arrivals();
  Waiter next(GetParam(), name, log, 'C');
  AwaitArrivals(m, base, 1);
  std::this_thread::sleep_for(50ms);  // a chance to slip past the owner
  EXPECT_EQ(log.Read(), "") << "entered while the mutex was owned";
  m->Unlock();
  EXPECT_TRUE(next.Finish());
  EXPECT_EQ(log.Read(), "C");
  // The killed waiter held nothing: the mutex is free and healthy.
  EXPECT_EQ(m->Lock(), MutexWait::kAcquired);
  m->Unlock();
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, LockOrder, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Processes" : "Threads"; });

// ---- runs of calls ----------------------------------------------------------

// Threads calling one after another without a pause, as a client's worker
// threads do on one device: each call finds nobody else inside, every call
// is counted, and each thread gets in, also while the first one keeps
// calling until all the others are done (a thread in a run of calls may
// keep its turn for a while, never for good). Threads end in the middle of
// the others' runs, leaving their kept turns to be taken over; the mutex is
// free and unabandoned afterwards, also for another process.
class RunsOfCalls : public ::testing::TestWithParam<int> {};  // threads

TEST_P(RunsOfCalls, ExcludeEachOtherAndLetEveryThreadIn) {
  const std::string name = UniqueName("runs") + std::to_string(GetParam());
  NamedMutex *m = NamedMutex::Open(name, nullptr);
  ASSERT_NE(m, nullptr);
  constexpr int kCalls = 20'000;
  std::atomic<bool> inside{false}, overlapped{false}, others_done{false};
  std::atomic<int> finished{0};
  long counted = 0;  // written only inside the mutex
  auto call = [&] {
    if (m->Lock() != MutexWait::kAcquired) overlapped = true;
    if (inside.exchange(true)) overlapped = true;
    ++counted;
    inside = false;
    m->Unlock();
  };
  long hog_calls = 0;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // calls until every other thread is done
    while (!others_done.load()) {
      call();
      ++hog_calls;
    }
  });
  for (int t = 1; t < GetParam(); ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) call();
      ++finished;
    });
  }
  const bool all_in = Eventually([&] { return finished.load() == GetParam() - 1; });
  others_done = true;
  for (auto &t : threads) t.join();
  ASSERT_TRUE(all_in) << "a thread was shut out by one in a run of calls";
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counted, hog_calls + long{kCalls} * (GetParam() - 1));
  pid_t child = fork();
  if (child == 0) {
    NamedMutex *again = NamedMutex::Open(name, nullptr);
    _exit(again && again->Lock() == MutexWait::kAcquired && again->Unlock() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process could not take the mutex";
  EXPECT_EQ(m->Lock(), MutexWait::kAcquired);
  m->Unlock();
}

INSTANTIATE_TEST_SUITE_P(Threads, RunsOfCalls, ::testing::Values(2, 4, 8));

// A thread in a run of calls never keeps its turn from a waiter of another
// process: the owner hands over to a thread (B) and asks again at once, so
// it gets the turn back as a thread in a run of calls; a process (C) then
// waits, and the owner asking again right after its release queues behind
// it. (C is forked beforehand and only asked to wait now, so that it comes
// while the owner's turn may still be kept.)
TEST_F(LockOrder, AThreadInARunOfCallsQueuesBehindAWaiterOfAnotherProcess) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t process_waiter = fork();
  if (process_waiter == 0) {
    NamedMutex *mine = NamedMutex::Open(name, nullptr);
    char c = 0;
    if (read(go[0], &c, 1) != 1 || mine->Lock() == MutexWait::kFailed) _exit(1);
    log.Enter('C');
    mine->Unlock();
    _exit(0);
  }
  uint32_t base = m->Arrivals();
  Waiter thread_waiter(false, name, log, 'B');
  AwaitArrivals(m, base, 1);
  m->Unlock();
  ASSERT_NE(m->Lock(), MutexWait::kFailed);  // at once, behind B
  EXPECT_TRUE(thread_waiter.Finish());
  base = m->Arrivals();
  (void)!write(go[1], "g", 1);
  for (auto limit = std::chrono::steady_clock::now() + 20s; m->Arrivals() == base;) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the process never came";
    std::this_thread::yield();
  }
  m->Unlock();
  ASSERT_NE(m->Lock(), MutexWait::kFailed);
  log.Enter('a');
  m->Unlock();
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(process_waiter, &status, WNOHANG) == process_waiter; });
  if (!ended) {
    kill(process_waiter, SIGKILL);
    waitpid(process_waiter, &status, 0);
  }
  close(go[0]);
  close(go[1]);
  EXPECT_TRUE(ended) << "the process was kept waiting";
  EXPECT_EQ(log.Read(), "BCa");
}

// The holder ends without unlocking: its thread returns, or its process is killed.
void EndWhileHolding(bool kill_process, const std::string &name) {
  if (!kill_process) {
    std::thread([&] { NamedMutex::Open(name, nullptr)->Lock(); }).join();
    return;
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    NamedMutex::Open(name, nullptr)->Lock();
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  EXPECT_EQ(ReadByte(ready[0], 20s), 'x');
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

class LockAbandonment : public ::testing::TestWithParam<bool> {};  // process killed?

TEST_P(LockAbandonment, TheNextOwnerLearnsThatTheHolderEnded) {
  const std::string name = UniqueName("ended");
  NamedMutex *m = NamedMutex::Open(name, nullptr);
  ASSERT_NE(m, nullptr);
  EndWhileHolding(GetParam(), name);
  EXPECT_EQ(m->Lock(), MutexWait::kAbandoned);
  m->Unlock();
  EXPECT_EQ(m->Lock(), MutexWait::kAcquired) << "a release clears the abandonment";
  m->Unlock();
}

INSTANTIATE_TEST_SUITE_P(ThreadEndsOrProcessKilled, LockAbandonment, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ProcessKilled" : "ThreadEnded"; });

// How a thread of its own takes m (and then releases it); none when it has
// not got it within 10 s, for a mutex left owned by an ended thread.
std::optional<MutexWait> TakeOnAnotherThread(NamedMutex *m) {
  auto taken = std::make_shared<std::promise<MutexWait>>();
  std::future<MutexWait> outcome = taken->get_future();
  std::thread([m, taken] {
    const MutexWait wait = m->Lock();
    m->Unlock();
    taken->set_value(wait);
  }).detach();
  if (outcome.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return outcome.get();
}

// A thread that ends holding several mutexes, after releasing one it took
// before them, abandons each of those it still holds and nothing else.
TEST(LockAbandonment, AThreadEndingWithSeveralHeldAbandonsEachOfThem) {
  NamedMutex *released = NamedMutex::Open(UniqueName("released"), nullptr);
  NamedMutex *held = NamedMutex::Open(UniqueName("held"), nullptr);
  NamedMutex *nested = NamedMutex::Open(UniqueName("nested"), nullptr);
  ASSERT_TRUE(released && held && nested);
  std::thread([&] {
    released->Lock();
    held->Lock();
    nested->Lock();
    nested->Lock();
    nested->Unlock();  // still held once
    EXPECT_TRUE(released->Unlock());
  }).join();
  EXPECT_EQ(TakeOnAnotherThread(released), MutexWait::kAcquired);
  EXPECT_EQ(TakeOnAnotherThread(held), MutexWait::kAbandoned);
  EXPECT_EQ(TakeOnAnotherThread(nested), MutexWait::kAbandoned);
}

TEST(NamedMutexFile, HasOneSizeAndAFileOfAnotherSizeIsRefusedNotReinterpreted) {
  const std::string name = UniqueName("layout");
  ASSERT_NE(NamedMutex::Open(name, nullptr), nullptr);
  struct stat st {};
  ASSERT_EQ(stat(NamedMutexPath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32 + 8 * 256);

  // A file under the name with the right magic and version but a larger
  // size (the earlier layout held a 64-bit pthread mutex) is refused.
  const std::string other = UniqueName("layout_other");
  int fd = open(NamedMutexPath(other).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const uint32_t header[2] = {0x534B464D, 5};
  ASSERT_EQ(write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
  ASSERT_EQ(ftruncate(fd, 56), 0);
  close(fd);
  int error = 0;
  EXPECT_EQ(NamedMutex::Open(other, &error), nullptr);
  EXPECT_EQ(error, EINVAL);
  unlink(NamedMutexPath(other).c_str());
}

// ---- a process of another build on one lock -------------------------------

// The lock peer of this build, and of another architecture's build when
// this one was configured with it (the 32-bit build beside the 64-bit one).
std::vector<std::string> LockPeers() {
  std::vector<std::string> peers = {SKF_LOCK_PEER};
#ifdef SKF_OTHER_ARCH_LOCK_PEER
  peers.push_back(SKF_OTHER_ARCH_LOCK_PEER);
#endif
  return peers;
}

struct Peer {
  pid_t pid = -1;
  int to = -1, from = -1;
  Peer(const std::string &program, const std::string &name) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(down[0], 0);
      dup2(up[1], 1);
      execl(program.c_str(), program.c_str(), name.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(down[0]);
    close(up[1]);
    to = down[1];
    from = up[0];
  }
  void LetGo() const { (void)!write(to, "g", 1); }
  // True when the peer exited with status 0.
  bool Finish() {
    int status = 0;
    if (pid > 0 && !Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);  // stuck: the test fails
      waitpid(pid, &status, 0);
      status = -1;
    }
    pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~Peer() {
    if (pid > 0) Finish();
    close(to);
    close(from);
  }
};

class LockPeer : public ::testing::TestWithParam<std::string> {  // the peer program
 protected:
  void SetUp() override {
    program = GetParam();
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is missing";
    name = UniqueName("peer");
    first = NamedMutex::Open(name, nullptr);
    ASSERT_NE(first, nullptr);
  }
  std::string program, name;
  NamedMutex *first = nullptr;
};

TEST_P(LockPeer, WaitsWhileThisProcessHoldsTheLock) {
  MutexPair *pair = nullptr;
  ASSERT_EQ(MutexPairAcquire(name.c_str(), &pair), 0u);
  const uint32_t base = first->Arrivals();
  Peer peer(program, name);
  ASSERT_GT(peer.pid, 0);
  AwaitArrivals(first, base, 1);
  EXPECT_EQ(ReadByte(peer.from, 50ms), 0) << "the peer took a held lock";
  MutexPairRelease(pair);
  EXPECT_EQ(ReadByte(peer.from, 20s), 'L');
  peer.LetGo();
  EXPECT_EQ(ReadByte(peer.from, 20s), 'U');
  EXPECT_TRUE(peer.Finish());
}

TEST_P(LockPeer, HoldsThisProcessOffWhileItHoldsTheLock) {
  Peer peer(program, name);
  ASSERT_GT(peer.pid, 0);
  ASSERT_EQ(ReadByte(peer.from, 20s), 'L');
  const uint32_t base = first->Arrivals();
  std::atomic<bool> acquired{false};
  std::thread releaser([&] {
    AwaitArrivals(first, base, 1);
    std::this_thread::sleep_for(50ms);  // a chance to take the held lock
    EXPECT_FALSE(acquired.load()) << "took the lock the peer holds";
    peer.LetGo();
  });
  MutexPair *pair = nullptr;
  EXPECT_EQ(MutexPairAcquire(name.c_str(), &pair), 0u);
  acquired = true;
  releaser.join();
  MutexPairRelease(pair);
  EXPECT_EQ(ReadByte(peer.from, 20s), 'U');
  EXPECT_TRUE(peer.Finish());
}

INSTANTIATE_TEST_SUITE_P(Builds, LockPeer, ::testing::ValuesIn(LockPeers()),
                         [](const auto &info) { return info.index == 0 ? "ThisBuild" : "OtherArchitecture"; });

}  // namespace
}  // namespace skf::platform
