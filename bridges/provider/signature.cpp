// SM2 and RSA signatures made by the token. The host hashes (SM2: SM3 over
// Z and the message, Z from the key's public point and the distinguishing
// ID; RSA: the message, then the PKCS #1 DigestInfo); the token signs.
// Verification with a token key needs only its public half: the default
// provider does it on the host, after the same hashing.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "client/openssl_forms.h"
#include "common/openssl_ptr.h"
#include "operation.h"

namespace vexaskf {
namespace {

// Fills the dispatch tables through which OpenSSL signs and verifies with token keys. An init
// callback looks up the key, clears the state of the previous operation in SignContext and applies
// the parameters; the digest variants then start a host hash that the update and final callbacks
// carry on. One-shot and hashing calls meet in SignDigest, which goes to the token, or in
// VerifyDigest, which stays on the host. SM2 and RSA share these functions and branch on the
// context's type, fixed at creation. For SM2 the distinguishing ID has to be settled before the
// first update, because Z enters the hash there.
struct MdFree {
  void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;

// AlgorithmIdentifiers of the signatures, DER.
const uint8_t kSm2WithSm3[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x75};
// One row serves two lookups: RsaDigestName accepts a digest by it, and AlgorithmId builds the
// signature's identifier from it, so a digest added here is both allowed and described.
struct RsaAlgorithm {
  const char *digest;  // DigestInfoPrefix's name
  uint8_t last_arc;    // of 1.2.840.113549.1.1.x
};
// The second number ends the OID: SHA256 with 11 gives 1.2.840.113549.1.1.11,
// sha256WithRSAEncryption. The names must also be ones DigestInfoOf knows, since md_name is passed
// to it.
const RsaAlgorithm kRsaAlgorithms[] = {{"SHA1", 5}, {"SHA256", 11}, {"SHA384", 12}, {"SHA512", 13}};

// State of one operation. A null md means that RSA input is signed or verified as the caller gave
// it, without a DigestInfo; a null hashing means that no digest operation is under way, and the
// update and final callbacks refuse.
struct SignContext {
  ProviderContext *provider = nullptr;
  KeyType type = KeyType::kSm2;
  TokenKey *key = nullptr;  // held by the EVP_PKEY of the operation
  MdPtr md;
  std::string md_name;  // the DigestInfo name of an RSA digest
  skf::MdCtxPtr hashing;
  // InitWith leaves this alone, so an ID set earlier on the same context still applies after
  // another init.
  std::string distid = skfclient::kDefaultSm2Id;
  // Set once Z is in the hash: it keeps Z from being added twice and closes the ID to changes.
  bool z_fed = false;
};

// The key type given here is not changed later; the shared callbacks rely on it to choose between
// the SM2 and RSA rules.
SignContext *NewContext(void *provctx, KeyType type) {
  auto *ctx = new (std::nothrow) SignContext;
  if (ctx == nullptr) return nullptr;
  ctx->provider = static_cast<ProviderContext *>(provctx);
  ctx->type = type;
  return ctx;
}
void *NewSm2(void *provctx, const char *) {
  return Guarded<void *>(nullptr, [&] { return NewContext(provctx, KeyType::kSm2); });
}
void *NewRsa(void *provctx, const char *) {
  return Guarded<void *>(nullptr, [&] { return NewContext(provctx, KeyType::kRsa); });
}
void FreeContext(void *vctx) { delete static_cast<SignContext *>(vctx); }

// Copies an operation even in mid-hash, so that both contexts can go on with different data. The
// key pointer is shared, not owned, while the digest is shared by reference count and the hash
// state is duplicated.
void *DupContext(void *vctx) {
  return Guarded<void *>(nullptr, [&]() -> void * {
    const auto *from = static_cast<const SignContext *>(vctx);
    auto *to = new (std::nothrow) SignContext;
    if (to == nullptr) return nullptr;
    to->provider = from->provider;
    to->type = from->type;
    to->key = from->key;
    to->md_name = from->md_name;
    to->distid = from->distid;
    // Has to travel with the hash state: a copy that lost it would add Z a second time, in the
    // middle of the message.
    to->z_fed = from->z_fed;
    if (from->md) {
      // Each MdPtr frees one reference, so the copy needs its own before it adopts the pointer.
      EVP_MD_up_ref(from->md.get());
      to->md.reset(from->md.get());
    }
    if (from->hashing) {
      to->hashing.reset(EVP_MD_CTX_new());
      if (!to->hashing || EVP_MD_CTX_copy_ex(to->hashing.get(), from->hashing.get()) != 1) {
        delete to;
        return nullptr;
      }
    }
    return to;
  });
}

// The RSA DigestInfo name of an OpenSSL digest, when the token can sign it.
const char *RsaDigestName(const EVP_MD *md) {
  for (const RsaAlgorithm &alg : kRsaAlgorithms) {
    // EVP_MD_is_a also matches aliases, so SHA2-256 is accepted as SHA256. Returning the table's
    // spelling rather than the caller's lets AlgorithmId compare md_name by plain string equality.
    if (EVP_MD_is_a(md, alg.digest)) return alg.digest;
  }
  return nullptr;
}

// Works on a local digest and stores it only after the checks for the key type, so a refused name
// leaves the context's earlier digest in place.
bool SetDigest(SignContext *ctx, const char *name) {
  MdPtr md(EVP_MD_fetch(ctx->provider->libctx, name, nullptr));
  if (!md) {
    RaiseError(ctx->provider, kReasonUnsupported, "the digest %s is not available", name);
    return false;
  }
  if (ctx->type == KeyType::kSm2) {
    if (!EVP_MD_is_a(md.get(), "SM3")) {
      RaiseError(ctx->provider, kReasonUnsupported, "SM2 signatures of this token are over SM3, not %s", name);
      return false;
    }
  } else {
    const char *digest = RsaDigestName(md.get());
    if (digest == nullptr) {
      RaiseError(ctx->provider, kReasonUnsupported,
                 "RSA signatures with %s are not supported: use SHA1, SHA256, SHA384 or SHA512", name);
      return false;
    }
    ctx->md_name = digest;
  }
  ctx->md = std::move(md);
  return true;
}

int SetParams(void *vctx, const OSSL_PARAM params[]);

enum class Use { kSign, kVerify };

// Common start of the sign and verify inits. On a failed key lookup ctx->key is null, which Sign,
// Verify and both finals test before doing anything.
bool InitWith(SignContext *ctx, void *keydata, const OSSL_PARAM params[], Use use) {
  const bool sm2 = ctx->type == KeyType::kSm2;
  ctx->key = use == Use::kSign ? PrivateKeyFor(ctx->provider, keydata, ctx->type, sm2 ? "SM2 signing" : "RSA signing")
                               : PublicKeyFor(ctx->provider, keydata, ctx->type, sm2 ? "SM2 verification" : "RSA verification");
  if (ctx->key == nullptr) return false;
  // A digest left from an earlier operation would make a following one-shot RSA call wrap its
  // input in a DigestInfo nobody asked for.
  ctx->md.reset();
  ctx->md_name.clear();
  ctx->hashing.reset();
  ctx->z_fed = false;
  // Runs after the resets because the parameters may name a digest, which the resets would
  // otherwise wipe out.
  return SetParams(ctx, params) == 1;
}

int SignInit(void *vctx, void *keydata, const OSSL_PARAM params[]) {
  return Guarded(0, [&] { return InitWith(static_cast<SignContext *>(vctx), keydata, params, Use::kSign) ? 1 : 0; });
}
int VerifyInit(void *vctx, void *keydata, const OSSL_PARAM params[]) {
  return Guarded(0, [&] { return InitWith(static_cast<SignContext *>(vctx), keydata, params, Use::kVerify) ? 1 : 0; });
}

// Adds digest and hash to InitWith. The digest chosen here comes after the parameters and so
// replaces one named in them.
int DigestInit(void *vctx, const char *mdname, void *keydata, const OSSL_PARAM params[], Use use) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<SignContext *>(vctx);
    if (!InitWith(ctx, keydata, params, use)) return 0;
    // A null or empty name selects the default of the key type: SM3 for SM2, SHA256 for RSA.
    const char *name = mdname != nullptr && mdname[0] != '\0' ? mdname : ctx->type == KeyType::kSm2 ? "SM3" : "SHA256";
    if (!SetDigest(ctx, name)) return 0;
    ctx->hashing.reset(EVP_MD_CTX_new());
    // Only the hash is started. Z is left to FeedZ, so the caller can still set the distinguishing
    // ID between init and the first data.
    return ctx->hashing && EVP_DigestInit_ex2(ctx->hashing.get(), ctx->md.get(), nullptr) == 1 ? 1 : 0;
  });
}

