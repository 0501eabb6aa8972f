// The vexaskf provider's shared pieces: its context, the errors it raises
// through the core (with SAR names in their text), and the catch-all that
// every callback body runs inside, so that nothing is thrown into OpenSSL.
#pragma once

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/evp.h>

#include <memory>
#include <new>
#include <string>

#include "client/skf_library.h"
#include "token.h"

namespace vexaskf {

// Reason codes of the provider's errors (their strings: kReasonStrings).
enum Reason : int {
  kReasonSkfCall = 1,   // an SKF function refused
  kReasonPinIncorrect,  // the token refused the PIN (tries left in the text)
  kReasonPinLocked,
  kReasonNoPin,
  kReasonNotFound,      // a URI that names nothing present
  kReasonBadUri,
  kReasonUnsupported,   // PSS, OAEP, a digest the token's signature cannot carry
  kReasonBadInput,
  kReasonLibrary,       // the SKF library cannot be loaded
};

struct ProviderContext {
  const OSSL_CORE_HANDLE *handle = nullptr;
  OSSL_LIB_CTX *libctx = nullptr;  // a child of the host's, for the digests computed on the host
  std::shared_ptr<const skfclient::SkfLibrary> lib;
  std::string library_path;
  std::string configured_pin;  // vexaskf-pin: a PIN source or the PIN (wiped at teardown)
  std::unique_ptr<TokenAccess> access;
};

// Raises an OpenSSL error of the provider: reason and a formatted text.
void RaiseError(const ProviderContext *ctx, int reason, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The error of a refused SKF call: "SKF_ECCSignData: SAR_PIN_INCORRECT (0x0A000024) <context>".
void RaiseSarError(const ProviderContext *ctx, const char *function, ULONG sar, const std::string &context);

// Runs body, giving fallback instead of anything it throws.
template <typename T, typename Body>
T Guarded(T fallback, Body &&body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// The dispatch tables of the operations.
extern const OSSL_DISPATCH kSm2KeymgmtFunctions[];
extern const OSSL_DISPATCH kRsaKeymgmtFunctions[];
extern const OSSL_DISPATCH kSm2SignatureFunctions[];
extern const OSSL_DISPATCH kRsaSignatureFunctions[];
extern const OSSL_DISPATCH kSm2CipherFunctions[];
extern const OSSL_DISPATCH kRsaCipherFunctions[];
extern const OSSL_DISPATCH kStoreFunctions[];

}  // namespace vexaskf
