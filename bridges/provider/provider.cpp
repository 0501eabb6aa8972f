// The entry point of vexaskf.so: reads its openssl.cnf parameters, loads
// the SKF library and offers SM2 and RSA key management, signatures,
// decryption and the skf: store.
#include "provider.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdarg>
#include <cstdio>

#include "client/sar.h"
#include "client/secret.h"

namespace vexaskf {
namespace {

// The core's functions, the same for every instance of the provider.
OSSL_FUNC_core_get_params_fn *g_core_get_params = nullptr;
// Filled by TakeCoreFunctions and null before that. RaiseError needs both this one and
// g_core_vset_error.
OSSL_FUNC_core_new_error_fn *g_core_new_error = nullptr;
// Optional: without it errors are still raised, just without the provider's name as their origin.
OSSL_FUNC_core_set_error_debug_fn *g_core_set_error_debug = nullptr;
OSSL_FUNC_core_vset_error_fn *g_core_vset_error = nullptr;

const char kProviderName[] = "vexaskf";
const char kParamLibrary[] = "vexaskf-library";
const char kParamPin[] = "vexaskf-pin";

// Every algorithm below carries this property. A fetch asking for provider=default, as
// HostPublicKey makes, therefore passes these implementations over.
#define VEXASKF_PROPERTIES "provider=vexaskf"

// Names separated by colons are aliases of one algorithm. The object identifiers let OpenSSL find
// the key management from the algorithm in an encoded key or certificate. The null entry ends the
// table.
const OSSL_ALGORITHM kKeymgmt[] = {
    {"SM2:1.2.156.10197.1.301", VEXASKF_PROPERTIES, kSm2KeymgmtFunctions, "SM2 keys on SKF tokens"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", VEXASKF_PROPERTIES, kRsaKeymgmtFunctions, "RSA keys on SKF tokens"},
    {nullptr, nullptr, nullptr, nullptr}};
// The names have to include those that the key management's operation-name functions return, SM2
// and RSA, or OpenSSL would not find the signature for a key.
const OSSL_ALGORITHM kSignature[] = {
    {"SM2:1.2.156.10197.1.301", VEXASKF_PROPERTIES, kSm2SignatureFunctions, "SM2 signatures by SKF tokens"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", VEXASKF_PROPERTIES, kRsaSignatureFunctions,
     "RSA PKCS #1 v1.5 signatures by SKF tokens"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kCipher[] = {
    {"SM2:1.2.156.10197.1.301", VEXASKF_PROPERTIES, kSm2CipherFunctions, "SM2 decryption by SKF tokens"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", VEXASKF_PROPERTIES, kRsaCipherFunctions,
     "RSA PKCS #1 v1.5 decryption by SKF tokens"},
    {nullptr, nullptr, nullptr, nullptr}};
// A store is looked up by URI scheme, so this name is what makes skf: URIs arrive here.
const OSSL_ALGORITHM kStore[] = {
    {"skf", VEXASKF_PROPERTIES, kStoreFunctions, "keys and certificates on SKF tokens (skf: URIs)"},
    {nullptr, nullptr, nullptr, nullptr}};

// Pairs the reason numbers given to RaiseError with the text OpenSSL prints for them. The casts
// are there because OSSL_ITEM holds a plain void pointer; the strings must not be written to. A
// new reason needs a line here to be printed as text.
const OSSL_ITEM kReasonStrings[] = {
    {kReasonSkfCall, const_cast<char *>("SKF call failed")},
    {kReasonPinIncorrect, const_cast<char *>("PIN incorrect")},
    {kReasonPinLocked, const_cast<char *>("PIN locked")},
    {kReasonNoPin, const_cast<char *>("no PIN")},
    {kReasonNotFound, const_cast<char *>("no such object on the tokens")},
    {kReasonBadUri, const_cast<char *>("malformed skf: URI")},
    {kReasonUnsupported, const_cast<char *>("not supported by the token")},
    {kReasonBadInput, const_cast<char *>("bad input")},
    {kReasonLibrary, const_cast<char *>("SKF library not loaded")},
    {0, nullptr}};

const OSSL_PARAM kGettableParams[] = {
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_NAME, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_VERSION, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_BUILDINFO, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_STATUS, OSSL_PARAM_INTEGER, nullptr, 0),
    OSSL_PARAM_END};

// The order matters. The PIN is overwritten while its string still exists, and access, which was
// built on this context, goes before the library context and the other members it may use.
void Teardown(void *provctx) {
  auto *ctx = static_cast<ProviderContext *>(provctx);
  skfclient::WipeString(ctx->configured_pin);
  ctx->access.reset();
  OSSL_LIB_CTX_free(ctx->libctx);
  delete ctx;
}

const OSSL_PARAM *GettableParams(void *) { return kGettableParams; }

// OSSL_PARAM_set_utf8_ptr hands out the pointer, not a copy, so these strings have to live as long
// as the provider. Literals do, and library_path does as long as it is not changed after Init.
int GetParams(void *provctx, OSSL_PARAM params[]) {
  auto *ctx = static_cast<ProviderContext *>(provctx);
  OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
  if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "vexaskf: SKF tokens for OpenSSL")) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
  if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, VEXASKF_VERSION)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
  // The build information is used to show which SKF library was loaded.
  if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, ctx->library_path.c_str())) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
  // Reaching this point means Init succeeded, so the provider reports itself as running.
  if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
  return 1;
}

