// Key management of SM2 and RSA token keys. A key's public half is given to
// OpenSSL as parameters (so the default provider verifies, encrypts and
// encodes with it); its private half stays a reference to the token, and an
// export that asks for it is refused, which makes OpenSSL run the private
// operations here. Public keys imported from other providers are what
// comparing a certificate with a token key needs.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

#include "client/openssl_forms.h"
#include "common/openssl_ptr.h"
#include "operation.h"

namespace vexaskf {
namespace {

// With their two-byte headers the INTEGERs take 2 * (2 + 33) = 70 bytes, and the SEQUENCE header
// adds 2. GetParams reports this as the maximum size, from which callers size signature buffers,
// so a smaller value would cut off long signatures.
constexpr int kSm2SignatureMaxLen = 72;  // DER SEQUENCE of two 33-byte INTEGERs

// The type set here decides later which importer, public blob and parameter list the key uses. The
// nothrow form turns failed allocation into null, which OpenSSL takes as failure.
TokenKey *New(void *provctx, KeyType type) {
  auto *key = new (std::nothrow) TokenKey;
  if (key == nullptr) return nullptr;
  key->provider = static_cast<ProviderContext *>(provctx);
  key->type = type;
  return key;
}

void *NewSm2(void *provctx) {
  return Guarded<void *>(nullptr, [&] { return New(provctx, KeyType::kSm2); });
}
void *NewRsa(void *provctx) {
  return Guarded<void *>(nullptr, [&] { return New(provctx, KeyType::kRsa); });
}

// Serves keys from New and from Load alike; deleting null does nothing.
void Free(void *keydata) { delete static_cast<TokenKey *>(keydata); }

// The store hands a key over as a pointer to its TokenKey; the key made
// here is a copy of it.
void *Load(const void *reference, size_t reference_size, KeyType type) {
  return Guarded<void *>(nullptr, [&]() -> void * {
    // The reference is the address of a pointer, so its size has to be that of a pointer, 8 bytes
    // on a 64-bit platform. The size is checked before anything is read through it.
    if (reference == nullptr || reference_size != sizeof(TokenKey *)) return nullptr;
    const TokenKey *found = *static_cast<TokenKey *const *>(reference);
    // An RSA key handed to the SM2 loader, or the reverse, ends here, before its blob could be
    // read as the wrong kind.
    if (found == nullptr || found->type != type) return nullptr;
    return new (std::nothrow) TokenKey(*found);
  });
}
void *LoadSm2(const void *reference, size_t size) { return Load(reference, size, KeyType::kSm2); }
void *LoadRsa(const void *reference, size_t size) { return Load(reference, size, KeyType::kRsa); }

// Both tests have to pass, so asking for a key pair needs both halves. Bits for domain parameters
// are not tested: a selection of those alone gives 1 even for an empty key.
int Has(const void *keydata, int selection) {
  const auto *key = static_cast<const TokenKey *>(keydata);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_private) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_public) return 0;
  return 1;
}

// The whole blobs are compared, with their length fields and unused bytes. ImportSm2 and ImportRsa
// therefore clear a blob before filling it, and a blob from any other source has to keep the same
// layout to compare equal.
bool SamePublic(const TokenKey &a, const TokenKey &b) {
  if (a.type != b.type || !a.has_public || !b.has_public) return false;
  if (a.type == KeyType::kSm2) return std::memcmp(&a.ecc, &b.ecc, sizeof a.ecc) == 0;
  return std::memcmp(&a.rsa, &b.rsa, sizeof a.rsa) == 0;
}

// The private halves cannot be compared, so a selection naming either half is settled by the
// public halves. A key without a public half then matches nothing, not even itself.
int Match(const void *keydata1, const void *keydata2, int selection) {
  const auto *a = static_cast<const TokenKey *>(keydata1);
  const auto *b = static_cast<const TokenKey *>(keydata2);
  if (a == nullptr || b == nullptr || a->type != b->type) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;  // SM2 has one curve, RSA no parameters
  return SamePublic(*a, *b) ? 1 : 0;
}