int DigestSignInit(void *vctx, const char *mdname, void *keydata, const OSSL_PARAM params[]) {
  return DigestInit(vctx, mdname, keydata, params, Use::kSign);
}
int DigestVerifyInit(void *vctx, const char *mdname, void *keydata, const OSSL_PARAM params[]) {
  return DigestInit(vctx, mdname, keydata, params, Use::kVerify);
}

// Z goes in before the first byte of the message, when the ID is settled.
bool FeedZ(SignContext *ctx) {
  // RSA has no Z, and a second call for SM2 does nothing, so each update and final can call this
  // without checking.
  if (ctx->type != KeyType::kSm2 || ctx->z_fed) return true;
  uint8_t z[32];
  if (!skfclient::Sm2Z(ctx->key->ecc, ctx->distid, z) || EVP_DigestUpdate(ctx->hashing.get(), z, sizeof z) != 1) {
    RaiseError(ctx->provider, kReasonBadInput, "Z cannot be computed for this key and ID");
    return false;
  }
  // Reached only when the hash has taken Z; after a failure the next call tries again.
  ctx->z_fed = true;
  return true;
}

// Also registered as the verify update, as hashing is the same in both directions. An update of
// zero bytes still feeds Z and thereby fixes the ID.
int DigestSignUpdate(void *vctx, const unsigned char *data, size_t len) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<SignContext *>(vctx);
    if (!ctx->hashing || !FeedZ(ctx)) return 0;
    return EVP_DigestUpdate(ctx->hashing.get(), data, len) == 1 ? 1 : 0;
  });
}

