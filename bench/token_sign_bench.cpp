// SKF_ECCSignData on the software token beside SKF_ExtECCSign on the host,
// both over a 32-byte digest through the exported functions of the loaded
// module: the token's figure is its signature plus its own overhead (one
// read transaction, the key file read, the key built for OpenSSL), the
// host's the module's engine with a caller's key. Run with
// bench/paired_rounds.py --partner Host (scripts/bench.sh --token).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <skf.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void *Module() {
  static void *handle = [] {
    std::string path = std::string(SKF_LIB_DIR) + "/" + SKF_MODULE_FILE;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
    return h;
  }();
  return handle;
}
template <typename Fn>
Fn *Export(const char *name) {
  return reinterpret_cast<Fn *>(dlsym(Module(), name));
}
#define SKF(name) (*Export<decltype(name)>(#name))

char *S(const char *s) { return const_cast<char *>(s); }

// A token in a token home of its own, with an application, a logged-in
// user and a container holding a generated signature pair.
struct Setup {
  DEVHANDLE dev = nullptr;
  HCONTAINER container = nullptr;
  ECCPRIVATEKEYBLOB host_key{};
  bool ok = false;

  Setup() {
    char home[] = "/tmp/skf-bench-XXXXXX";
    if (!mkdtemp(home)) return;
    setenv("LUMO_TOKEN_HOME", home, 1);
    std::string init = std::string("'") + SKF_BIN_DIR + "/lumotoken' init 'USBKEY  QRVL01' >/dev/null";
    if (std::system(init.c_str()) != 0 || !Module()) return;
    if (SKF(SKF_ConnectDev)(S("769"), &dev) != SAR_OK) return;
    BYTE challenge[16] = {}, answer[16] = {};
    SKF(SKF_GenRandom)(dev, challenge, 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, reinterpret_cast<const unsigned char *>("1234567812345678"),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, answer, &n, challenge, 16);
    EVP_CIPHER_CTX_free(ctx);
    HAPPLICATION app = nullptr;
    ULONG retry = 0;
    ECCPUBLICKEYBLOB pub{};
    ok = SKF(SKF_DevAuth)(dev, answer, 16) == SAR_OK &&
         SKF(SKF_CreateApplication)(dev, S("APP"), S("12345678"), 5, S("87654321"), 5, SECURE_USER_ACCOUNT, &app) ==
             SAR_OK &&
         SKF(SKF_VerifyPIN)(app, USER_TYPE, S("87654321"), &retry) == SAR_OK &&
         SKF(SKF_CreateContainer)(app, S("c"), &container) == SAR_OK &&
         SKF(SKF_GenECCKeyPair)(container, SGD_SM2_1, &pub) == SAR_OK;
    host_key.BitLen = 256;
    host_key.PrivateKey[63] = 7;  // any key in range serves the host's side
    RAND_bytes(host_key.PrivateKey + 40, 20);
  }
};

Setup &TheSetup() {
  static Setup *setup = new Setup;
  return *setup;
}

BYTE kDigest[32] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

void TokenSign(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  ECCSIGNATUREBLOB sig{};
  for (auto _ : state) {
    if (SKF(SKF_ECCSignData)(s.container, kDigest, 32, &sig) != SAR_OK) return state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}

void HostSign(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  ECCSIGNATUREBLOB sig{};
  for (auto _ : state) {
    if (SKF(SKF_ExtECCSign)(s.dev, &s.host_key, kDigest, 32, &sig) != SAR_OK) return state.SkipWithError("failed");
    benchmark::DoNotOptimize(sig);
  }
}

}  // namespace

BENCHMARK(TokenSign)->Name("Token/SM2-sign-32B");
BENCHMARK(HostSign)->Name("Host/SM2-sign-32B");

BENCHMARK_MAIN();