// A key with no private half may be asked for the whole pair: it passes the second test and the
// callback gets the public parameters alone.
int Export(void *keydata, int selection, OSSL_CALLBACK *callback, void *cbarg) {
  return Guarded(0, [&] {
    auto *key = static_cast<TokenKey *>(keydata);
    if (key == nullptr || !key->has_public) return 0;
    // The private half never leaves the token: a request for it (or for the
    // whole key) is refused, so that OpenSSL keeps the key here.
    if (key->has_private && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) return 0;
    skf::ParamsPtr params = PublicParams(*key);
    // The parameters are freed when this function returns, so the callback has to copy what it
    // wants to keep. Its result becomes the result of the export.
    return params ? callback(params.get(), cbarg) : 0;
  });
}

// Takes the uncompressed point: 0x04, then X, then Y, 65 bytes for 32-byte coordinates. A
// compressed point (0x02 or 0x03 and X) is refused by its length. The group name may be absent,
// but another curve's name is refused.
bool ImportSm2(TokenKey &key, const OSSL_PARAM params[]) {
  const OSSL_PARAM *group = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  const char *group_name = nullptr;
  if (group != nullptr && (!OSSL_PARAM_get_utf8_string_ptr(group, &group_name) || std::strcmp(group_name, "SM2") != 0))
    return false;
  const OSSL_PARAM *pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
  const void *point = nullptr;
  size_t point_len = 0;
  if (pub == nullptr || !OSSL_PARAM_get_octet_string_ptr(pub, &point, &point_len)) return false;
  const auto *bytes = static_cast<const uint8_t *>(point);
  if (point_len != 1 + 2 * skfclient::kSm2Len || bytes[0] != 0x04) return false;
  // Clearing comes first so that the bytes outside the coordinates have a fixed value, on which
  // the memcmp in SamePublic depends.
  key.ecc = ECCPUBLICKEYBLOB{};
  key.ecc.BitLen = 8 * skfclient::kSm2Len;
  std::memcpy(skfclient::Sm2Part(key.ecc.XCoordinate), bytes + 1, skfclient::kSm2Len);
  std::memcpy(skfclient::Sm2Part(key.ecc.YCoordinate), bytes + 1 + skfclient::kSm2Len, skfclient::kSm2Len);
  return true;
}

// Fills the blob from n and e, both of which must be present. The key's blob is left alone until
// the sizes have been checked.
bool ImportRsa(TokenKey &key, const OSSL_PARAM params[]) {
  BIGNUM *raw_n = nullptr, *raw_e = nullptr;
  const OSSL_PARAM *n_param = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N);
  const OSSL_PARAM *e_param = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E);
  if (n_param == nullptr || e_param == nullptr || !OSSL_PARAM_get_BN(n_param, &raw_n)) return false;
  // OSSL_PARAM_get_BN allocates the number when given a null pointer. Each is owned as soon as it
  // is made, so n is freed if reading e fails.
  skf::BnPtr n(raw_n);
  if (!OSSL_PARAM_get_BN(e_param, &raw_e)) return false;
  skf::BnPtr e(raw_e);
  const int bits = BN_num_bits(n.get());
  // The modulus has to fill whole bytes: 2048 bits give 256 bytes, while 2047 bits are refused.
  // Zero is refused too. Without the two size limits, the padded writes below could not fit their
  // fields.
  if (bits <= 0 || bits % 8 != 0 || static_cast<size_t>(bits / 8) > sizeof key.rsa.Modulus ||
      BN_num_bytes(e.get()) > static_cast<int>(sizeof key.rsa.PublicExponent))
    return false;
  key.rsa = RSAPUBLICKEYBLOB{};
  key.rsa.AlgID = SGD_RSA;
  key.rsa.BitLen = static_cast<ULONG>(bits);
  // The modulus sits at the end of its field: in a 256-byte field, a 1024-bit one starts at offset
  // 128 with zeros before it. PublicParams reads from the same offset, so both have to change
  // together. BN_bn2binpad returns the length written, or -1 when the number does not fit.
  return BN_bn2binpad(n.get(), key.rsa.Modulus + sizeof key.rsa.Modulus - bits / 8, bits / 8) == bits / 8 &&
         BN_bn2binpad(e.get(), key.rsa.PublicExponent, sizeof key.rsa.PublicExponent) ==
             static_cast<int>(sizeof key.rsa.PublicExponent);
}

