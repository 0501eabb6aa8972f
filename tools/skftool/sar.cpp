#include "sar.h"

#include <fmt/format.h>
#include "client/sar.h"

#include <utility>

namespace skftool {
namespace {


// What usually lies behind a code, where one cause is far the likeliest.
std::string UsualCause(ULONG code) {
  switch (code) {
    case SAR_USER_NOT_LOGGED_IN:
      return "the user is not logged in: give --pin (a PIN, env:NAME, or a prompt) or --pin-stdin, "
             "or log in first with skftool pin verify";
    case SAR_PIN_LOCKED:
      return "the PIN is locked: skftool pin unblock sets a new user PIN with the administrator PIN";
    default:
      return {};
  }
}

// Joins the parts in a fixed order. A wrong PIN with two tries left gives "SKF_VerifyPIN:
// SAR_PIN_INCORRECT (0x0A000024), 2 tries left"; a hint would follow after a colon.
std::string FailureMessage(const std::string &function, ULONG code, std::optional<ULONG> tries_left,
                           std::string hint) {
  std::string message = fmt::format("{}: {}", function, SarText(code));
  if (tries_left) message += fmt::format(", {} {} left", *tries_left, *tries_left == 1 ? "try" : "tries");
  // The caller's hint takes precedence, and the general cause only fills a gap. Passing an empty
  // hint to WithHint therefore still yields the usual cause.
  if (hint.empty()) hint = UsualCause(code);
  if (!hint.empty()) message += ": " + hint;
  return message;
}

}  // namespace

std::string SarName(ULONG code) {
  const char *name = skfclient::SarName(code);
  return name != nullptr ? name : "";
}

std::string SarText(ULONG code) { return skfclient::SarText(code); }

// The base class is initialized before the members, so FailureMessage reads function while it is
// still intact; only afterwards is it moved into function_.
SkfError::SkfError(std::string function, ULONG code, std::optional<ULONG> tries_left, std::string hint)
    : ToolError(FailureMessage(function, code, tries_left, std::move(hint))),
      function_(std::move(function)),
      code_(code),
      tries_left_(tries_left) {}

void CheckSar(const char *function, ULONG code) {
  if (code != SAR_OK) throw SkfError(function, code);
}

// The count is attached only for a wrong or locked PIN. Other failures go through CheckSar, and
// their message says nothing about tries.
void CheckPinSar(const char *function, ULONG code, ULONG tries_left) {
  if (code == SAR_PIN_INCORRECT || code == SAR_PIN_LOCKED) throw SkfError(function, code, tries_left);
  CheckSar(function, code);
}

}  // namespace skftool
