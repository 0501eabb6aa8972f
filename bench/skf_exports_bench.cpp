// The host-side exports beside the engine they run on and OpenSSL 3's EVP
// doing the same work, in the same run: "Export/<what>" is the exported
// function (lock, checks, blob conversion, engine protocol), "Engine/<what>"
// the bare engine call under its protocol, "OpenSSL/<what>" the EVP call;
// "Cost/<what>" rows time the pieces of one exported path.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <skf.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device/device_registry.h"
#include "frame/call_frame.h"
#include "sessions/hash.h"
#include "engines/sm2.h"
#include "engines/sm3.h"

namespace {

using bench::Bytes;
using bench::Random;

// One SM2 key pair in OpenSSL's form and as the caller's blobs.
struct Sm2Key {
  EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB pri{};
  Bytes point = Bytes(kSm2PointLen);
  Bytes d = Bytes(32);

  Sm2Key() {
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &bn);
    BN_bn2binpad(bn, d.data(), 32);
    BN_clear_free(bn);
    pub.BitLen = pri.BitLen = 256;
    std::memcpy(pub.XCoordinate + 32, point.data() + 1, 32);
    std::memcpy(pub.YCoordinate + 32, point.data() + 33, 32);
    std::memcpy(pri.PrivateKey + 32, d.data(), 32);
  }
};

Sm2Key &Key() {
  static Sm2Key *key = new Sm2Key;
  return *key;
}

const Bytes kDigest = Random(32);

// The external-key exports need an hDev, which may name no connected device:
// these rows pass one that names none, so they take no API lock, and say so
// in their output.
constexpr char kNoDeviceLabel[] = "hDev names no device: no API lock";

DEVHANDLE AnyDevice() {
  static int device;
  return &device;
}

// ---- SM2 signing ---------------------------------------------------------

void ExportSm2Sign(benchmark::State &state) {
  ECCSIGNATUREBLOB sig{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(SKF_ExtECCSign(AnyDevice(), &Key().pri, const_cast<BYTE *>(kDigest.data()), 32, &sig));
  }
  state.SetLabel(kNoDeviceLabel);
}

void EngineSm2Sign(benchmark::State &state) {
  uint8_t sig[64];
  for (auto _ : state) {
    ULONG len = sizeof sig;
    benchmark::DoNotOptimize(Sm2Call([&] { return Sm2Sign(kDigest.data(), 32, Key().d.data(), 32, sig, &len); }));
  }
}

void OpensslSm2Sign(benchmark::State &state) {
  uint8_t sig[80];
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(Key().pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  for (auto _ : state) {
    size_t len = sizeof sig;
    benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, sig, &len, kDigest.data(), 32));
  }
  EVP_PKEY_CTX_free(ctx);
}

// ---- SM2 verification ----------------------------------------------------

ECCSIGNATUREBLOB SignatureBlob() {
  ECCSIGNATUREBLOB sig{};
  SKF_ExtECCSign(AnyDevice(), &Key().pri, const_cast<BYTE *>(kDigest.data()), 32, &sig);
  return sig;
}

void ExportSm2Verify(benchmark::State &state) {
  ECCSIGNATUREBLOB sig = SignatureBlob();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        SKF_ExtECCVerify(AnyDevice(), &Key().pub, const_cast<BYTE *>(kDigest.data()), 32, &sig));
  }
  state.SetLabel(kNoDeviceLabel);
}

void EngineSm2Verify(benchmark::State &state) {
  ECCSIGNATUREBLOB blob = SignatureBlob();
  uint8_t rs[64];
  std::memcpy(rs, blob.r + 32, 32);
  std::memcpy(rs + 32, blob.s + 32, 32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Sm2Call([&] { return Sm2Verify(kDigest.data(), 32, rs, Key().point.data(), kSm2PointLen); }));
  }
}