// Zero in no_cache lets OpenSSL keep the answer, which is fine because the tables are constant.
// Null for other operations, digests for instance, leaves them to other providers.
const OSSL_ALGORITHM *QueryOperation(void *, int operation_id, int *no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmt;
    case OSSL_OP_SIGNATURE:
      return kSignature;
    case OSSL_OP_ASYM_CIPHER:
      return kCipher;
    case OSSL_OP_STORE:
      return kStore;
    default:
      return nullptr;
  }
}

const OSSL_ITEM *ReasonStrings(void *) { return kReasonStrings; }

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)()>(Teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(GettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)()>(GetParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(QueryOperation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, reinterpret_cast<void (*)()>(ReasonStrings)},
    {0, nullptr}};

// The core's table ends with id 0. Ids not listed are skipped, so a core that offers more
// functions does no harm, and one that lacks some leaves their pointers as they were.
void TakeCoreFunctions(const OSSL_DISPATCH *in) {
  for (; in->function_id != 0; ++in) {
    switch (in->function_id) {
      case OSSL_FUNC_CORE_GET_PARAMS:
        g_core_get_params = OSSL_FUNC_core_get_params(in);
        break;
      case OSSL_FUNC_CORE_NEW_ERROR:
        g_core_new_error = OSSL_FUNC_core_new_error(in);
        break;
      case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
        g_core_set_error_debug = OSSL_FUNC_core_set_error_debug(in);
        break;
      case OSSL_FUNC_CORE_VSET_ERROR:
        g_core_vset_error = OSSL_FUNC_core_vset_error(in);
        break;
      default:
        break;
    }
  }
}

// The provider's parameters from its openssl.cnf section.
void ReadConfiguration(const OSSL_CORE_HANDLE *handle, std::string *library, std::string *pin) {
  // The core stores pointers to its own strings here, and they are copied below. A name missing
  // from the section leaves its pointer null.
  char *library_value = nullptr, *pin_value = nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_utf8_ptr(kParamLibrary, &library_value, 0),
                         OSSL_PARAM_utf8_ptr(kParamPin, &pin_value, 0), OSSL_PARAM_END};
  // On failure both strings keep what the caller put in them.
  if (g_core_get_params == nullptr || !g_core_get_params(handle, params)) return;
  // An empty library path counts as unset, so that Init falls back to the other source; an empty
  // PIN is simply copied.
  if (library_value != nullptr && library_value[0] != '\0') *library = library_value;
  if (pin_value != nullptr) *pin = pin_value;
}

// Sets *provctx and *out at the end, on success alone. Until then the unique_ptr owns the context
// and frees it on an early return.
int Init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out, void **provctx) {
  // Has to come first: reading the configuration and raising errors both go through the pointers
  // it stores.
  TakeCoreFunctions(in);
  auto ctx = std::make_unique<ProviderContext>();
  // Set before anything can fail, since RaiseError passes this handle to the core.
  ctx->handle = handle;
  ReadConfiguration(handle, &ctx->library_path, &ctx->configured_pin);
  // The path in openssl.cnf wins; the client's own configured path is asked for when that gives
  // none.
  if (ctx->library_path.empty()) ctx->library_path = skfclient::ConfiguredLibraryPath();
  std::string why;
  ctx->lib = skfclient::SkfLibrary::Load(ctx->library_path, &why);
  if (!ctx->lib) {
    RaiseError(ctx.get(), kReasonLibrary, "the SKF library %s cannot be loaded: %s (set %s in openssl.cnf or "
               "VEXASKF_LIBRARY)", ctx->library_path.c_str(), why.c_str(), kParamLibrary);
    return 0;
  }
  // A child context sees the providers of the application's context, so host operations can find
  // the default provider there. It is separate from that context and has to be freed in Teardown.
  ctx->libctx = OSSL_LIB_CTX_new_child(handle, in);
  if (ctx->libctx == nullptr) return 0;
  // Made last, when the library and the child context are in place. It is given the context by
  // reference; release below does not move the object, so that reference stays good.
  ctx->access = std::make_unique<TokenAccess>(*ctx);
  *provctx = ctx.release();
  *out = kProviderFunctions;
  return 1;
}

}  // namespace

// Takes a printf-style format, which the core expands. Without the core's error functions or a
// context it does nothing, so callers still have to return their own failure value.
void RaiseError(const ProviderContext *ctx, int reason, const char *format, ...) {
  if (g_core_new_error == nullptr || g_core_vset_error == nullptr || ctx == nullptr) return;
  // Opens a new error record that the next two calls fill in, so it has to come before them.
  g_core_new_error(ctx->handle);
  if (g_core_set_error_debug != nullptr) g_core_set_error_debug(ctx->handle, nullptr, 0, kProviderName);
  va_list args;
  va_start(args, format);
  g_core_vset_error(ctx->handle, static_cast<uint32_t>(reason), format, args);
  va_end(args);
}

// The message reads, for example, "SKF_ECCSignData: ", the text for the code, a comma and the
// context. The reason is kReasonSkfCall whatever the code, so a caller that wants to report a
// wrong or locked PIN as such has to use RaiseError.
void RaiseSarError(const ProviderContext *ctx, const char *function, ULONG sar, const std::string &context) {
  const std::string text = skfclient::SarText(sar);
  RaiseError(ctx, kReasonSkfCall, "%s: %s, %s", function, text.c_str(), context.c_str());
}

}  // namespace vexaskf

// OpenSSL looks this symbol up by name in the loaded module, hence C linkage and default
// visibility. The 0 given to Guarded is the value OpenSSL reads as a failed start.
extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE *handle,
                                                                         const OSSL_DISPATCH *in,
                                                                         const OSSL_DISPATCH **out, void **provctx) {
  return vexaskf::Guarded(0, [&] { return vexaskf::Init(handle, in, out, provctx); });
}
