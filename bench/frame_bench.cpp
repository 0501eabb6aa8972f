// The cost of the cross-process API lock around every call, next to an
// uncontended process-local mutex measured in the same run.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "frame/mutex_pair.h"

namespace {

void BM_ApiLockAcquireRelease(benchmark::State &state) {
  // A device name no other program uses: another caller's calls would
  // make this a contended lock.
  const std::string device = "BENCH-FRAME-" + std::to_string(getpid());
  const std::string name = skf::DeviceLockName(skf::kApiLockPrefix, device.c_str());
  for (auto _ : state) {
    skf::MutexPair *pair = nullptr;
    benchmark::DoNotOptimize(skf::MutexPairAcquire(name.c_str(), &pair));
    skf::MutexPairRelease(pair);
  }
}
BENCHMARK(BM_ApiLockAcquireRelease);

void BM_PthreadMutexLockUnlock(benchmark::State &state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&mutex);
  }
}
BENCHMARK(BM_PthreadMutexLockUnlock);

}  // namespace

BENCHMARK_MAIN();
