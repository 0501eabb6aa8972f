/*
 * Logs a user in to a token application while keeping a PIN that was once refused from costing
 * another try. LogIn asks the token for the tries left, looks for a salted hash of place and PIN
 * in refused_, and only then calls SKF_VerifyPIN, storing the hash on a refusal. The set is shared
 * by all logins through the same object, guarded by mutex_, and lasts until Forget.
 */
#include "pin_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace skfclient {

std::string LoginResult::Describe() const {
  const std::string left = std::to_string(tries_left) + (tries_left == 1 ? " try left" : " tries left");
  switch (kind) {
    case Kind::kLoggedIn:
      return "logged in";
    case Kind::kIncorrect:
      return "wrong PIN: " + left;
    case Kind::kRefusedBefore:
      return "this PIN was refused before in this process and is not tried again: " + left;
    case Kind::kLocked:
      return "the PIN is locked (no tries left): unblock it with the administrator PIN";
    case Kind::kFailed:
      break;
  }
  return "the login failed";
}

PinLogin::PinLogin() {
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
    // Without randomness the refusals are still told apart, only keyed by less.
    for (size_t i = 0; i < salt_.size(); ++i) salt_[i] = static_cast<uint8_t>(i * 131u + 7u);
  }
}

PinLogin::Digest PinLogin::Key(const std::string &where, const Secret &pin) const {
  Digest out{};
  unsigned int len = 0;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  // Marks where the place ends, so "ab" with PIN "c" and "a" with PIN "bc" give different hashes.
  const uint8_t separator = 0;
  if (md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(md, salt_.data(), salt_.size()) == 1 &&
      EVP_DigestUpdate(md, where.data(), where.size()) == 1 && EVP_DigestUpdate(md, &separator, 1) == 1 &&
      EVP_DigestUpdate(md, pin.data(), pin.size()) == 1) {
    EVP_DigestFinal_ex(md, out.data(), &len);
  }
  EVP_MD_CTX_free(md);
  return out;
}

LoginResult PinLogin::LogIn(const SkfLibrary &lib, HAPPLICATION app, const std::string &where, const Secret &pin) {
  LoginResult result;
  ULONG max_tries = 0, left = 0;
  BOOL default_pin = FALSE;
  ULONG rv = SKF_CLIENT_CALL(lib, SKF_GetPINInfo, app, static_cast<ULONG>(USER_TYPE), &max_tries, &left, &default_pin);
  // When the query fails, left is still 0 and must not be read as locked; the login then goes on
  // without the count.
  const bool tries_known = rv == SAR_OK;
  if (tries_known && left == 0) {
    result.kind = LoginResult::Kind::kLocked;
    result.sar = SAR_PIN_LOCKED;
    return result;
  }
  const Digest key = Key(where, pin);
  // Held across SKF_VerifyPIN as well, so of two threads with the same wrong PIN the second finds
  // it in refused_ instead of spending a try.
  std::lock_guard<std::mutex> lock(mutex_);
  if (refused_.count(key) != 0) {
    result.kind = LoginResult::Kind::kRefusedBefore;
    result.sar = SAR_PIN_INCORRECT;
    result.tries_left = left;
    return result;
  }
  Secret copy(std::vector<uint8_t>(pin.data(), pin.data() + pin.size()));
  ULONG retry = 0;
  rv = SKF_CLIENT_CALL(lib, SKF_VerifyPIN, app, static_cast<ULONG>(USER_TYPE), copy.c_str(), &retry);
  result.sar = rv;
  if (rv == SAR_OK) {
    result.kind = LoginResult::Kind::kLoggedIn;
  } else if (rv == SAR_PIN_INCORRECT) {
    // Other failure codes store nothing, so after those the same PIN can be tried again.
    refused_.insert(key);
    // A count of 0 means this attempt used up the last try.
    result.kind = retry == 0 ? LoginResult::Kind::kLocked : LoginResult::Kind::kIncorrect;
    result.tries_left = retry;
  } else if (rv == SAR_PIN_LOCKED) {
    refused_.insert(key);
    result.kind = LoginResult::Kind::kLocked;
  }
  return result;
}

// Needed once a PIN is changed or unblocked: a remembered refusal would otherwise still turn away
// a PIN that is now right.
void PinLogin::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_.clear();
}

}  // namespace skfclient
