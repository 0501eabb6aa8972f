// SKF_ExtECCSign from several threads at once, each with a device handle of
// its own, against one thread: the SM2 engine serialises nothing, so the
// rate grows with the threads (run it on at least as many free CPUs as the
// largest thread count, e.g. taskset -c 0-7). The rows report signatures per
// second over wall-clock time for all threads together.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <skf.h>

#include <cstring>

#include "bench_support.h"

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

// A handle per thread; the external-key exports take the API lock of the
// device a handle names.
DEVHANDLE HandleOf(int thread) {
  static int handles[64];
  return &handles[thread % 64];
}

void ExportSm2SignThreads(benchmark::State &state) {
  ECCPRIVATEKEYBLOB key = Key();
  BYTE digest[32];
  std::memcpy(digest, kDigest.data(), sizeof digest);
  ECCSIGNATUREBLOB sig{};
  const DEVHANDLE device = HandleOf(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(SKF_ExtECCSign(device, &key, digest, 32, &sig));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ExportSm2SignThreads)->Name("Threads/SM2-ExtECCSign")->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
