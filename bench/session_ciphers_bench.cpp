// SM4 session-key work through the exported functions beside the engine
// call it runs on and OpenSSL 3's EVP doing the same work, in the same run:
// "Export/<what>" is SKF_Encrypt, SKF_Decrypt or SKF_Mac on a session key
// of a connected device (API lock, checks, cipher session), "Engine/<what>"
// the bare SM4 engine call, "OpenSSL/<what>" EVP with the cipher fetched
// once, the key set once and the IV reset per message. The short-message
// rows (16 and 64 bytes) start every message afresh: SKF_EncryptInit (or
// SKF_DecryptInit) and one SKF_Encrypt (SKF_Decrypt) per message, beside
// EVP's re-initialisation with the IV and one update and final.
//
// scripts/bench.sh runs each side in its own process, pinned, in
// alternating rounds, and reports the median ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <skf.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device/device_registry.h"
#include "engines/sm4.h"

namespace {

using bench::Bytes;
using bench::Random;

// One key and one IV serve all three sides, so their rows differ in the code path and not in the
// key material.
const Bytes kKey = Random(16);
const Bytes kIv = Random(16);

// kMac has its own path only in Export. Engine and Openssl send it through their default branches,
// where it is timed as CBC encryption.
enum class Work { kEcb, kCbcEncrypt, kCbcDecrypt, kOfb, kMac };

// Both CBC directions share one algorithm id; the init call made in Export sets the direction.
ULONG AlgOf(Work w) {
  switch (w) {
    case Work::kEcb: return SGD_SM4_ECB;
    case Work::kOfb: return SGD_SM4_OFB;
    case Work::kMac: return SGD_SM4_MAC;
    default: return SGD_SM4_CBC;
  }
}

const EVP_CIPHER *EvpOf(Work w) {
  switch (w) {
    case Work::kEcb: return bench::Sm4Cipher("SM4-ECB");
    case Work::kOfb: return bench::Sm4Cipher("SM4-OFB");
    default: return bench::Sm4Cipher("SM4-CBC");
  }
}

// Bulk rows keep one session running; short rows start it for every message.
bool Short(const benchmark::State &state) { return state.range(0) <= 64; }

DEVHANDLE Device() {
  static const DEVHANDLE dev = bench::RegisteredDevice("bench-sessions-");
  return dev;
}

// Fields other than the IV and its length stay zero from the braces.
BLOCKCIPHERPARAM Param() {
  BLOCKCIPHERPARAM p{};
  std::memcpy(p.IV, kIv.data(), 16);
  p.IVLen = 16;
  return p;
}

void Export(benchmark::State &state, Work w) {
  const size_t n = size_t(state.range(0));
  Bytes in = Random(n), out(n + 16);
  HANDLE key = nullptr;
  SKF_SetSymmKey(Device(), const_cast<BYTE *>(kKey.data()), AlgOf(w), &key);
  BLOCKCIPHERPARAM p = Param();
  HANDLE mac = nullptr;
  if (w == Work::kMac) {
    SKF_MacInit(key, &p, &mac);
  } else if (w == Work::kCbcDecrypt) {
    SKF_DecryptInit(key, p);
  } else {
    SKF_EncryptInit(key, p);
  }
  const bool restart = Short(state) && w != Work::kMac;
  for (auto _ : state) {
    ULONG len = ULONG(out.size());
    if (restart && (w == Work::kCbcDecrypt ? SKF_DecryptInit(key, p) : SKF_EncryptInit(key, p)) != SAR_OK) {
      state.SkipWithError("the init failed");
    }
    ULONG rc = w == Work::kMac          ? SKF_Mac(mac, in.data(), ULONG(n), out.data(), &len)
               : w == Work::kCbcDecrypt ? SKF_Decrypt(key, in.data(), ULONG(n), out.data(), &len)
                                        : SKF_Encrypt(key, in.data(), ULONG(n), out.data(), &len);
    if (rc != SAR_OK) state.SkipWithError("the export failed");
    benchmark::DoNotOptimize(out.data());
  }
  SKF_CloseHandle(mac);
  SKF_CloseHandle(key);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Passes the raw key on every call, so key expansion is part of each iteration here, unlike in
// Openssl.
void Engine(benchmark::State &state, Work w) {
  const size_t n = size_t(state.range(0));
  Bytes in = Random(n), out(n);
  uint8_t iv[16];
  for (auto _ : state) {
    switch (w) {
      case Work::kEcb: Sm4EcbEncrypt(kKey.data(), ULONG(n), in.data(), out.data()); break;
      case Work::kCbcDecrypt: Sm4CbcDecrypt(kKey.data(), in.data(), kIv.data(), ULONG(n), out.data()); break;
      case Work::kOfb: Sm4OfbCrypt(kKey.data(), kIv.data(), in.data(), ULONG(n), out.data(), iv); break;
      // Covers kCbcEncrypt and kMac.
      default: Sm4CbcEncrypt(kKey.data(), in.data(), out.data(), kIv.data(), ULONG(n)); break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void Openssl(benchmark::State &state, Work w) {
  const size_t n = size_t(state.range(0));
  Bytes in = Random(n), out(n + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const int encrypt = w == Work::kCbcDecrypt ? 0 : 1;
  EVP_CipherInit_ex(ctx, EvpOf(w), nullptr, kKey.data(), kIv.data(), encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int len = 0, tail = 0;
    // Null cipher and key keep the ones set before the loop. Only the IV is loaded again, so each
    // message starts a new chain without another key expansion.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv.data(), encrypt);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(n));
    EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

std::string SizeName(int64_t size) {
  return size >= (1 << 20) ? std::to_string(size >> 20) + "MiB"
         : size >= (1 << 10) ? std::to_string(size >> 10) + "KiB"
                             : std::to_string(size) + "B";
}

void Register(const char *what, Work w, std::initializer_list<int64_t> sizes) {
  for (int64_t size : sizes) {
    std::string suffix = std::string(what) + "-" + SizeName(size);
    benchmark::RegisterBenchmark(("Export/" + suffix).c_str(), Export, w)->Arg(size);
    benchmark::RegisterBenchmark(("Engine/" + suffix).c_str(), Engine, w)->Arg(size);
    benchmark::RegisterBenchmark(("OpenSSL/" + suffix).c_str(), Openssl, w)->Arg(size);
  }
}

}  // namespace

int main(int argc, char **argv) {
  Register("SM4-ECB", Work::kEcb, {16, 64, 8 << 10, 1 << 20});
  Register("SM4-CBC-encrypt", Work::kCbcEncrypt, {64, 8 << 10, 1 << 20});
  Register("SM4-CBC-decrypt", Work::kCbcDecrypt, {64, 8 << 10, 1 << 20});
  Register("SM4-OFB", Work::kOfb, {64, 8 << 10, 1 << 20});
  Register("SM4-MAC", Work::kMac, {8 << 10, 1 << 20});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
