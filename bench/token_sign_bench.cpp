// The software token's calls through the exported functions of the loaded
// module (dlopen, functions by name, as an application calls them), beside
// OpenSSL doing the same work with a key built once and a context made once:
//   SM2-sign-32B     SKF_ECCSignData on the token ("Token"), SKF_ExtECCSign
//                    on the host ("Host"), EVP_PKEY_sign ("OpenSSL")
//   SM2-decrypt-32B  SKF_ECCDecrypt of a 32-byte message, EVP_PKEY_decrypt
//   RSA2048-sign-DigestInfo  SKF_RSASignData, EVP_PKEY_sign (PKCS #1 v1.5
//                    over the same 51-byte SHA-256 DigestInfo)
// and, with no partner, the token's short calls: SKF_GenRandom of 32 bytes,
// SKF_EnumDev with 8 tokens in the token home, SKF_VerifyPIN (each one
// writes the try counter). The token home and its tokens are made for the
// run. scripts/bench.sh --token runs it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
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

BYTE kMessage[32] = {0x33, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// A token in a token home of its own, with an application, a logged-in
// user and a container holding a generated signature pair.
struct Setup {
  DEVHANDLE dev = nullptr;
  HCONTAINER container = nullptr;
  HCONTAINER rsa_container = nullptr;
  ECCPRIVATEKEYBLOB host_key{};
  EVP_PKEY *host_rsa = nullptr;
  EVP_PKEY_CTX *host_rsa_sign = nullptr;
  HAPPLICATION app = nullptr;
  ECCCIPHERBLOB *cipher = nullptr;  // 32 bytes under the container's signature key
  EVP_PKEY *openssl_sm2 = nullptr;
  EVP_PKEY_CTX *openssl_sign = nullptr, *openssl_decrypt = nullptr;
  unsigned char openssl_cipher[256] = {};
  size_t openssl_cipher_len = sizeof openssl_cipher;
  bool ok = false;

  Setup() {
    char home[] = "/tmp/skf-bench-XXXXXX";
    if (!mkdtemp(home)) return;
    setenv("LUMO_TOKEN_HOME", home, 1);
    for (int i = 0; i < 8; ++i) {
      // Bus numbers no test or other benchmark uses (the device lock is
      // machine-wide per device name).
      std::string init = std::string("'") + SKF_BIN_DIR + "/lumotoken' init 'USBKEY  QRVL9" + std::to_string(i + 1) +
                         "' >/dev/null";
      if (std::system(init.c_str()) != 0) return;
    }
    if (!Module()) return;
    // Opening the tokens (here by listing them) makes their log files; a home
    // changed a moment ago looks as if it might still change, and an
    // application's home has usually been still for longer.
    char names[1024];
    ULONG names_size = sizeof names;
    SKF(SKF_EnumDev)(TRUE, names, &names_size);
    sleep(3);
    if (SKF(SKF_ConnectDev)(S("860"), &dev) != SAR_OK) return;  // USBKEY  QRVL91
    BYTE challenge[16] = {}, answer[16] = {};
    SKF(SKF_GenRandom)(dev, challenge, 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, reinterpret_cast<const unsigned char *>("1234567812345678"),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, answer, &n, challenge, 16);
    EVP_CIPHER_CTX_free(ctx);
    ULONG retry = 0;
    ECCPUBLICKEYBLOB pub{};
    ok = SKF(SKF_DevAuth)(dev, answer, 16) == SAR_OK &&
         SKF(SKF_CreateApplication)(dev, S("APP"), S("12345678"), 5, S("87654321"), 5, SECURE_USER_ACCOUNT, &app) ==
             SAR_OK &&
         SKF(SKF_VerifyPIN)(app, USER_TYPE, S("87654321"), &retry) == SAR_OK &&
         SKF(SKF_CreateContainer)(app, S("c"), &container) == SAR_OK &&
         SKF(SKF_GenECCKeyPair)(container, SGD_SM2_1, &pub) == SAR_OK;
    RSAPUBLICKEYBLOB rsa_pub{};
    ok = ok && SKF(SKF_CreateContainer)(app, S("r"), &rsa_container) == SAR_OK &&
         SKF(SKF_GenRSAKeyPair)(rsa_container, 2048, &rsa_pub) == SAR_OK;
    host_rsa = EVP_RSA_gen(2048);
    host_rsa_sign = host_rsa ? EVP_PKEY_CTX_new(host_rsa, nullptr) : nullptr;
    ok = ok && host_rsa_sign && EVP_PKEY_sign_init(host_rsa_sign) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(host_rsa_sign, RSA_PKCS1_PADDING) == 1;
    host_key.BitLen = 256;
    host_key.PrivateKey[63] = 7;  // any key in range serves the host's side
    RAND_bytes(host_key.PrivateKey + 40, 20);
    cipher = static_cast<ECCCIPHERBLOB *>(calloc(1, sizeof(ECCCIPHERBLOB) + 64));
    ok = ok && cipher && SKF(SKF_ExtECCEncrypt)(dev, &pub, kMessage, 32, cipher) == SAR_OK;
    openssl_sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    openssl_sign = EVP_PKEY_CTX_new(openssl_sm2, nullptr);
    openssl_decrypt = EVP_PKEY_CTX_new(openssl_sm2, nullptr);
    EVP_PKEY_CTX *encrypt = EVP_PKEY_CTX_new(openssl_sm2, nullptr);
    ok = ok && EVP_PKEY_sign_init(openssl_sign) == 1 && EVP_PKEY_decrypt_init(openssl_decrypt) == 1 &&
         EVP_PKEY_encrypt_init(encrypt) == 1 &&
         EVP_PKEY_encrypt(encrypt, openssl_cipher, &openssl_cipher_len, kMessage, 32) == 1;
    EVP_PKEY_CTX_free(encrypt);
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

void OpensslSign(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  unsigned char sig[80];
  for (auto _ : state) {
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(s.openssl_sign, sig, &len, kDigest, 32) != 1) return state.SkipWithError("failed");
    benchmark::DoNotOptimize(sig);
  }
}

void TokenDecrypt(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  BYTE plain[64];
  for (auto _ : state) {
    ULONG len = sizeof plain;
    if (SKF(SKF_ECCDecrypt)(s.container, TRUE, s.cipher, plain, &len) != SAR_OK) {
      return state.SkipWithError("decrypt failed");
    }
    benchmark::DoNotOptimize(plain);
  }
}

void OpensslDecrypt(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  unsigned char plain[64];
  for (auto _ : state) {
    size_t len = sizeof plain;
    if (EVP_PKEY_decrypt(s.openssl_decrypt, plain, &len, s.openssl_cipher, s.openssl_cipher_len) != 1) {
      return state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(plain);
  }
}

void TokenGenRandom(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  BYTE random[32];
  for (auto _ : state) {
    if (SKF(SKF_GenRandom)(s.dev, random, sizeof random) != SAR_OK) return state.SkipWithError("failed");
    benchmark::DoNotOptimize(random);
  }
}

void TokenEnumDev(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  char names[1024];
  for (auto _ : state) {
    ULONG size = sizeof names;
    if (SKF(SKF_EnumDev)(TRUE, names, &size) != SAR_OK) return state.SkipWithError("failed");
    benchmark::DoNotOptimize(names);
  }
}

// A PIN check as the module makes it (a challenge from the token, the
// proof, the check, the try counter written back).
void TokenVerifyPin(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  for (auto _ : state) {
    ULONG retry = 0;
    if (SKF(SKF_VerifyPIN)(s.app, USER_TYPE, S("87654321"), &retry) != SAR_OK) return state.SkipWithError("failed");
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

// A SHA-256 DigestInfo: what RSA signers sign.
BYTE kDigestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                        0x02, 0x01, 0x05, 0x00, 0x04, 0x20, 0x5A, 1,    2,    3,    4,    5,    6,
                        7,    8,    9,    10,   11,   12,   13,   14,   15,   16,   17,   18,   19,
                        20,   21,   22,   23,   24,   25,   26,   27,   28,   29,   30,   31};

void TokenRsaSign(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  BYTE sig[256];
  for (auto _ : state) {
    ULONG len = sizeof sig;
    if (SKF(SKF_RSASignData)(s.rsa_container, kDigestInfo, sizeof kDigestInfo, sig, &len) != SAR_OK) {
      return state.SkipWithError("sign failed");
    }
    benchmark::DoNotOptimize(sig);
  }
}

void HostRsaSign(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  unsigned char sig[256];
  for (auto _ : state) {
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(s.host_rsa_sign, sig, &len, kDigestInfo, sizeof kDigestInfo) != 1) {
      return state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(sig);
  }
}

}  // namespace

BENCHMARK(TokenRsaSign)->Name("Token/RSA2048-sign-DigestInfo");
BENCHMARK(HostRsaSign)->Name("OpenSSL/RSA2048-sign-DigestInfo");
BENCHMARK(TokenSign)->Name("Token/SM2-sign-32B");
BENCHMARK(HostSign)->Name("Host/SM2-sign-32B");
BENCHMARK(OpensslSign)->Name("OpenSSL/SM2-sign-32B");
BENCHMARK(TokenDecrypt)->Name("Token/SM2-decrypt-32B");
BENCHMARK(OpensslDecrypt)->Name("OpenSSL/SM2-decrypt-32B");
BENCHMARK(TokenGenRandom)->Name("Token/SKF_GenRandom-32B");
BENCHMARK(TokenEnumDev)->Name("Token/SKF_EnumDev-8-tokens");
BENCHMARK(TokenVerifyPin)->Name("Token/SKF_VerifyPIN");

BENCHMARK_MAIN();
