// Pieces shared by the benchmarks: seeded random inputs and the SM3 digest
// loops of the engine and of OpenSSL, so every figure pairs the same work.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engines/sm3.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

inline Bytes Random(size_t n) {
  static std::mt19937 rng(1);
  Bytes out(n);
  for (auto &b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One SM3 digest of data per iteration, through the module's engine.
inline void EngineSm3Loop(benchmark::State &state, const Bytes &data) {
  uint8_t digest[32];
  for (auto _ : state) {
    Sm3Digest(data.data(), static_cast<ULONG>(data.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The same work through OpenSSL's EVP digest interface.
inline void OpensslSm3Loop(benchmark::State &state, const Bytes &data) {
  uint8_t digest[32];
  unsigned int len = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sm3(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

}  // namespace bench
