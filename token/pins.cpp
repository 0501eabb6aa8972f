// pins.cpp - the PINs of an application: counters, the PIN proof check,
// changing and rewriting a PIN.
#include <openssl/crypto.h>

#include <cstring>

#include "answer.h"
#include "crypto.h"
#include "entry_points.h"
#include "rights.h"
#include "session.h"

namespace lumo::token::impl {
namespace {

constexpr uint32_t kPinChangedFlag = 0x80;

uint32_t TriesLeft(uint32_t trials) { return trials & 0x0F; }
uint32_t MaxTries(uint32_t trials) { return (trials >> 4) & 0x0F; }
uint32_t FullTrials(uint32_t max) { return max << 4 | max; }

// The PIN of a token PIN type in the application selected on this connection.
TKSTATUS SelectedPin(Device& d, uint32_t pin_type, PinInfo* out) {
  std::optional<uint32_t> slot = SlotOfApp(d.conn.app_id);
  if (!slot || !d.store.App(d.conn.app_id)) return TK_FILE_NOT_FOUND;
  uint32_t ref = pin_type == TK_PIN_TYPE_USER ? UserPinRef(*slot) : AdminPinRef(*slot);
  std::optional<PinInfo> pin = d.store.Pin(ref);
  if (!pin) return TK_FILE_NOT_FOUND;
  *out = *pin;
  return TK_OK;
}

TKSTATUS CheckProofArguments(uint32_t pin_type, uint32_t proof_const, const uint8_t* proof, uint32_t proof_len) {
  if (pin_type != TK_PIN_TYPE_USER && pin_type != TK_PIN_TYPE_ADMIN) return TK_INVALID_PARAM;
  if (proof_const != TK_PIN_PROOF_CONSTANT || !proof) return TK_INVALID_PARAM;
  return proof_len == kProofLen ? TK_OK : TK_DATA_LEN_INVALID;
}

// Ends the login of one PIN: its right leaves the security state, except the
// bits that the right of another PIN still held also needs (administrator
// rights of different applications share a bit).
void EndPinLogin(Device& d, const PinInfo& pin) {
  uint32_t rights = d.info.rights;
  uint32_t kept = 0;
  for (const AppInfo& app : d.store.Apps()) {
    for (const PinInfo& other : d.store.Pins(app.app_id)) {
      if (other.pin_ref != pin.pin_ref && Holds(rights, other.right)) kept |= other.right;
    }
  }
  uint32_t after = rights & (~pin.right | kept);
  if (after != rights) d.store.SetRights(after);
}

// Repeats the caller's proof over the stored PIN and this connection's last
// challenge (used up here). A match restores the tries and grants the PIN's
// right in the shared security state; a mismatch costs a try. The security
// state follows the last verification, as on a smart card: a wrong or locked
// PIN ends that PIN's login.
TKSTATUS CheckPinProof(Device& d, const PinInfo& pin, const uint8_t* proof, PinKeys* keys, uint32_t* retry) {
  std::vector<uint8_t> challenge = d.conn.TakeChallenge();
  uint32_t left = TriesLeft(pin.trials);
  uint32_t max = MaxTries(pin.trials);
  *retry = left;
  if (left == 0) {
    EndPinLogin(d, pin);
    return TK_PIN_LOCKED;
  }
  if (challenge.size() != kChallengeLen) return TK_AUTH_FAILED;
  uint8_t expected[kProofLen];
  WipeOnExit wipe(expected);
  DerivePinKeys(d.store.PinValue(pin.pin_ref), challenge.data(), keys);
  if (!ComputeProof(*keys, expected)) return TK_FAIL;
  if (CRYPTO_memcmp(expected, proof, kProofLen) != 0) {
    --left;
    d.store.SetPinTrials(pin.pin_ref, max << 4 | left);
    EndPinLogin(d, pin);
    *retry = left;
    return left ? TK_PIN_INCORRECT : TK_PIN_LOCKED;
  }
  d.store.SetPinTrials(pin.pin_ref, FullTrials(max));
  d.store.SetRights(d.info.rights | pin.right);
  *retry = max;
  return TK_OK;
}

TKSTATUS ProvePin(uint32_t dev, uint32_t pin_type, uint32_t proof_const, const uint8_t* proof, uint32_t proof_len,
                  uint32_t* retry, const std::function<TKSTATUS(Device&, const PinInfo&, const PinKeys&)>& then) {
  if (TKSTATUS status = CheckProofArguments(pin_type, proof_const, proof, proof_len); status != TK_OK)
    return status;
  uint32_t retry_local = 0;
  TKSTATUS status = WithDevice(dev, Access::kWrite, [&](Device& d) {
    PinInfo pin;
    PinKeys keys;
    TKSTATUS s = SelectedPin(d, pin_type, &pin);
    if (s == TK_OK) s = CheckPinProof(d, pin, proof, &keys, &retry_local);
    if (s == TK_OK) s = then(d, pin, keys);
    return s;
  });
  if (retry) *retry = retry_local;
  return status;
}

}  // namespace

TKSTATUS GetPinTrialsEx(uint32_t dev, uint32_t pin_ref, uint32_t* trials, uint32_t* flags) {
  if (!trials || !flags || !SlotOfPinRef(pin_ref)) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    std::optional<PinInfo> pin = d.store.Pin(pin_ref);
    if (!pin) return TK_FILE_NOT_FOUND;
    *trials = pin->trials;
    *flags = pin->changed ? kPinChangedFlag : 0;
    return TK_OK;
  });
}

