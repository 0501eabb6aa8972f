// PINs as OpenSSL's -passin takes them: pass:TEXT, env:NAME, file:PATH (its
// first line), fd:N (the first line read from that descriptor) and stdin
// (the first line of standard input). A value without such a prefix is the
// PIN itself; a value that starts with any other "word:" is refused, so
// that a mistyped source never reaches a token as a PIN and costs a try.
#pragma once

#include <string>

#include "secret.h"

namespace skfclient {

enum class PinSourceStatus {
  kOk,           // read from its source
  kLiteral,      // no source prefix: the value is the PIN
  kUnknownForm,  // a "word:" prefix that is not a known source
  kUnreadable,   // a known source that gave no PIN (no variable, no file, no line)
};

struct PinSourceResult {
  PinSourceStatus status = PinSourceStatus::kUnreadable;
  Secret pin;
  std::string error;  // why, for kUnknownForm and kUnreadable
  bool ok() const { return status == PinSourceStatus::kOk || status == PinSourceStatus::kLiteral; }
};

// Reads the PIN that value names. The forms are listed in kPinSourceForms.
PinSourceResult ReadPinSource(const std::string &value);

// Why ReadPinSource refuses value as kUnknownForm, told without reading
// anything (for a check while a command line is parsed); empty when the
// form is known or the value is a PIN itself.
std::string PinSourceFormError(const std::string &value);

// "pass:, env:, file:, fd: or stdin", for messages.
extern const char kPinSourceForms[];

}  // namespace skfclient