// Only public keys come in: a private half would have to be held on the host.
int Import(void *keydata, int selection, const OSSL_PARAM params[]) {
  return Guarded(0, [&] {
    auto *key = static_cast<TokenKey *>(keydata);
    if (key == nullptr || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
    // The parameters themselves are searched, whatever the selection says: the first name is the
    // SM2 private key, the second the RSA private exponent.
    if (OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY) != nullptr ||
        OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_D) != nullptr)
      return 0;
    bool ok = key->type == KeyType::kSm2 ? ImportSm2(*key, params) : ImportRsa(*key, params);
    // A failed import may follow an earlier good one, so has_public is cleared as well as set; a
    // half-replaced key is then not used.
    key->has_public = ok;
    key->has_private = false;
    return ok ? 1 : 0;
  });
}

// These lists tell OpenSSL the names and types to pass; they hold no values. Their entries have to
// agree with what the importers read and PublicParams builds.
const OSSL_PARAM kSm2PublicTypes[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0), OSSL_PARAM_END};
const OSSL_PARAM kRsaPublicTypes[] = {
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0), OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0), OSSL_PARAM_END};

// One function answers for both import and export, since the same public parameters travel in both
// directions. Null tells OpenSSL that nothing can be transferred for the selection.
const OSSL_PARAM *Sm2Types(int selection) {
  return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? kSm2PublicTypes : nullptr;
}
const OSSL_PARAM *RsaTypes(int selection) {
  return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? kRsaPublicTypes : nullptr;
}

// Fills in what the caller asked for: a parameter missing from its array is skipped, and one that
// cannot be stored fails the call.
int GetParams(void *keydata, OSSL_PARAM params[]) {
  return Guarded(0, [&] {
    auto *key = static_cast<TokenKey *>(keydata);
    if (key == nullptr) return 0;
    const bool sm2 = key->type == KeyType::kSm2;
    const int bits = static_cast<int>(key->Bits());
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, bits)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS);
    // SM2 is rated at 128 bits for its 256-bit curve. For RSA the -1 says there is no subgroup
    // size to consider, so 2048 bits give 112.
    if (p != nullptr && !OSSL_PARAM_set_int(p, sm2 ? 128 : BN_security_bits(bits, -1))) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
    // An RSA signature or block is as long as the modulus: 2048 / 8 = 256 bytes.
    if (p != nullptr && !OSSL_PARAM_set_int(p, sm2 ? kSm2SignatureMaxLen : bits / 8)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST);
    // Used by callers that sign without naming a digest.
    if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, sm2 ? "SM3" : "SHA256")) return 0;
    // A key without a public half still succeeds with the values set above. Everything below may
    // rely on the public blob being filled.
    if (!key->has_public) return 1;
    // The public parameters, as the default provider reports them.
    skf::ParamsPtr pub = PublicParams(*key);
    if (!pub) return 0;
    for (const OSSL_PARAM *have = pub.get(); have->key != nullptr; ++have) {
      p = OSSL_PARAM_locate(params, have->key);
      if (p == nullptr) continue;
      // The branch follows the type of the caller's parameter, and the getters then check that the
      // stored one fits it.
      if (p->data_type == OSSL_PARAM_UTF8_STRING) {
        const char *text = nullptr;
        if (!OSSL_PARAM_get_utf8_string_ptr(have, &text) || !OSSL_PARAM_set_utf8_string(p, text)) return 0;
      } else if (p->data_type == OSSL_PARAM_OCTET_STRING) {
        const void *bytes = nullptr;
        size_t len = 0;
        if (!OSSL_PARAM_get_octet_string_ptr(have, &bytes, &len) || !OSSL_PARAM_set_octet_string(p, bytes, len))
          return 0;
      } else {
        // Integers go through a BIGNUM because the caller's buffer may differ in size from the
        // stored value; the setter pads it or fails.
        BIGNUM *raw = nullptr;
        if (!OSSL_PARAM_get_BN(have, &raw)) return 0;
        skf::BnPtr value(raw);
        if (!OSSL_PARAM_set_BN(p, value.get())) return 0;
      }
    }
    // The same point as the public key parameter, under the name OpenSSL uses for a peer's key
    // share. It is not in PublicParams, so the loop above does not reach it.
    if (sm2 && (p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr) {
      skfclient::Bytes point = skfclient::Sm2Point(key->ecc);
      if (!OSSL_PARAM_set_octet_string(p, point.data(), point.size())) return 0;
    }
    return 1;
  });
}