size_t MaxSignatureLen(const SignContext *ctx) {
  // The 72 is the longest DER form of an SM2 signature: two INTEGERs of up to 33 bytes (32 plus a
  // sign byte), each with 2 bytes of header, inside a SEQUENCE header of 2, so 2 * 35 + 2. An
  // actual signature can be shorter. An RSA signature is as long as the modulus.
  return ctx->type == KeyType::kSm2 ? 72 : ctx->key->ModulusLen();
}

// Signs a digest of the context's hash (or, without one, the given bytes).
bool SignDigest(SignContext *ctx, const uint8_t *digest, size_t digest_len, unsigned char *sig, size_t *siglen,
                size_t sigsize) {
  if (ctx->type == KeyType::kSm2) {
    // In a one-shot Sign these bytes come straight from the caller, so they must already be the
    // SM3 digest with Z included; nothing on that path adds it.
    if (digest_len != 32) {
      RaiseError(ctx->provider, kReasonBadInput, "an SM2 signature is made over a 32-byte digest, not %zu bytes",
                 digest_len);
      return false;
    }
    ECCSIGNATUREBLOB blob{};
    if (!TokenSm2Sign(*ctx->key, digest, &blob)) return false;
    // The token's blob holds the signature in its fixed layout, while callers of OpenSSL expect
    // DER. An empty result is treated as a failed conversion.
    skfclient::Bytes der = skfclient::Sm2SignatureDer(blob);
    return !der.empty() && PutOutput(ctx->provider, der.data(), der.size(), sig, siglen, sigsize);
  }
  skfclient::Bytes input;
  // With a digest set, the input becomes a DigestInfo: 32 bytes of SHA256 grow by a 19-byte prefix
  // to 51. An empty result means that the length does not fit the digest.
  if (ctx->md) {
    input = skfclient::DigestInfoOf(ctx->md_name, digest, digest_len);
    if (input.empty()) {
      RaiseError(ctx->provider, kReasonBadInput, "a %s digest is %d bytes, not %zu", ctx->md_name.c_str(),
                 EVP_MD_get_size(ctx->md.get()), digest_len);
      return false;
    }
  } else {
    input.assign(digest, digest + digest_len);  // the caller's DigestInfo or raw block
  }
  // PKCS #1 v1.5 padding takes at least 11 bytes: 00 01, eight FF and 00. A 2048-bit key (256
  // bytes) thus carries at most 245, and the 51 bytes of a SHA256 DigestInfo fit.
  if (input.size() + 11 > ctx->key->ModulusLen()) {
    RaiseError(ctx->provider, kReasonBadInput, "%zu bytes are too many for PKCS #1 v1.5 with this key", input.size());
    return false;
  }
  skfclient::Bytes signature;
  if (!TokenRsaSign(*ctx->key, input.data(), input.size(), &signature)) return false;
  return PutOutput(ctx->provider, signature.data(), signature.size(), sig, siglen, sigsize);
}

int DigestSignFinal(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<SignContext *>(vctx);
    if (ctx->key == nullptr || !ctx->hashing) return 0;
    // A null buffer only asks for the size. It is answered before the hash is touched, so the
    // caller can allocate and call again for the signature.
    if (sig == nullptr) {
      *siglen = MaxSignatureLen(ctx);
      return 1;
    }
    // For an empty message there may have been no update, and Z must still be hashed.
    if (!FeedZ(ctx)) return 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx->hashing.get(), digest, &digest_len) != 1) return 0;
    return SignDigest(ctx, digest, digest_len, sig, siglen, sigsize) ? 1 : 0;
  });
}