TKSTATUS VerifyEncryptedPin(uint32_t dev, uint32_t pin_type, uint32_t proof_const, const uint8_t* proof,
                            uint32_t proof_len, uint32_t* retry) {
  return ProvePin(dev, pin_type, proof_const, proof, proof_len, retry,
                  [](Device&, const PinInfo&, const PinKeys&) { return TK_OK; });
}

TKSTATUS ChangeEncryptedPin(uint32_t dev, uint32_t pin_type, uint32_t proof_const, const uint8_t* proof,
                            uint32_t proof_len, const uint8_t* new_pin, uint32_t new_pin_len, uint32_t* retry) {
  if (!new_pin) return TK_INVALID_PARAM;
  return ProvePin(dev, pin_type, proof_const, proof, proof_len, retry,
                  [&](Device& d, const PinInfo& pin, const PinKeys& keys) {
                    SecretBytes value;
                    if (!DecryptNewPin(keys, new_pin, new_pin_len, &value)) return TK_DATA_INVALID;
                    if (value.empty() || value.size() > kMaxPinLen) return TK_PIN_LEN_RANGE;
                    d.store.SetPinValue(pin.pin_ref, value, FullTrials(MaxTries(pin.trials)));
                    return TK_OK;
                  });
}

// Writes the user PIN and its trials value; needs the administrator right of
// the PIN's application.
TKSTATUS WritePinEx(uint32_t dev, uint32_t pin_ref, const TokenPinWriteRecord* record) {
  std::optional<uint32_t> slot = SlotOfPinRef(pin_ref);
  if (!record || record->one != 1 || !slot || pin_ref != UserPinRef(*slot)) return TK_INVALID_PARAM;
  uint32_t trials = record->trials;
  if (trials > 0xFF || MaxTries(trials) == 0 || TriesLeft(trials) > MaxTries(trials)) return TK_INVALID_PARAM;
  std::optional<SecretBytes> value = CallerPin(record->new_pin);
  if (!value) return TK_PIN_LEN_RANGE;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    std::optional<AppInfo> app = d.store.App(AppIdOfSlot(*slot));
    if (!app) return TK_FILE_NOT_FOUND;
    if (!Holds(d.info.rights, app->admin_right)) return TK_RIGHT_NOT_HELD;
    d.store.SetPinValue(pin_ref, *value, trials);
    return TK_OK;
  });
}

}  // namespace lumo::token::impl
