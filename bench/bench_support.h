// Pieces shared by the benchmarks: seeded random inputs, OpenSSL algorithms
// fetched once, and the SM3 digest loops of the engine and of OpenSSL, so
// every figure pairs the same work. OpenSSL is used as an application tuned
// for speed uses it: every algorithm fetched once, every context made once
// and re-initialised per message.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_registry.h"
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

// A device registered under a name no other program uses (the prefix and
// this process's id), so that every call on it takes an API lock of its own
// as it would for a caller's connected token. No token is behind it.
inline DEVHANDLE RegisteredDevice(const std::string &prefix) {
  DEVHANDLE h = nullptr;
  skf::DeviceAdd(1, prefix + std::to_string(getpid()), &h);
  return h;
}

// OpenSSL's SM3 and SM4 modes, fetched once for the process: the legacy
// EVP_sm3()/EVP_sm4_*() objects make every init look the algorithm up by
// name again, which no application tuned for speed pays per message.
inline const EVP_MD *Sm3Md() {
  static EVP_MD *const md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  return md;
}
inline const EVP_CIPHER *Sm4Cipher(const char *name) {
  static EVP_CIPHER *const ecb = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  static EVP_CIPHER *const cbc = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
  static EVP_CIPHER *const ofb = EVP_CIPHER_fetch(nullptr, "SM4-OFB", nullptr);
  const std::string_view n(name);
  return n == "SM4-ECB" ? ecb : n == "SM4-OFB" ? ofb : cbc;
}

// The same work through OpenSSL's EVP digest interface: one context,
// re-initialised with the fetched digest for every message.
inline void OpensslSm3Loop(benchmark::State &state, const Bytes &data) {
  uint8_t digest[32];
  unsigned int len = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, Sm3Md(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

}  // namespace bench