void OpensslSm2Verify(benchmark::State &state) {
  uint8_t der[80];
  size_t der_len = sizeof der;
  EVP_PKEY_CTX *sign = EVP_PKEY_CTX_new(Key().pkey, nullptr);
  EVP_PKEY_sign_init(sign);
  EVP_PKEY_sign(sign, der, &der_len, kDigest.data(), 32);
  EVP_PKEY_CTX_free(sign);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(Key().pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, der, der_len, kDigest.data(), 32));
  EVP_PKEY_CTX_free(ctx);
}

// ---- SM3 over 8 KiB ------------------------------------------------------

constexpr size_t kHashInput = 8 << 10;

// A registered device, so that every hash call takes its API lock as it
// would for a caller's connected token.
DEVHANDLE HashDevice() {
  static const DEVHANDLE dev = bench::RegisteredDevice("bench-");
  return dev;
}

// The session is opened once; each SKF_Digest absorbs 8 KiB and finishes,
// the same work as the engine's one-call hash. With `unlocked`, the
// session's device is no longer registered, so no API lock is taken: that
// shows the lock's share of the exported path.
void ExportSm3(benchmark::State &state, bool unlocked) {
  Bytes data = Random(kHashInput);
  uint8_t digest[32];
  HANDLE hash = nullptr;
  DEVHANDLE dev = HashDevice();
  if (unlocked) skf::DeviceAdd(2, "bench-gone-" + std::to_string(getpid()), &dev);
  SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash);
  if (unlocked) skf::DeviceRegistry().Remove(dev);
  for (auto _ : state) {
    ULONG len = sizeof digest;
    benchmark::DoNotOptimize(SKF_Digest(hash, data.data(), ULONG(data.size()), digest, &len));
  }
  state.SetBytesProcessed(state.iterations() * kHashInput);
}

void EngineSm3(benchmark::State &state) { bench::EngineSm3Loop(state, Random(kHashInput)); }
void OpensslSm3(benchmark::State &state) { bench::OpensslSm3Loop(state, Random(kHashInput)); }

// ---- SM3 of a 64-byte message through the API ----------------------------

const Bytes kShortMessage = Random(64);

HANDLE OpenHashSession() {
  HANDLE hash = nullptr;
  SKF_DigestInit(HashDevice(), SGD_SM3, nullptr, nullptr, 0, &hash);
  return hash;
}

// What a caller hashing one short message does: open a session, one
// SKF_Digest, close it.
void ExportSm3Short(benchmark::State &state) {
  uint8_t digest[32];
  for (auto _ : state) {
    HANDLE hash = nullptr;
    SKF_DigestInit(HashDevice(), SGD_SM3, nullptr, nullptr, 0, &hash);
    ULONG len = sizeof digest;
    benchmark::DoNotOptimize(SKF_Digest(hash, const_cast<BYTE *>(kShortMessage.data()), 64, digest, &len));
    SKF_CloseHandle(hash);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 64);
}

// The same with the session kept open and restarted, as SKF_DigestInit
// allows for a handle that names a live session.
void ExportSm3ShortReused(benchmark::State &state) {
  HANDLE hash = OpenHashSession();
  uint8_t digest[32];
  for (auto _ : state) {
    SKF_DigestInit(HashDevice(), SGD_SM3, nullptr, nullptr, 0, &hash);
    ULONG len = sizeof digest;
    benchmark::DoNotOptimize(SKF_Digest(hash, const_cast<BYTE *>(kShortMessage.data()), 64, digest, &len));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 64);
}

void EngineSm3Short(benchmark::State &state) { bench::EngineSm3Loop(state, kShortMessage); }
void OpensslSm3Short(benchmark::State &state) { bench::OpensslSm3Loop(state, kShortMessage); }

// Closing the oldest of many open sessions: the registry finds a handle at
// the same cost whatever the number of open ones. Each iteration opens one
// session and closes the oldest, so 5,000 stay open.
void CostCloseOldest(benchmark::State &state) {
  std::vector<HANDLE> open(5000);
  for (HANDLE &h : open) SKF_DigestInit(HashDevice(), SGD_SM3, nullptr, nullptr, 0, &h);
  size_t oldest = 0;
  for (auto _ : state) {
    SKF_CloseHandle(open[oldest]);
    open[oldest] = nullptr;
    SKF_DigestInit(HashDevice(), SGD_SM3, nullptr, nullptr, 0, &open[oldest]);
    oldest = (oldest + 1) % open.size();
  }
  for (HANDLE h : open) SKF_CloseHandle(h);
}