// The one-shot form hashes nothing: tbs is a finished digest or, for RSA without a digest set, the
// exact block to sign.
int Sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs, size_t tbslen) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<SignContext *>(vctx);
    if (ctx->key == nullptr) return 0;
    if (sig == nullptr) {
      *siglen = MaxSignatureLen(ctx);
      return 1;
    }
    return SignDigest(ctx, tbs, tbslen, sig, siglen, sigsize) ? 1 : 0;
  });
}

// Verifies a signature over a digest (or, without one, the given bytes) on
// the host: only the public half takes part. 1 verified, 0 not.
int VerifyDigest(SignContext *ctx, const uint8_t *digest, size_t digest_len, const unsigned char *sig, size_t siglen) {
  skfclient::PkeyPtr pub = HostPublicKey(*ctx->key);
  if (!pub) return 0;
  // The property query pins the operation to the default provider; without it the fetch could
  // select another provider's implementation, this one included.
  skf::PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(ctx->provider->libctx, pub.get(), "provider=default"));
  if (!pctx || EVP_PKEY_verify_init(pctx.get()) <= 0) return 0;
  // With a digest set, RSA verification expects the matching DigestInfo around it; without one,
  // the recovered bytes are compared with the input directly. This mirrors the two RSA branches of
  // SignDigest.
  if (ctx->type == KeyType::kRsa && (EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) <= 0 ||
                                     (ctx->md && EVP_PKEY_CTX_set_signature_md(pctx.get(), ctx->md.get()) <= 0)))
    return 0;
  // EVP_PKEY_verify can also return negative values for errors; comparing with 1 keeps them from
  // counting as success.
  return EVP_PKEY_verify(pctx.get(), sig, siglen, digest, digest_len) == 1 ? 1 : 0;
}

int Verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<SignContext *>(vctx);
    return ctx->key != nullptr ? VerifyDigest(ctx, tbs, tbslen, sig, siglen) : 0;
  });
}

int DigestVerifyFinal(void *vctx, const unsigned char *sig, size_t siglen) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<SignContext *>(vctx);
    // FeedZ runs here for the same reason as in DigestSignFinal: an empty message still has a Z.
    if (ctx->key == nullptr || !ctx->hashing || !FeedZ(ctx)) return 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx->hashing.get(), digest, &digest_len) != 1) return 0;
    return VerifyDigest(ctx, digest, digest_len, sig, siglen);
  });
}

// DER AlgorithmIdentifier to write beside the signature, for example in a certificate. For SHA384
// the last OID byte is 12, followed by a NULL. The result is empty for an RSA context without a
// digest, and GetParams then fails the request.
skfclient::Bytes AlgorithmId(const SignContext *ctx) {
  if (ctx->type == KeyType::kSm2) return skfclient::Bytes(std::begin(kSm2WithSm3), std::end(kSm2WithSm3));
  for (const RsaAlgorithm &alg : kRsaAlgorithms) {
    if (ctx->md_name == alg.digest)
      return {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, alg.last_arc, 0x05, 0x00};
  }
  return {};
}

// Answers only the parameters present in the caller's array. A digest name asked for before one is
// set is left unfilled, and the call still succeeds.
int GetParams(void *vctx, OSSL_PARAM params[]) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<SignContext *>(vctx);
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
    if (p != nullptr) {
      skfclient::Bytes aid = AlgorithmId(ctx);
      if (aid.empty() || !OSSL_PARAM_set_octet_string(p, aid.data(), aid.size())) return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
    if (p != nullptr && ctx->md && !OSSL_PARAM_set_utf8_string(p, EVP_MD_get0_name(ctx->md.get()))) return 0;
    p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE);
    if (p != nullptr && ctx->type == KeyType::kRsa && !OSSL_PARAM_set_int(p, RSA_PKCS1_PADDING)) return 0;
    return 1;
  });
}

