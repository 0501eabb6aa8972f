// How long a caller waits for a device's API lock while others loop on the
// same device: several threads of one process, and several processes, each
// take the lock, hold it for a token call's worth of work and take it again
// at once. The figure is the longest single wait of any caller
// ("max_wait_ms"); with callers served in turn it stays near the number of
// callers times the hold time.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "frame/mutex_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(2);
constexpr auto kHoldTime = std::chrono::microseconds(200);

// What every caller reports, in memory shared with forked callers.
struct Figures {
  std::atomic<int64_t> max_wait_ns{0};
  std::atomic<int64_t> calls{0};
};

void RecordMax(std::atomic<int64_t> &max, int64_t value) {
  int64_t seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

// Busy work while holding the lock, standing for a token call.
void Hold() {
  const auto until = Clock::now() + kHoldTime;
  while (Clock::now() < until) {
  }
}

// One caller: takes and releases the lock until the deadline.
void Loop(const std::string &name, Clock::time_point deadline, Figures *figures) {
  int64_t worst = 0, calls = 0;
  while (Clock::now() < deadline) {
    const auto asked = Clock::now();
    skf::MutexPair *pair = nullptr;
    if (skf::MutexPairAcquire(name.c_str(), &pair) != 0) break;
    worst = std::max<int64_t>(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked).count());
    Hold();
    skf::MutexPairRelease(pair);
    ++calls;
  }
  RecordMax(figures->max_wait_ns, worst);
  figures->calls += calls;
}

std::string LockName() {
  return skf::DeviceLockName(skf::kApiLockPrefix, ("USBKEY  BENCH" + std::to_string(getpid())).c_str());
}

void Report(benchmark::State &state, const Figures &figures) {
  state.counters["max_wait_ms"] = double(figures.max_wait_ns.load()) / 1e6;
  state.counters["calls"] = double(figures.calls.load());
}

void BM_LongestWaitAmongThreads(benchmark::State &state) {
  const std::string name = LockName();
  Figures figures;
  for (auto _ : state) {
    const auto deadline = Clock::now() + kRunTime;
    std::vector<std::thread> callers;
    for (int i = 0; i < state.range(0); ++i) callers.emplace_back(Loop, name, deadline, &figures);
    for (auto &t : callers) t.join();
  }
  Report(state, figures);
}
BENCHMARK(BM_LongestWaitAmongThreads)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LongestWaitAmongProcesses(benchmark::State &state) {
  const std::string name = LockName();
  void *memory = mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    state.SkipWithError("no shared memory");
    return;
  }
  auto *figures = new (memory) Figures;
  for (auto _ : state) {
    const auto deadline = Clock::now() + kRunTime;
    std::vector<pid_t> callers;
    for (int i = 0; i < state.range(0); ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        Loop(name, deadline, figures);
        _exit(0);
      }
      callers.push_back(pid);
    }
    for (pid_t pid : callers) waitpid(pid, nullptr, 0);
  }
  Report(state, *figures);
  munmap(memory, sizeof(Figures));
}
BENCHMARK(BM_LongestWaitAmongProcesses)->Arg(12)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