// The pieces of the short path, for where its time goes.
void CostDigestInit(benchmark::State &state) {
  HANDLE hash = OpenHashSession();
  for (auto _ : state) benchmark::DoNotOptimize(SKF_DigestInit(HashDevice(), SGD_SM3, nullptr, nullptr, 0, &hash));
}

void CostDigest(benchmark::State &state) {
  HANDLE hash = OpenHashSession();
  uint8_t digest[32];
  for (auto _ : state) {
    ULONG len = sizeof digest;
    benchmark::DoNotOptimize(SKF_Digest(hash, const_cast<BYTE *>(kShortMessage.data()), 64, digest, &len));
  }
}

void CostApiLock(benchmark::State &state) {
  DEVHANDLE dev = HashDevice();
  for (auto _ : state) {
    skf::CrossProcessLock lock = skf::ApiLockDevice(dev);
    benchmark::DoNotOptimize(&lock);
  }
}

void CostDeviceLookup(benchmark::State &state) {
  DEVHANDLE dev = HashDevice();
  uint32_t id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(skf::DeviceTokenId(dev, &id));
}

void CostHashLookup(benchmark::State &state) {
  HANDLE hash = OpenHashSession();
  for (auto _ : state) benchmark::DoNotOptimize(skf::HashRegistry().Find(hash));
}

void CostSm3Session(benchmark::State &state) {
  Sm3Context ctx{};
  uint8_t digest[32];
  for (auto _ : state) {
    std::memset(&ctx, 0, sizeof ctx);
    Sm3Init(&ctx);
    Sm3UpdateFinal(&ctx, kShortMessage.data(), 64, digest);
    benchmark::DoNotOptimize(digest);
  }
}

}  // namespace

BENCHMARK(ExportSm2Sign)->Name("Export/SM2-sign");
BENCHMARK(EngineSm2Sign)->Name("Engine/SM2-sign");
BENCHMARK(OpensslSm2Sign)->Name("OpenSSL/SM2-sign");
BENCHMARK(ExportSm2Verify)->Name("Export/SM2-verify");
BENCHMARK(EngineSm2Verify)->Name("Engine/SM2-verify");
BENCHMARK(OpensslSm2Verify)->Name("OpenSSL/SM2-verify");
BENCHMARK_CAPTURE(ExportSm3, locked, false)->Name("Export/SM3-8KiB");
BENCHMARK_CAPTURE(ExportSm3, unlocked, true)->Name("Export-unlocked/SM3-8KiB");
BENCHMARK(EngineSm3)->Name("Engine/SM3-8KiB");
BENCHMARK(OpensslSm3)->Name("OpenSSL/SM3-8KiB");
BENCHMARK(ExportSm3Short)->Name("Export/SM3-64B-init-digest-close");
BENCHMARK(ExportSm3ShortReused)->Name("Export-reused/SM3-64B-init-digest-close");
BENCHMARK(EngineSm3Short)->Name("Engine/SM3-64B-init-digest-close");
BENCHMARK(OpensslSm3Short)->Name("OpenSSL/SM3-64B-init-digest-close");
BENCHMARK(CostCloseOldest)->Name("Cost/SM3-close-oldest-of-5000-and-open");
BENCHMARK(CostDigestInit)->Name("Cost/SM3-64B-SKF_DigestInit");
BENCHMARK(CostDigest)->Name("Cost/SM3-64B-SKF_Digest");
BENCHMARK(CostApiLock)->Name("Cost/SM3-64B-api-lock");
BENCHMARK(CostDeviceLookup)->Name("Cost/SM3-64B-device-lookup");
BENCHMARK(CostHashLookup)->Name("Cost/SM3-64B-hash-session-lookup");
BENCHMARK(CostSm3Session)->Name("Cost/SM3-64B-engine-reset-digest");

BENCHMARK_MAIN();
