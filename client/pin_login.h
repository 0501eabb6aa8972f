// Logging in to an application with the user PIN the way a bridge must:
// the tries left are read with SKF_GetPINInfo first (a locked PIN is never
// sent), and a PIN that the token refused once is never sent again by this
// process, so a wrong PIN in a configuration costs one try, not all of them.
// What was refused is remembered as a keyed hash, never as the PIN.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "secret.h"
#include "skf_library.h"

namespace skfclient {

struct LoginResult {
  enum class Kind {
    kLoggedIn,
    kIncorrect,     // the token refused the PIN just now
    kRefusedBefore, // the token refused this PIN earlier in this process: not sent
    kLocked,        // no tries left: not sent
    kFailed,        // another SAR code
  };
  Kind kind = Kind::kFailed;
  ULONG sar = SAR_FAIL;
  ULONG tries_left = 0;  // when known (kIncorrect, kRefusedBefore, kLocked)
  bool ok() const { return kind == Kind::kLoggedIn; }
  // "wrong PIN: 2 tries left", for messages.
  std::string Describe() const;
};

class PinLogin {
 public:
  PinLogin();
  // Logs the user in to app with pin. where names the application on its
  // device (for example its device's serial and the application's name):
  // a PIN refused for one application may still be tried on another.
  LoginResult LogIn(const SkfLibrary &lib, HAPPLICATION app, const std::string &where, const Secret &pin);

  // Forgets every refusal (a child process after fork keeps the parent's).
  void Forget();

 private:
  using Digest = std::array<uint8_t, 32>;
  Digest Key(const std::string &where, const Secret &pin) const;

  std::mutex mutex_;
  std::array<uint8_t, 32> salt_{};
  std::set<Digest> refused_;
};

}  // namespace skfclient
