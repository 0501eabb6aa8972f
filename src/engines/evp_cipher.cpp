// OpenSSL EVP cipher wrappers.
#include "engines/evp_cipher.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>

#include "frame/token_library.h"

namespace {

// Encryption and decryption share one path and differ only in a direction flag: the arguments are
// checked, the cipher is fetched by name from a private library context, and init, update and
// final run on a new cipher context. That library context is the only state kept between calls;
// the fetched cipher and the cipher context belong to one call and are released on every return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

struct CipherFree {
  void operator()(EVP_CIPHER *cipher) const { EVP_CIPHER_free(cipher); }
};

// Single DES lives in OpenSSL's legacy provider. The module loads it into a
// library context of its own, so the application's default context stays as
// the application set it up. Built once, never freed.
OSSL_LIB_CTX *CipherLibrary() {
  // The static initializer runs once even with concurrent first callers; a null result is kept
  // too, so later calls then fail as well.
  static OSSL_LIB_CTX *const library = [] {
    OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
    if (lib != nullptr) {
      // Loading any provider explicitly turns off OpenSSL's automatic fallback to the default one,
      // so without this line AES would not be found once legacy is loaded.
      OSSL_PROVIDER_load(lib, "default");
#ifdef _WIN32
      // legacy.dll ships beside the module.
      if (const auto &dir = skf::ModuleDirectory()) OSSL_PROVIDER_set_default_search_path(lib, dir->c_str());
#endif
      OSSL_PROVIDER_load(lib, "legacy");
    }
    return lib;
  }();
  return library;
}

// The implementation of `cipher` from the module's library context.
std::unique_ptr<EVP_CIPHER, CipherFree> FetchCipher(const EVP_CIPHER *cipher) {
  // The passed cipher only supplies its name; the code that runs comes from the fetched one.
  const char *name = OBJ_nid2sn(EVP_CIPHER_get_nid(cipher));
  if (name == nullptr || CipherLibrary() == nullptr) return nullptr;
  return std::unique_ptr<EVP_CIPHER, CipherFree>(EVP_CIPHER_fetch(CipherLibrary(), name, nullptr));
}

ULONG EvpBlockRun(const EVP_CIPHER *cipher, const BYTE *key, const BYTE *iv, const BYTE *in, ULONG len,
                  BYTE *out, ULONG *out_len, int encrypt) {
  if (cipher == nullptr || key == nullptr || in == nullptr || out == nullptr || out_len == nullptr ||
      len > static_cast<ULONG>(INT_MAX)) {
    return SAR_INVALIDPARAMERR;
  }
  const auto fetched = FetchCipher(cipher);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_len = 0;
  // The chain stops at the first failure. With padding off, 20 bytes of AES input make update
  // write 16 and final fail on the 4 left over.
  const bool ok = fetched != nullptr && ctx != nullptr &&
                  EVP_CipherInit_ex(ctx.get(), fetched.get(), nullptr, key, iv, encrypt) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(len)) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out + written, &final_len) == 1;
  if (!ok) {
    // If the failure came before update, written is still 0 and nothing is wiped.
    OPENSSL_cleanse(out, static_cast<size_t>(written));
    *out_len = 0;
    return SAR_FAIL;
  }
  *out_len = static_cast<ULONG>(written + final_len);
  return SAR_OK;
}

}  // namespace

ULONG EvpBlockEncrypt(const EVP_CIPHER *cipher, const BYTE *key, const BYTE *iv, const BYTE *in, ULONG len,
                      BYTE *out, ULONG *out_len) {
  return EvpBlockRun(cipher, key, iv, in, len, out, out_len, 1);
}

ULONG EvpBlockDecrypt(const EVP_CIPHER *cipher, const BYTE *key, const BYTE *iv, const BYTE *in, ULONG len,
                      BYTE *out, ULONG *out_len) {
  return EvpBlockRun(cipher, key, iv, in, len, out, out_len, 0);
}
