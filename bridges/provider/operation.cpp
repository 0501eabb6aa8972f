/*
 * Turns a token key into what an operation needs: public parameters or a default-provider key for
 * work on the host, and calls into the SKF library for work with the private half. An operation
 * first passes its key through PublicKeyFor or PrivateKeyFor, which check type and halves, because
 * the functions that use the key do not repeat all of those checks. The private operations run
 * through the key's session, which supplies the container handle, and the key's sign_pair flag
 * picks the function or argument for its pair. Those with variable-length output share
 * RunIntoBuffer, which handles the length going in and coming out.
 */
#include "operation.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>

#include "client/openssl_forms.h"

namespace vexaskf {
namespace {

constexpr size_t kRsaMaxLen = 256;  // a 2048-bit key's signature or block
// The host's operations run in the default provider, never back in this one.
constexpr char kHostProperties[] = "provider=default";

}  // namespace

// Does not look at has_public; Export, GetParams and HostPublicKey test it before they call.
skf::ParamsPtr PublicParams(const TokenKey &key) {
  skf::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  // The builder refers to these until its parameters are made.
  skfclient::Bytes point;
  skf::BnPtr n, e;
  if (!builder) return nullptr;
  if (key.type == KeyType::kSm2) {
    point = skfclient::Sm2Point(key.ecc);
    if (!OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
      return nullptr;
  } else {
    // The length is checked before it is subtracted from the field size, where a larger one would
    // wrap round.
    size_t n_len = key.ModulusLen();
    if (n_len == 0 || n_len > sizeof key.rsa.Modulus) return nullptr;
    // The modulus is right-aligned, as ImportRsa writes it: 128 bytes in a 256-byte field are read
    // from offset 128.
    n.reset(BN_bin2bn(key.rsa.Modulus + sizeof key.rsa.Modulus - n_len, static_cast<int>(n_len), nullptr));
    e.reset(BN_bin2bn(key.rsa.PublicExponent, sizeof key.rsa.PublicExponent, nullptr));
    if (!n || !e || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
      return nullptr;
  }
  // The result holds its own copy of the values, so it outlives the point and numbers above.
  return skf::ParamsPtr(OSSL_PARAM_BLD_to_param(builder.get()));
}

skfclient::PkeyPtr HostPublicKey(const TokenKey &key) {
  // A key without a public half becomes null parameters here and so ends in the same error as a
  // failed import.
  skf::ParamsPtr params = key.has_public ? PublicParams(key) : nullptr;
  skf::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(key.provider->libctx, key.type == KeyType::kSm2 ? "SM2" : "RSA",
                                                 kHostProperties));
  EVP_PKEY *raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    RaiseError(key.provider, kReasonBadInput, "the public key cannot be given to the default provider");
    return nullptr;
  }
  return skfclient::PkeyPtr(raw);
}

// Returns the same object, not a copy, so the caller gains no ownership. The type check keeps an
// SM2 operation from reading an RSA key's blob.
TokenKey *PublicKeyFor(ProviderContext *provider, void *keydata, KeyType type, const char *operation) {
  auto *key = static_cast<TokenKey *>(keydata);
  if (key == nullptr || key->type != type || !key->has_public) {
    RaiseError(provider, kReasonBadInput, "%s needs a public key", operation);
    return nullptr;
  }
  return key;
}

TokenKey *PrivateKeyFor(ProviderContext *provider, void *keydata, KeyType type, const char *operation) {
  auto *key = static_cast<TokenKey *>(keydata);
  // The session is tested as well as has_private because the token operations use it without
  // checking.
  if (key == nullptr || key->type != type || !key->has_private || !key->session) {
    RaiseError(provider, kReasonBadInput, "%s needs a private key on a token (an skf: URI)", operation);
    return nullptr;
  }
  return key;
}

// On failure neither out nor *out_len is touched. A null out, OpenSSL's way of asking for the
// size, has to be answered before this call.
bool PutOutput(ProviderContext *provider, const uint8_t *bytes, size_t len, unsigned char *out, size_t *out_len,
               size_t out_size) {
  if (out_size < len) {
    RaiseError(provider, kReasonBadInput, "the output buffer holds %zu bytes, %zu are needed", out_size, len);
    return false;
  }
  std::memcpy(out, bytes, len);
  *out_len = len;
  return true;
}

// Signs e as it stands: hashing, with SM2's identity prefix where wanted, comes before. The copy
// gives the library the writable buffer its signature takes.
bool TokenSm2Sign(TokenKey &key, const uint8_t e[32], ECCSIGNATUREBLOB *out) {
  const skfclient::SkfLibrary &lib = *key.provider->lib;
  BYTE digest[32];
  std::memcpy(digest, e, sizeof digest);
  // SKF_ECCSignData has no argument for choosing a pair, so a key of the other pair goes through
  // the extended call with FALSE.
  if (key.sign_pair) {
    return key.session->RunPrivate("SKF_ECCSignData", [&](HCONTAINER c) {
      return SKF_CLIENT_CALL(lib, SKF_ECCSignData, c, digest, static_cast<ULONG>(sizeof digest), out);
    });
  }
  return key.session->RunPrivate("SKF_ECCSignDataExVexa", [&](HCONTAINER c) {
    return SKF_CLIENT_CALL(lib, SKF_ECCSignDataExVexa, c, FALSE, digest, static_cast<ULONG>(sizeof digest), out);
  });
}

// Runs a token operation that writes up to capacity bytes into *out.
template <typename Call>
bool RunIntoBuffer(TokenKey &key, const char *what, size_t capacity, skfclient::Bytes *out, Call call) {
  out->assign(capacity, 0);
  ULONG out_len = 0;
  auto run = [&](HCONTAINER c) {
    // The length is both input and output: capacity going in, bytes written coming out. Setting it
    // inside the lambda makes any repeated run start from the full capacity again.
    out_len = static_cast<ULONG>(out->size());
    return call(c, out->data(), &out_len);
  };
  if (!key.session->RunPrivate(what, run)) return false;
  // Cuts the buffer to what the token wrote, say from 256 bytes to a 48-byte secret. After a
  // failure it keeps its full size, so callers must go by the result.
  out->resize(out_len);
  return true;
}

bool TokenRsaSign(TokenKey &key, const uint8_t *data, size_t len, skfclient::Bytes *out) {
  const skfclient::SkfLibrary &lib = *key.provider->lib;
  skfclient::Bytes input(data, data + len);
  const auto input_len = static_cast<ULONG>(input.size());
  // The name and the function below are picked by the same flag and have to stay in step.
  return RunIntoBuffer(key, key.sign_pair ? "SKF_RSASignData" : "SKF_RSASignDataExVexa", kRsaMaxLen, out,
                       [&](HCONTAINER c, BYTE *buffer, ULONG *buffer_len) {
                         return key.sign_pair
                                    ? SKF_CLIENT_CALL(lib, SKF_RSASignData, c, input.data(), input_len, buffer, buffer_len)
                                    : SKF_CLIENT_CALL(lib, SKF_RSASignDataExVexa, c, FALSE, input.data(), input_len,
                                                      buffer, buffer_len);
                       });
}

bool TokenSm2Decrypt(TokenKey &key, const skfclient::Bytes &blob, skfclient::Bytes *out) {
  const skfclient::SkfLibrary &lib = *key.provider->lib;
  skfclient::Bytes cipher = blob;  // the library takes a writable blob
  // The blob's size is capacity enough, as SM2 plaintext is as long as the ciphertext, and the
  // blob holds a point and a hash besides.
  return RunIntoBuffer(key, "SKF_ECCDecrypt", blob.size(), out, [&](HCONTAINER c, BYTE *buffer, ULONG *buffer_len) {
    return SKF_CLIENT_CALL(lib, SKF_ECCDecrypt, c, key.sign_pair ? TRUE : FALSE,
                           reinterpret_cast<PECCCIPHERBLOB>(cipher.data()), buffer, buffer_len);
  });
}

bool TokenRsaDecrypt(TokenKey &key, const uint8_t *in, size_t in_len, skfclient::Bytes *out) {
  const skfclient::SkfLibrary &lib = *key.provider->lib;
  skfclient::Bytes input(in, in + in_len);
  // The plaintext cannot be longer than the modulus, so the largest modulus length is enough
  // capacity.
  return RunIntoBuffer(key, "SKF_RSADecrypt", kRsaMaxLen, out, [&](HCONTAINER c, BYTE *buffer, ULONG *buffer_len) {
    return SKF_CLIENT_CALL(lib, SKF_RSADecrypt, c, key.sign_pair ? TRUE : FALSE, input.data(),
                           static_cast<ULONG>(input.size()), buffer, buffer_len);
  });
}

// The parameter must not be null. For example, the name for PKCS #1 v1.5 gives RSA_PKCS1_PADDING,
// and an unlisted name gives 0.
int PadModeOf(const OSSL_PARAM *p) {
  int mode = 0;
  if (p->data_type == OSSL_PARAM_UTF8_STRING) {
    const char *name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    static const struct {
      const char *name;
      int mode;
    } kModes[] = {{OSSL_PKEY_RSA_PAD_MODE_NONE, RSA_NO_PADDING},     {OSSL_PKEY_RSA_PAD_MODE_PKCSV15, RSA_PKCS1_PADDING},
                  {OSSL_PKEY_RSA_PAD_MODE_OAEP, RSA_PKCS1_OAEP_PADDING}, {OSSL_PKEY_RSA_PAD_MODE_X931, RSA_X931_PADDING},
                  {OSSL_PKEY_RSA_PAD_MODE_PSS, RSA_PKCS1_PSS_PADDING}};
    for (const auto &m : kModes) {
      if (std::strcmp(m.name, name) == 0) return m.mode;
    }
    return 0;
  }
  // An integer is passed on unchecked, so the caller decides which modes it accepts.
  return OSSL_PARAM_get_int(p, &mode) ? mode : 0;
}

}  // namespace vexaskf
