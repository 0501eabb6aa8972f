// Decryption by the token: SM2 (OpenSSL's DER ciphertext turned into the
// SKF cipher blob) and RSA PKCS #1 v1.5. Encryption to a token key needs
// only its public half: the default provider does it on the host.
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "client/openssl_forms.h"
#include "common/openssl_ptr.h"
#include "operation.h"

namespace vexaskf {
namespace {

// The state of one operation, from its init call to its end. The provider, the key and its type
// decide the path; encrypting records which init ran, so that Encrypt and Decrypt each refuse a
// context set up for the other.
struct CipherContext {
  ProviderContext *provider = nullptr;
  KeyType type = KeyType::kSm2;
  // Borrowed: FreeContext deletes the context alone, and DupContext copies just this pointer. Null
  // until an init has found a usable key.
  TokenKey *key = nullptr;
  bool encrypting = false;
};

CipherContext *NewContext(void *provctx, KeyType type) {
  auto *ctx = new (std::nothrow) CipherContext;
  if (ctx == nullptr) return nullptr;
  ctx->provider = static_cast<ProviderContext *>(provctx);
  ctx->type = type;
  return ctx;
}
void *NewSm2(void *provctx) {
  return Guarded<void *>(nullptr, [&] { return NewContext(provctx, KeyType::kSm2); });
}
void *NewRsa(void *provctx) {
  return Guarded<void *>(nullptr, [&] { return NewContext(provctx, KeyType::kRsa); });
}
void FreeContext(void *vctx) { delete static_cast<CipherContext *>(vctx); }
void *DupContext(void *vctx) {
  return Guarded<void *>(nullptr, [&] { return new (std::nothrow) CipherContext(*static_cast<CipherContext *>(vctx)); });
}

// Declared early because both init functions pass their parameters through it, so a padding given
// at init is checked like one set later.
int SetParams(void *vctx, const OSSL_PARAM params[]);

// Fails when PrivateKeyFor yields no key for this type. The null key left in the context then
// makes Decrypt refuse as well.
int DecryptInit(void *vctx, void *keydata, const OSSL_PARAM params[]) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<CipherContext *>(vctx);
    ctx->encrypting = false;
    ctx->key = PrivateKeyFor(ctx->provider, keydata, ctx->type,
                             ctx->type == KeyType::kSm2 ? "SM2 decryption" : "RSA decryption");
    return ctx->key != nullptr ? SetParams(ctx, params) : 0;
  });
}

int EncryptInit(void *vctx, void *keydata, const OSSL_PARAM params[]) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<CipherContext *>(vctx);
    ctx->encrypting = true;
    // The public half is enough here, as the token takes no part in encrypting.
    ctx->key = PublicKeyFor(ctx->provider, keydata, ctx->type,
                            ctx->type == KeyType::kSm2 ? "SM2 encryption" : "RSA encryption");
    return ctx->key != nullptr ? SetParams(ctx, params) : 0;
  });
}

// SM2 (DER, as OpenSSL writes it) or RSA PKCS #1 v1.5 by the default provider.
int Encrypt(void *vctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in, size_t inlen) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<CipherContext *>(vctx);
    if (ctx->key == nullptr || !ctx->encrypting) return 0;
    skfclient::PkeyPtr pub = HostPublicKey(*ctx->key);
    if (!pub) return 0;
    // The property query ties the operation to the default provider. Without it the fetch could
    // pick another loaded provider, this one included.
    skf::PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(ctx->provider->libctx, pub.get(), "provider=default"));
    if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) <= 0 ||
        (ctx->type == KeyType::kRsa && EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) <= 0))
      return 0;
    // EVP_PKEY_encrypt reads len as the capacity of out and sets it to the bytes written. With a
    // null out it encrypts nothing and sets len to the largest size needed.
    size_t len = out != nullptr ? outsize : 0;
    if (EVP_PKEY_encrypt(pctx.get(), out, &len, in, inlen) != 1) return 0;
    *outlen = len;
    return 1;
  });
}

// The conversion signals malformed DER with an empty blob, which is reported here before the token
// is asked.
bool DecryptSm2(CipherContext *ctx, const unsigned char *in, size_t inlen, skfclient::Bytes *plain) {
  skfclient::Bytes blob = skfclient::Sm2CipherBlobOfDer(skfclient::Bytes(in, in + inlen));
  if (blob.empty()) {
    RaiseError(ctx->provider, kReasonBadInput, "not an SM2 ciphertext (DER SEQUENCE of x, y, hash, ciphertext)");
    return false;
  }
  return TokenSm2Decrypt(*ctx->key, blob, plain);
}

bool DecryptRsa(CipherContext *ctx, const unsigned char *in, size_t inlen, skfclient::Bytes *plain) {
  // An RSA ciphertext is as long as the modulus, leading zeros included: 256 bytes for a 2048-bit
  // key. One with its zeros stripped is refused before it reaches the token.
  if (inlen != ctx->key->ModulusLen()) {
    RaiseError(ctx->provider, kReasonBadInput, "an RSA ciphertext of this key is %zu bytes, not %zu",
               ctx->key->ModulusLen(), inlen);
    return false;
  }
  return TokenRsaDecrypt(*ctx->key, in, inlen, plain);
}

