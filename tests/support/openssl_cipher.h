// OpenSSL's EVP as the reference for the session-key ciphers and MACs: the
// cipher of each host identifier (single DES from the legacy provider), an
// encryption with the library's padding, and the MAC as the last 16 bytes of
// an unpadded encryption.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <skf.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace skf::support {

// OpenSSL's implementation of an identifier, from a library context that
// also holds single DES; null for an identifier it has none for.
inline EVP_CIPHER *ReferenceCipher(ULONG alg) {
  static OSSL_LIB_CTX *lib = [] {
    OSSL_LIB_CTX *l = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(l, "default");
#ifdef _WIN32
    // legacy.dll lies beside the test program, as it lies beside the module.
    char path[MAX_PATH] = {};
    DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, len < MAX_PATH ? len : 0);
    dir = dir.substr(0, dir.find_last_of("\\/"));
    if (!dir.empty()) OSSL_PROVIDER_set_default_search_path(l, dir.c_str());
#endif
    OSSL_PROVIDER_load(l, "legacy");
    return l;
  }();
  const char *name = nullptr;
  switch (alg) {
    case SGD_SM4_ECB: name = "SM4-ECB"; break;
    case SGD_SM4_CBC: case SGD_SM4_MAC: name = "SM4-CBC"; break;
    case SGD_SM4_OFB: name = "SM4-OFB"; break;
    case SGD_AES256_ECB: name = "AES-256-ECB"; break;
    case SGD_AES256_CBC: name = "AES-256-CBC"; break;
    case SGD_DES_ECB: name = "DES-ECB"; break;
    case SGD_DES_CBC: name = "DES-CBC"; break;
    case SGD_3DES_ECB: name = "DES-EDE3-ECB"; break;
    case SGD_3DES_CBC: name = "DES-EDE3-CBC"; break;
    default: return nullptr;
  }
  return EVP_CIPHER_fetch(lib, name, nullptr);
}

// Encrypts in with OpenSSL; with padding the library pads OFB like the block
// modes (k bytes of value k up to the next block), which OpenSSL does not.
inline std::vector<uint8_t> ReferenceEncrypt(ULONG alg, const std::vector<uint8_t> &key,
                                             const std::vector<uint8_t> &iv, std::vector<uint8_t> in, bool pad) {
  EVP_CIPHER *cipher = ReferenceCipher(alg);
  EXPECT_NE(cipher, nullptr) << alg;
  if (cipher == nullptr) return {};
  const bool stream = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_OFB_MODE;
  if (stream && pad) {
    const size_t k = 16 - in.size() % 16;
    in.insert(in.end(), k, uint8_t(k));
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx, pad && !stream);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
  out.resize(size_t(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

// The MAC of data: the last 16 bytes of its unpadded encryption.
inline std::vector<uint8_t> ReferenceMac(ULONG alg, const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv,
                                         const std::vector<uint8_t> &data) {
  std::vector<uint8_t> c = ReferenceEncrypt(alg, key, iv, data, false);
  if (c.size() < 16) return {};
  return std::vector<uint8_t>(c.end() - 16, c.end());
}

}  // namespace skf::support