// Lists what GetParams can answer for SM2; a parameter added there has to be added here for
// callers to learn of it.
const OSSL_PARAM kSm2Gettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr), OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
const OSSL_PARAM kRsaGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr), OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0), OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
    OSSL_PARAM_END};

const OSSL_PARAM *Sm2Gettable(void *) { return kSm2Gettable; }
const OSSL_PARAM *RsaGettable(void *) { return kRsaGettable; }
// The argument is an operation id, ignored because signature and decryption are registered under
// the same name as the key.
const char *Sm2OperationName(int) { return "SM2"; }
const char *RsaOperationName(int) { return "RSA"; }

// The cast drops the function's type, and OpenSSL casts it back to the one its id calls for. The
// compiler therefore cannot notice a wrong signature or a function paired with the wrong id.
#define FN(id, fn) {id, reinterpret_cast<void (*)()>(fn)}

}  // namespace

// Functions shared with the RSA table tell the two kinds apart by the key's type. The zero id ends
// the table.
const OSSL_DISPATCH kSm2KeymgmtFunctions[] = {
    FN(OSSL_FUNC_KEYMGMT_NEW, NewSm2),
    FN(OSSL_FUNC_KEYMGMT_FREE, Free),
    FN(OSSL_FUNC_KEYMGMT_LOAD, LoadSm2),
    FN(OSSL_FUNC_KEYMGMT_HAS, Has),
    FN(OSSL_FUNC_KEYMGMT_MATCH, Match),
    FN(OSSL_FUNC_KEYMGMT_IMPORT, Import),
    FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Sm2Types),
    FN(OSSL_FUNC_KEYMGMT_EXPORT, Export),
    FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Sm2Types),
    FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, GetParams),
    FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Sm2Gettable),
    FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Sm2OperationName),
    {0, nullptr}};

const OSSL_DISPATCH kRsaKeymgmtFunctions[] = {
    FN(OSSL_FUNC_KEYMGMT_NEW, NewRsa),
    FN(OSSL_FUNC_KEYMGMT_FREE, Free),
    FN(OSSL_FUNC_KEYMGMT_LOAD, LoadRsa),
    FN(OSSL_FUNC_KEYMGMT_HAS, Has),
    FN(OSSL_FUNC_KEYMGMT_MATCH, Match),
    FN(OSSL_FUNC_KEYMGMT_IMPORT, Import),
    FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, RsaTypes),
    FN(OSSL_FUNC_KEYMGMT_EXPORT, Export),
    FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, RsaTypes),
    FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, GetParams),
    FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, RsaGettable),
    FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, RsaOperationName),
    {0, nullptr}};

}  // namespace vexaskf
