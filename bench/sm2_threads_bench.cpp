// Calls on one device from several threads at once, against one thread
// doing the same number of calls: SKF_ExtECCSign and SKF_Encrypt of 8 KiB
// (SM4-ECB, SKF_EncryptInit and SKF_Encrypt per message) on one connected
// device of a name no other program uses. Calls on one device are exclusive
// (they take its API lock), so the best N threads can do is the rate of one;
// the figure shows what the lock's hand-overs cost. Each iteration is a
// batch of calls shared out among the threads, timed on the wall clock;
// "<N>-threads/<what>" is measured against "1-thread/<what>". Run it on at
// least as many CPUs as threads (scripts/bench.sh --threads pins it to a set
// of CPUs); on one CPU the lock hands over by waking each waiter in turn.
//
// The "SM2-ExtECCSign-unlocked" rows sign through a handle that names no
// device: such a call takes no lock, so they show the engine alone. The
// "-process-mutex" rows make the same calls one at a time under one
// std::mutex of the process (glibc's, which lets a releasing thread take it
// again at once), so the device's lock is never contended: what exclusive
// calls reach on this machine with a plain process-local lock, the
// reference for the device lock's rows.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <skf.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "device/device_registry.h"

namespace {

// One key pair as the caller's private-key blob.
ECCPRIVATEKEYBLOB MakeKey() {
  ECCPRIVATEKEYBLOB pri{};
  EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  BIGNUM *bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &bn);
  BN_bn2binpad(bn, pri.PrivateKey + 32, 32);
  BN_clear_free(bn);
  EVP_PKEY_free(pkey);
  pri.BitLen = 256;
  return pri;
}

const ECCPRIVATEKEYBLOB &Key() {
  static const ECCPRIVATEKEYBLOB key = MakeKey();
  return key;
}

const bench::Bytes kDigest = bench::Random(32);
const bench::Bytes kKey = bench::Random(16);
const bench::Bytes kPlain = bench::Random(8 << 10);

// The device every thread calls on, registered under a name of its own.
DEVHANDLE Device() {
  static const DEVHANDLE dev = bench::RegisteredDevice("bench-threads-");
  return dev;
}

// A handle that names no device: its calls take no lock.
DEVHANDLE NoDevice() {
  static int unregistered;
  return &unregistered;
}

// What one thread does for `calls` calls.
using Work = void (*)(DEVHANDLE dev, int calls);

// The "-process-mutex" rows make each call under g_calls; the others take
// no lock of their own.
std::mutex g_calls;
struct NoGuard {
  explicit NoGuard(std::mutex &) {}
};
using OneAtATime = std::lock_guard<std::mutex>;

template <typename Guard>
void Sign(DEVHANDLE dev, int calls) {
  ECCPRIVATEKEYBLOB key = Key();
  BYTE digest[32];
  std::memcpy(digest, kDigest.data(), sizeof digest);
  ECCSIGNATUREBLOB sig{};
  for (int i = 0; i < calls; ++i) {
    Guard guard(g_calls);
    benchmark::DoNotOptimize(SKF_ExtECCSign(dev, &key, digest, 32, &sig));
  }
}

template <typename Guard>
void Encrypt(DEVHANDLE dev, int calls) {
  HANDLE key = nullptr;
  SKF_SetSymmKey(dev, const_cast<BYTE *>(kKey.data()), SGD_SM4_ECB, &key);
  BLOCKCIPHERPARAM param{};
  std::vector<BYTE> out(kPlain.size());
  for (int i = 0; i < calls; ++i) {
    ULONG len = ULONG(out.size());
    {
      Guard guard(g_calls);
      SKF_EncryptInit(key, param);
    }
    Guard guard(g_calls);
    benchmark::DoNotOptimize(SKF_Encrypt(key, const_cast<BYTE *>(kPlain.data()), ULONG(kPlain.size()), out.data(), &len));
  }
  SKF_CloseHandle(key);
}

// One batch of `total` calls shared out among `threads` threads started
// together; the iteration's time is the batch's wall-clock time.
void Batch(benchmark::State &state, Work work, DEVHANDLE dev, int threads, int total) {
  for (auto _ : state) {
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        work(dev, total / threads + (t < total % threads ? 1 : 0));
      });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto &t : pool) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * total);
  if (dev == NoDevice()) state.SetLabel("hDev names no device: no API lock");
}

void Register(const char *what, Work work, DEVHANDLE (*dev)(), int total) {
  for (int threads : {1, 2, 4, 8}) {
    const std::string kind = std::to_string(threads) + (threads == 1 ? "-thread" : "-threads");
    benchmark::RegisterBenchmark((kind + "/" + what).c_str(),
                                 [=](benchmark::State &state) { Batch(state, work, dev(), threads, total); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char **argv) {
  Register("SM2-ExtECCSign", Sign<NoGuard>, Device, 800);
  Register("SKF_Encrypt-SM4-ECB-8KiB", Encrypt<NoGuard>, Device, 4000);
  Register("SM2-ExtECCSign-unlocked", Sign<NoGuard>, NoDevice, 800);
  Register("SM2-ExtECCSign-process-mutex", Sign<OneAtATime>, Device, 800);
  Register("SKF_Encrypt-SM4-ECB-8KiB-process-mutex", Encrypt<OneAtATime>, Device, 4000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
