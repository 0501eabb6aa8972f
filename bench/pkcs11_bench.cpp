// C_SignInit + C_Sign of vexaskf-pkcs11.so beside the SKF calls it makes,
// made directly on the same token through the same loaded SKF library:
// SKF_RSASignData of a SHA-256 DigestInfo with a 2048-bit key (CKM_RSA_PKCS)
// and SKF_ECCSignData of a 32-byte digest (the SM2 digest mechanism). The
// figure is the module's own cost on top of the token's. Run with
// bench/paired_rounds.py --partner SKF (scripts/bench.sh --pkcs11).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <skf.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kUserPin[] = "87654321";

template <typename Fn>
Fn *Export(void *lib, const char *name) {
  return reinterpret_cast<Fn *>(dlsym(lib, name));
}
#define SKF(name) (*Export<decltype(name)>(s.skf, #name))

char *S(const char *text) { return const_cast<char *>(text); }

// A token in a home of its own with application P11BENCH (made with
// skftool), an RSA and an SM2 signature pair made here, the user logged in
// on both sides, and the module's private-key handles.
struct Setup {
  void *skf = nullptr;
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  HCONTAINER rsa = nullptr, sm2 = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE rsa_key = 0, sm2_key = 0;
  bool ok = false;

  Setup() {
    char home[] = "/tmp/skf-p11-bench-XXXXXX";
    if (!mkdtemp(home)) return;
    setenv("LUMO_TOKEN_HOME", home, 1);
    std::string bin = std::string("'") + SKF_BIN_DIR + "/";
    std::string init = bin + "lumotoken' init 'USBKEY  QRVL88' >/dev/null && printf '12345678\\n" + kUserPin +
                       "\\n' | " + bin +
                       "skftool' app create 856 P11BENCH --admin-pin-stdin --user-pin-stdin >/dev/null";
    if (std::system(init.c_str()) != 0) return;
    skf = dlopen(SKF_SKF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    void *module = dlopen(SKF_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!skf || !module) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return;
    }
    // The module first: the direct side's SKF_ConnectDev then gets the
    // connection the module holds (an SKF library gives one per device and
    // process), and neither side disconnects it.
    auto get = Export<CK_RV(CK_FUNCTION_LIST_PTR_PTR)>(module, "C_GetFunctionList");
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    if (!get || get(&p11) || p11->C_Initialize(nullptr) || p11->C_GetSlotList(CK_TRUE, &slot, &n) || n != 1 ||
        p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) ||
        p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(S(kUserPin)), std::strlen(kUserPin)))
      return;
    Setup &s = *this;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ULONG retry = 0;
    RSAPUBLICKEYBLOB rsa_pub{};
    ECCPUBLICKEYBLOB sm2_pub{};
    if (SKF(SKF_ConnectDev)(S("856"), &dev) != SAR_OK || SKF(SKF_OpenApplication)(dev, S("P11BENCH"), &app) ||
        SKF(SKF_VerifyPIN)(app, USER_TYPE, S(kUserPin), &retry) || SKF(SKF_CreateContainer)(app, S("rsa"), &rsa) ||
        SKF(SKF_GenRSAKeyPair)(rsa, 2048, &rsa_pub) || SKF(SKF_CreateContainer)(app, S("sm2"), &sm2) ||
        SKF(SKF_GenECCKeyPair)(sm2, SGD_SM2_1, &sm2_pub))
      return;
    ok = FindKey("rsa", &rsa_key) && FindKey("sm2", &sm2_key);
  }

  bool FindKey(const char *label, CK_OBJECT_HANDLE *key) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, S(label), std::strlen(label)}};
    CK_ULONG found = 0;
    return p11->C_FindObjectsInit(session, tmpl, 2) == CKR_OK &&
           p11->C_FindObjects(session, key, 1, &found) == CKR_OK && p11->C_FindObjectsFinal(session) == CKR_OK &&
           found == 1;
  }
};

Setup &TheSetup() {
  static Setup *setup = new Setup;
  return *setup;
}

// A SHA-256 DigestInfo: what RSA signers sign.
BYTE kDigestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                        0x02, 0x01, 0x05, 0x00, 0x04, 0x20, 0x5A, 1,    2,    3,    4,    5,    6,
                        7,    8,    9,    10,   11,   12,   13,   14,   15,   16,   17,   18,   19,
                        20,   21,   22,   23,   24,   25,   26,   27,   28,   29,   30,   31};
BYTE kDigest[32] = {0x5A, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                    16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

void Pkcs11Sign(benchmark::State &state, CK_MECHANISM_TYPE type, bool rsa) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  CK_MECHANISM mech{type, nullptr, 0};
  BYTE sig[256];
  BYTE *data = rsa ? kDigestInfo : kDigest;
  CK_ULONG data_len = rsa ? sizeof kDigestInfo : sizeof kDigest;
  for (auto _ : state) {
    CK_ULONG len = sizeof sig;
    if (s.p11->C_SignInit(s.session, &mech, rsa ? s.rsa_key : s.sm2_key) != CKR_OK ||
        s.p11->C_Sign(s.session, data, data_len, sig, &len) != CKR_OK)
      return state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}

void Pkcs11RsaSign(benchmark::State &state) { Pkcs11Sign(state, CKM_RSA_PKCS, true); }
void Pkcs11Sm2Sign(benchmark::State &state) { Pkcs11Sign(state, 0x80000B21UL, false); }

void SkfRsaSign(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  BYTE sig[256];
  for (auto _ : state) {
    ULONG len = sizeof sig;
    if (SKF(SKF_RSASignData)(s.rsa, kDigestInfo, sizeof kDigestInfo, sig, &len) != SAR_OK)
      return state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}

void SkfSm2Sign(benchmark::State &state) {
  Setup &s = TheSetup();
  if (!s.ok) return state.SkipWithError("no token");
  ECCSIGNATUREBLOB sig{};
  for (auto _ : state) {
    if (SKF(SKF_ECCSignData)(s.sm2, kDigest, sizeof kDigest, &sig) != SAR_OK) return state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}

}  // namespace

BENCHMARK(Pkcs11RsaSign)->Name("PKCS11/RsaSign2048DigestInfo")->Unit(benchmark::kMicrosecond);
BENCHMARK(SkfRsaSign)->Name("SKF/RsaSign2048DigestInfo")->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs11Sm2Sign)->Name("PKCS11/Sm2SignDigest")->Unit(benchmark::kMicrosecond);
BENCHMARK(SkfSm2Sign)->Name("SKF/Sm2SignDigest")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