int Decrypt(void *vctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in, size_t inlen) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<CipherContext *>(vctx);
    // Also catches a call made before a successful init, when key is still null.
    if (ctx->key == nullptr || ctx->encrypting) return 0;
    // Answers a size query without using the token. The figure is an upper bound; the exact length
    // is known only after decrypting.
    if (out == nullptr) {  // at most as long as the ciphertext (SM2) or the modulus (RSA)
      *outlen = ctx->type == KeyType::kSm2 ? inlen : ctx->key->ModulusLen();
      return 1;
    }
    skfclient::Bytes plain;
    bool ok = ctx->type == KeyType::kSm2 ? DecryptSm2(ctx, in, inlen, &plain) : DecryptRsa(ctx, in, inlen, &plain);
    // The plaintext goes through a local buffer, so its real length is known before it is copied
    // to the caller's buffer of outsize bytes.
    ok = ok && PutOutput(ctx->provider, plain.data(), plain.size(), out, outlen, outsize);
    // Reached on failure too, which is why the steps above collect their result in ok instead of
    // returning early.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok ? 1 : 0;
  });
}

// Only the RSA padding mode is looked at; other parameters, and whatever is set for SM2, are
// accepted without effect. Since EncryptInit comes through here too, encryption is held to PKCS #1
// v1.5 as well.
int SetParams(void *vctx, const OSSL_PARAM params[]) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<CipherContext *>(vctx);
    if (params == nullptr || ctx->type != KeyType::kRsa) return 1;
    const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_PAD_MODE);
    if (p == nullptr) return 1;
    const int mode = PadModeOf(p);
    if (mode == RSA_PKCS1_PADDING) return 1;
    RaiseError(ctx->provider, kReasonUnsupported, "%s: the token decrypts PKCS #1 v1.5 only",
               mode == RSA_PKCS1_OAEP_PADDING ? "RSA-OAEP is not supported" : "this RSA padding is not supported");
    return 0;
  });
}

// Fails only when the padding mode cannot be stored in the caller's parameter. One that was not
// asked for, or an SM2 context, leaves the array untouched and still succeeds.
int GetParams(void *vctx, OSSL_PARAM params[]) {
  auto *ctx = static_cast<CipherContext *>(vctx);
  OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_PAD_MODE);
  if (p != nullptr && ctx->type == KeyType::kRsa && !OSSL_PARAM_set_int(p, RSA_PKCS1_PADDING)) return 0;
  return 1;
}

// Describes the accepted parameter by name and type, hence the null data. OSSL_PARAM_END closes
// the list, and is all there is in the one for SM2.
const OSSL_PARAM kRsaParams[] = {OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0), OSSL_PARAM_END};
const OSSL_PARAM kNoParams[] = {OSSL_PARAM_END};
const OSSL_PARAM *RsaParams(void *, void *) { return kRsaParams; }
const OSSL_PARAM *NoParams(void *, void *) { return kNoParams; }

// A dispatch table stores untyped function pointers, which libcrypto casts back to the type that
// belongs to the id. The cast hides a wrong signature from the compiler, so check each function
// against its OSSL_FUNC id by hand.
#define FN(id, fn) {id, reinterpret_cast<void (*)()>(fn)}
// The entries both tables share. The functions tell SM2 from RSA by the type stored in the
// context, so only NEWCTX and the parameter lists differ. No comma ends the list, since each use
// adds its own.
#define COMMON_CIPHER_FUNCTIONS                                  \
  FN(OSSL_FUNC_ASYM_CIPHER_FREECTX, FreeContext),                \
  FN(OSSL_FUNC_ASYM_CIPHER_DUPCTX, DupContext),                  \
  FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, DecryptInit),           \
  FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT, Decrypt),                    \
  FN(OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, EncryptInit),           \
  FN(OSSL_FUNC_ASYM_CIPHER_ENCRYPT, Encrypt),                    \
  FN(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, SetParams),           \
  FN(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, GetParams)

}  // namespace

// The entry with id 0 ends the table, so new functions go before it.
const OSSL_DISPATCH kSm2CipherFunctions[] = {FN(OSSL_FUNC_ASYM_CIPHER_NEWCTX, NewSm2), COMMON_CIPHER_FUNCTIONS,
                                             FN(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, NoParams),
                                             FN(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, NoParams),
                                             {0, nullptr}};
const OSSL_DISPATCH kRsaCipherFunctions[] = {FN(OSSL_FUNC_ASYM_CIPHER_NEWCTX, NewRsa), COMMON_CIPHER_FUNCTIONS,
                                             FN(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, RsaParams),
                                             FN(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, RsaParams),
                                             {0, nullptr}};

}  // namespace vexaskf
