// The PIN functions of an application: SKF_VerifyPIN, SKF_GetPINInfo,
// SKF_ChangePIN, SKF_UnblockPIN, SKF_ClearSecureState and
// SKF_GetSecureState. The login state lives on the token; the module
// keeps none.
#include <openssl/crypto.h>
#include <skf.h>

#include "frame/call_frame.h"
#include "store/app_frame.h"
#include "store/app_registry.h"
#include "store/pin_proof.h"

namespace skf {
namespace {

// The user right, administrator right and PIN reference pair of the
// application's slot.
struct SlotValues {
  uint32_t user_right = 0;
  uint32_t admin_right = 0;
  uint32_t pin_refs = 0;
};
uint32_t SlotValuesOf(uint32_t app_id, SlotValues *v) {
  return AppSlotInfo(AppSlotOf(app_id), &v->user_right, &v->admin_right, &v->pin_refs);
}

// Resolves the locked application and reads its slot's values.
uint32_t ResolveAppSlot(AppFrame *app, SlotValues *slot) {
  uint32_t rv = app->Resolve();
  if (rv != SAR_OK) return rv;
  return SlotValuesOf(app->app_id(), slot);
}

// Resolves the locked application and selects it with its slot's PIN
// reference pair.
uint32_t ResolveAndSelectSlot(AppFrame *app, SlotValues *slot) {
  uint32_t rv = ResolveAppSlot(app, slot);
  if (rv != SAR_OK) return rv;
  return SelectApplication(app->token_id(), app->app_id(), slot->pin_refs);
}

// The token's reference of one PIN: the high byte of the pair for the
// administrator PIN, the low byte for any other type.
uint32_t PinRefOf(uint32_t pin_refs, uint32_t pin_type) {
  return pin_type == ADMIN_TYPE ? (pin_refs >> 8) & 0xFFu : pin_refs & 0xFFu;
}

// The trials value: tries left in bits 0..3, the maximum from bit 4.
constexpr uint32_t TriesLeft(uint32_t trials) { return trials & 0x0Fu; }
constexpr uint32_t MaxTries(uint32_t trials) { return trials >> 4; }
constexpr uint32_t kPinChangedFlag = 0x80;

uint32_t ReadPinTrials(uint32_t token_id, uint32_t pin_ref, uint32_t *trials, uint32_t *flags) {
  *trials = 0;
  *flags = 0;
  return Translate(TokenCall<&TokenApi::GetPinTrialsEx>(token_id, pin_ref, trials, flags));
}

bool Present(const char *text) { return text != nullptr && text[0] != '\0'; }

// True when every bit of right is set in the rights held.
bool Holds(uint32_t rights, uint32_t right) { return (rights & right) == right; }

// Verifies a PIN of the locked application: resolution and selection, the
// PIN proof, then the tries left read back from the token.
uint32_t VerifyApplicationPin(AppFrame *app, uint32_t pin_type, const char *pin, ULONG *retry) {
  uint32_t rv = app->Resolve();
  if (rv == SAR_OK) rv = app->Select();
  if (rv != SAR_OK) return rv;
  if ((rv = VerifyPinProof(app->token_id(), pin_type, pin, retry)) != SAR_OK) return rv;
  uint32_t trials = 0, flags = 0;
  if ((rv = ReadPinTrials(app->token_id(), PinRefOf(app->pin_refs(), pin_type), &trials, &flags)) != SAR_OK) {
    return rv;
  }
  *retry = TriesLeft(trials);
  return SAR_OK;
}

uint32_t GetPinInfo(AppFrame *app, uint32_t pin_type, ULONG *max, ULONG *remain, BOOL *is_default) {
  SlotValues slot;
  uint32_t rv = ResolveAndSelectSlot(app, &slot);
  if (rv != SAR_OK) return rv;
  uint32_t trials = 0, flags = 0;
  if ((rv = ReadPinTrials(app->token_id(), PinRefOf(slot.pin_refs, pin_type), &trials, &flags)) != SAR_OK) return rv;
  *max = MaxTries(trials);
  *remain = TriesLeft(trials);
  *is_default = (flags & kPinChangedFlag) == 0 ? 1 : 0;
  return SAR_OK;
}

// After the old PIN was verified (which resolved the application).
uint32_t ChangePin(const AppFrame &app, uint32_t pin_type, const char *old_pin, const char *new_pin, ULONG *retry) {
  if (!app.handle() || !Present(old_pin) || !Present(new_pin)) return SAR_INVALIDPARAMERR;
  uint32_t token_pin_type = 0;
  if (!TokenPinType(pin_type, &token_pin_type)) return SAR_INVALIDPARAMERR;
  uint8_t challenge[kChallengeSize] = {};
  uint32_t rv = FetchChallenge(app.token_id(), challenge);
  if (rv != SAR_OK) return rv;
  PinProof proof;
  if ((rv = ComputePinProof(old_pin, challenge, new_pin, &proof)) != SAR_OK) return rv;
  if ((rv = app.Select()) != SAR_OK) return rv;
  uint32_t tries = 0;
  uint32_t status = TokenCall<&TokenApi::ChangeEncryptedPin>(
      app.token_id(), token_pin_type, kPinProofConstant, proof.proof, static_cast<uint32_t>(kPinProofSize),
      proof.new_pin, proof.new_pin_len, &tries);
  *retry = tries;
  return Translate(status);
}

// Writes the new user PIN with its tries restored to the maximum; *retry
// receives the maximum.
uint32_t ResetUserPin(AppFrame *app, const char *new_user_pin, ULONG *retry) {
  SlotValues slot;
  uint32_t rv = ResolveAndSelectSlot(app, &slot);
  if (rv != SAR_OK) return rv;
  uint32_t user_ref = PinRefOf(slot.pin_refs, USER_TYPE);
  uint32_t trials = 0, flags = 0;
  if ((rv = ReadPinTrials(app->token_id(), user_ref, &trials, &flags)) != SAR_OK) return rv;
  uint32_t max = MaxTries(trials) & 0x0Fu;
  TokenPinWriteRecord record{};
  record.one = 1;
  record.user_right1 = slot.user_right;
  record.user_right2 = slot.user_right;
  record.trials = (max << 4) | max;
  record.new_pin = new_user_pin;
  rv = Translate(TokenCall<&TokenApi::WritePinEx>(app->token_id(), user_ref, &record));
  if (rv != SAR_OK) return rv;
  *retry = max;
  return SAR_OK;
}

uint32_t ClearSecureState(AppFrame *app) {
  uint32_t rv = app->Resolve();
  if (rv == SAR_OK) rv = app->Select();
  if (rv != SAR_OK) return rv;
  return Translate(TokenCall<&TokenApi::Logout>(app->token_id()));
}

// 1 when the application's user right is held, 0 for its administrator
// right, else SAR_USER_NOT_LOGGED_IN with the state left at 0xFF.
uint32_t GetSecureState(AppFrame *app, ULONG *state) {
  SlotValues slot;
  uint32_t rv = ResolveAppSlot(app, &slot);
  if (rv != SAR_OK) return rv;
  uint32_t rights = 0;
  if ((rv = Translate(TokenCall<&TokenApi::GetCurRight>(app->token_id(), &rights))) != SAR_OK) return rv;
  *state = 0xFF;
  if (Holds(rights, slot.user_right)) {
    *state = 1;
  } else if (Holds(rights, slot.admin_right)) {
    *state = 0;
  } else {
    return SAR_USER_NOT_LOGGED_IN;
  }
  return SAR_OK;
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount) {
  return ExportCall([&]() -> ULONG {
    AppFrame f;
    f.Lock(hApplication);
    if (!hApplication || !Present(szPIN) || !pulRetryCount) return SAR_INVALIDPARAMERR;
    return VerifyApplicationPin(&f, ulPINType, szPIN, pulRetryCount);
  });
}

ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                            ULONG *pulRemainRetryCount, BOOL *pbDefaultPin) {
  return ExportCall([&]() -> ULONG {
    AppFrame f;
    f.Lock(hApplication);
    if (!hApplication || !pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
    return GetPinInfo(&f, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
  });
}

ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                           ULONG *pulRetryCount) {
  return ExportCall([&]() -> ULONG {
    if (!pulRetryCount) return SAR_INVALIDPARAMERR;
    // The lock covers the old PIN's proof too: another call selecting its
    // own application between the selection and the proof would make the
    // token check the proof against the wrong PIN.
    AppFrame f;
    f.Lock(hApplication);
    // The old PIN is proven first, before the other checks.
    uint32_t rv = VerifyApplicationPin(&f, ulPINType, szOldPin, pulRetryCount);
    if (rv != SAR_OK) return rv;
    return ChangePin(f, ulPINType, szOldPin, szNewPin, pulRetryCount);
  });
}

ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount) {
  return ExportCall([&]() -> ULONG {
    if (!hApplication || !Present(szAdminPIN) || !Present(szNewUserPIN) || !pulRetryCount) {
      return SAR_INVALIDPARAMERR;
    }
    // Held from the administrator PIN's proof to the write, as in SKF_ChangePIN.
    AppFrame f;
    f.Lock(hApplication);
    uint32_t rv = VerifyApplicationPin(&f, ADMIN_TYPE, szAdminPIN, pulRetryCount);
    if (rv != SAR_OK) return rv;
    *pulRetryCount = 0;
    return ResetUserPin(&f, szNewUserPIN, pulRetryCount);
  });
}

ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
  return ExportCall([&]() -> ULONG {
    AppFrame f;
    f.Lock(hApplication);
    if (!hApplication) return SAR_INVALIDPARAMERR;
    return ClearSecureState(&f);
  });
}

ULONG DEVAPI SKF_GetSecureState(HAPPLICATION hApplication, ULONG *pulSecureState) {
  return ExportCall([&]() -> ULONG {
    AppFrame f;
    f.Lock(hApplication);
    if (!pulSecureState) return SAR_INVALIDPARAMERR;
    return GetSecureState(&f, pulSecureState);
  });
}

}  // extern "C"
