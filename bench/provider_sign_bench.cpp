// Signing through the OpenSSL provider beside the same SKF calls made
// directly: EVP_DigestSign of 32 bytes with a token's SM2 key (SM3 with Z
// on the host, SKF_ECCSignData, DER) and with its RSA-2048 key (SHA-256,
// DigestInfo, SKF_RSASignData). The provider's figure is the token's work
// plus what OpenSSL and the provider add; the direct one is what a caller
// of the SKF library does by hand, with its handles open and logged in.
// Run with bench/paired_rounds.py --partner Direct.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/handles.h"
#include "client/openssl_forms.h"
#include "client/sar.h"

namespace {

constexpr char kDevice[] = "USBKEY  QRVL85";
constexpr char kNumber[] = "853";
constexpr char kPin[] = "bench-pin-1";
const uint8_t kMessage[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

bool Run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A token of its own with an SM2 and an RSA-2048 signature pair, the SKF
// library with both containers open and the user logged in, and an OpenSSL
// library context with the provider and both keys loaded from it.
struct Setup {
  std::shared_ptr<const skfclient::SkfLibrary> lib;
  skfclient::DeviceHandle dev;
  skfclient::ApplicationHandle app;
  skfclient::ContainerHandle sm2, rsa;
  ECCPUBLICKEYBLOB sm2_pub{};
  OSSL_LIB_CTX *libctx = nullptr;
  EVP_PKEY *sm2_key = nullptr;
  EVP_PKEY *rsa_key = nullptr;
  bool ok = false;

  EVP_PKEY *Load(const std::string &container) {
    const std::string uri = "skf:number=" + std::string(kNumber) + ";application=BENCH;container=" + container +
                            "?pin-value=" + kPin;
    OSSL_STORE_CTX *store = OSSL_STORE_open_ex(uri.c_str(), libctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EVP_PKEY *key = nullptr;
    if (store == nullptr) return nullptr;
    OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY);
    while (key == nullptr && !OSSL_STORE_eof(store)) {
      OSSL_STORE_INFO *info = OSSL_STORE_load(store);
      if (info == nullptr) break;
      key = OSSL_STORE_INFO_get1_PKEY(info);
      OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
    return key;
  }

  Setup() {
    char home[] = "/tmp/skf-provider-bench-XXXXXX";
    if (!mkdtemp(home)) return;
    setenv("LUMO_TOKEN_HOME", home, 1);
    setenv("BENCH_PIN", kPin, 1);
    const std::string tool = std::string("'") + SKF_BIN_DIR + "/skftool' ";
    const std::string on = std::string(" ") + kNumber + " ";
    if (!Run(std::string("'") + SKF_BIN_DIR + "/lumotoken' init '" + kDevice + "'") ||
        !Run(tool + "app create" + on + "BENCH --admin-pin env:BENCH_PIN --user-pin env:BENCH_PIN") ||
        !Run(tool + "container create" + on + "BENCH sm2 --pin env:BENCH_PIN") ||
        !Run(tool + "container create" + on + "BENCH rsa --pin env:BENCH_PIN") ||
        !Run(tool + "key gen" + on + "--app BENCH --container sm2 --pin env:BENCH_PIN") ||
        !Run(tool + "key gen" + on + "--app BENCH --container rsa --rsa 2048 --pin env:BENCH_PIN"))
      return;
    std::string why;
    lib = skfclient::SkfLibrary::Load(SKF_MODULE_PATH, &why);
    if (!lib) return;
    dev = skfclient::DeviceHandle(*lib);
    app = skfclient::ApplicationHandle(*lib);
    sm2 = skfclient::ContainerHandle(*lib);
    rsa = skfclient::ContainerHandle(*lib);
    char names[64];
    ULONG len = sizeof names;
    ULONG retry = 0;
    std::string pin = kPin;
    ULONG pub_len = sizeof sm2_pub;
    if (SKF_CLIENT_CALL(*lib, SKF_EnumDev, TRUE, names, &len) != SAR_OK ||
        SKF_CLIENT_CALL(*lib, SKF_ConnectDev, const_cast<char *>(kNumber), dev.out()) != SAR_OK ||
        SKF_CLIENT_CALL(*lib, SKF_OpenApplication, dev.get(), const_cast<char *>("BENCH"), app.out()) != SAR_OK ||
        SKF_CLIENT_CALL(*lib, SKF_VerifyPIN, app.get(), static_cast<ULONG>(USER_TYPE), pin.data(), &retry) != SAR_OK ||
        SKF_CLIENT_CALL(*lib, SKF_OpenContainer, app.get(), const_cast<char *>("sm2"), sm2.out()) != SAR_OK ||
        SKF_CLIENT_CALL(*lib, SKF_OpenContainer, app.get(), const_cast<char *>("rsa"), rsa.out()) != SAR_OK ||
        SKF_CLIENT_CALL(*lib, SKF_ExportPublicKey, sm2.get(), TRUE, reinterpret_cast<BYTE *>(&sm2_pub), &pub_len) !=
            SAR_OK)
      return;
    libctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_set_default_search_path(libctx, SKF_PROVIDER_DIR);
    setenv("VEXASKF_LIBRARY", SKF_MODULE_PATH, 1);
    if (OSSL_PROVIDER_load(libctx, "default") == nullptr || OSSL_PROVIDER_load(libctx, "vexaskf") == nullptr) return;
    sm2_key = Load("sm2");
    rsa_key = Load("rsa");
    ok = sm2_key != nullptr && rsa_key != nullptr;
  }
};

// Never destroyed: its handles must not be closed after the SKF library's
// own statics are gone at exit.
Setup &Token() {
  static Setup *setup = new Setup;
  return *setup;
}

void ProviderSign(benchmark::State &state, EVP_PKEY *key, const char *digest, bool sm2) {
  if (!Token().ok) return state.SkipWithError("no token");
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_PKEY_CTX *pctx = nullptr;
    size_t len = sizeof sig;
    if (EVP_DigestSignInit_ex(md, &pctx, digest, Token().libctx, nullptr, key, nullptr) != 1 ||
        (sm2 && EVP_PKEY_CTX_set1_id(pctx, skfclient::kDefaultSm2Id, 16) != 1) ||
        EVP_DigestSign(md, sig, &len, kMessage, sizeof kMessage) != 1)
      return state.SkipWithError("EVP_DigestSign failed");
    benchmark::DoNotOptimize(sig);
  }
  EVP_MD_CTX_free(md);
}

void BM_ProviderSm2(benchmark::State &state) { ProviderSign(state, Token().sm2_key, "SM3", true); }
void BM_ProviderRsa(benchmark::State &state) { ProviderSign(state, Token().rsa_key, "SHA256", false); }

void BM_DirectSm2(benchmark::State &state) {
  Setup &t = Token();
  if (!t.ok) return state.SkipWithError("no token");
  for (auto _ : state) {
    uint8_t e[32];
    ECCSIGNATUREBLOB blob{};
    ULONG rv = SAR_FAIL;
    if (!skfclient::Sm2Digest(t.sm2_pub, skfclient::kDefaultSm2Id, kMessage, sizeof kMessage, e) ||
        (rv = SKF_CLIENT_CALL(*t.lib, SKF_ECCSignData, t.sm2.get(), e, 32u, &blob)) != SAR_OK)
      return state.SkipWithError(("SKF_ECCSignData: " + skfclient::SarText(rv)).c_str());
    skfclient::Bytes der = skfclient::Sm2SignatureDer(blob);
    benchmark::DoNotOptimize(der.data());
  }
}

void BM_DirectRsa(benchmark::State &state) {
  Setup &t = Token();
  if (!t.ok) return state.SkipWithError("no token");
  for (auto _ : state) {
    uint8_t digest[32];
    unsigned int digest_len = 0;
    EVP_Digest(kMessage, sizeof kMessage, digest, &digest_len, skfclient::FetchedDigest("SHA256"), nullptr);
    skfclient::Bytes info = skfclient::DigestInfoOf("SHA256", digest, digest_len);
    BYTE sig[256];
    ULONG len = sizeof sig;
    if (SKF_CLIENT_CALL(*t.lib, SKF_RSASignData, t.rsa.get(), info.data(), static_cast<ULONG>(info.size()), sig,
                        &len) != SAR_OK)
      return state.SkipWithError("SKF_RSASignData failed");
    benchmark::DoNotOptimize(sig);
  }
}

}  // namespace

BENCHMARK(BM_ProviderSm2)->Name("Provider/Sm2Sign32");
BENCHMARK(BM_DirectSm2)->Name("Direct/Sm2Sign32");
BENCHMARK(BM_ProviderRsa)->Name("Provider/Rsa2048Sign32");
BENCHMARK(BM_DirectRsa)->Name("Direct/Rsa2048Sign32");
BENCHMARK_MAIN();