// Takes the ID as text or as octets. Octets are kept with their length, so zero bytes in them
// survive.
bool SetDistId(SignContext *ctx, const OSSL_PARAM *p) {
  const void *id = nullptr;
  size_t len = 0;
  if (p->data_type == OSSL_PARAM_UTF8_STRING) {
    const char *text = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &text)) return false;
    id = text;
    len = std::strlen(text);
  } else if (!OSSL_PARAM_get_octet_string_ptr(p, &id, &len)) {
    return false;
  }
  // Z was computed from the old ID by now, so a new one could no longer affect the signature.
  if (ctx->z_fed) {
    RaiseError(ctx->provider, kReasonBadInput, "the distinguishing ID must be set before the data");
    return false;
  }
  // Z begins with the ID's length in bits as a 16-bit number: 8191 bytes make 65528 bits, which
  // fits, while 8192 would make 65536.
  if (len > 8191) {
    RaiseError(ctx->provider, kReasonBadInput, "a distinguishing ID holds at most 8191 bytes");
    return false;
  }
  ctx->distid.assign(static_cast<const char *>(id), len);
  return true;
}

// Nothing is stored on success, as PKCS #1 v1.5 is the only mode the signing and verifying code
// uses.
bool SetPadMode(SignContext *ctx, const OSSL_PARAM *p) {
  const int mode = PadModeOf(p);
  if (mode == RSA_PKCS1_PADDING) return true;
  RaiseError(ctx->provider, kReasonUnsupported, "%s: the token signs with PKCS #1 v1.5 padding only",
             mode == RSA_PKCS1_PSS_PADDING ? "RSA-PSS is not supported" : "this RSA padding is not supported");
  return false;
}

// Called by OpenSSL and, at the end of each init, by InitWith; a null array is therefore normal
// and succeeds. Parameters of the other key type are not looked at.
int SetParams(void *vctx, const OSSL_PARAM params[]) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<SignContext *>(vctx);
    if (params == nullptr) return 1;
    const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
    if (p != nullptr) {
      const char *name = nullptr;
      if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || !SetDigest(ctx, name)) return 0;
    }
    if (ctx->type == KeyType::kSm2) {
      p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID);
      if (p != nullptr && !SetDistId(ctx, p)) return 0;
    } else {
      p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE);
      if (p != nullptr && !SetPadMode(ctx, p)) return 0;
    }
    return 1;
  });
}

const OSSL_PARAM kGettable[] = {OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
                                OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                OSSL_PARAM_END};
// The two settable lists differ as the branches of SetParams do: the ID for SM2, the padding mode
// for RSA.
const OSSL_PARAM kSm2Settable[] = {OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                   OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
                                   OSSL_PARAM_END};
const OSSL_PARAM kRsaSettable[] = {OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
                                   OSSL_PARAM_END};

const OSSL_PARAM *Gettable(void *, void *) { return kGettable; }
const OSSL_PARAM *Sm2Settable(void *, void *) { return kSm2Settable; }
const OSSL_PARAM *RsaSettable(void *, void *) { return kRsaSettable; }

// OSSL_DISPATCH holds untyped function pointers, and OpenSSL casts each back by its id. The
// compiler therefore cannot notice a callback whose signature does not match its id.
#define FN(id, fn) {id, reinterpret_cast<void (*)()>(fn)}
#define COMMON_SIGNATURE_FUNCTIONS                                         \
  FN(OSSL_FUNC_SIGNATURE_FREECTX, FreeContext),                            \
  FN(OSSL_FUNC_SIGNATURE_DUPCTX, DupContext),                              \
  FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, SignInit),                             \
  FN(OSSL_FUNC_SIGNATURE_SIGN, Sign),                                      \
  FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, DigestSignInit),                \
  FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, DigestSignUpdate),            \
  FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, DigestSignFinal),              \
  FN(OSSL_FUNC_SIGNATURE_VERIFY_INIT, VerifyInit),                         \
  FN(OSSL_FUNC_SIGNATURE_VERIFY, Verify),                                  \
  FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, DigestVerifyInit),            \
  FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, DigestSignUpdate),          \
  FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, DigestVerifyFinal),          \
  FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, GetParams),                       \
  FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, Gettable),                   \
  FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, SetParams)

}  // namespace

// The tables differ in the constructor, which fixes the key type, and in the settable list. The
// zero entry ends the table for OpenSSL.
const OSSL_DISPATCH kSm2SignatureFunctions[] = {FN(OSSL_FUNC_SIGNATURE_NEWCTX, NewSm2), COMMON_SIGNATURE_FUNCTIONS,
                                                FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, Sm2Settable),
                                                {0, nullptr}};
const OSSL_DISPATCH kRsaSignatureFunctions[] = {FN(OSSL_FUNC_SIGNATURE_NEWCTX, NewRsa), COMMON_SIGNATURE_FUNCTIONS,
                                                FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, RsaSettable),
                                                {0, nullptr}};

}  // namespace vexaskf
