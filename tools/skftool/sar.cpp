/*
 * Turns SAR return codes into readable text and into exceptions. A failing code passes from
 * CheckSar or CheckPinSar into the SkfError constructor, which has FailureMessage build the whole
 * message from the name table, the PIN tries and a hint. The raw parts are kept beside the
 * message, so that WithHint can build the same failure again with a better explanation.
 */
#include "sar.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace skftool {
namespace {

struct SarEntry {
  ULONG code;
  const char *name;
};

// The # operator spells the argument as written, before macro expansion, so code and text come
// from one token and cannot differ: SAR_OK gives the value of SAR_OK and the text "SAR_OK".
#define SKFTOOL_SAR(name) \
  SarEntry { name, #name }
// The array takes its length from the entries, so adding a code needs one new line only. The
// search is linear and the first match wins.
constexpr std::array kSarNames{
    SKFTOOL_SAR(SAR_OK),
    SKFTOOL_SAR(SAR_FAIL),
    SKFTOOL_SAR(SAR_UNKNOWNERR),
    SKFTOOL_SAR(SAR_NOTSUPPORTYETERR),
    SKFTOOL_SAR(SAR_FILEERR),
    SKFTOOL_SAR(SAR_INVALIDHANDLEERR),
    SKFTOOL_SAR(SAR_INVALIDPARAMERR),
    SKFTOOL_SAR(SAR_READFILEERR),
    SKFTOOL_SAR(SAR_WRITEFILEERR),
    SKFTOOL_SAR(SAR_NAMELENERR),
    SKFTOOL_SAR(SAR_KEYUSAGEERR),
    SKFTOOL_SAR(SAR_MODULUSLENERR),
    SKFTOOL_SAR(SAR_NOTINITIALIZEERR),
    SKFTOOL_SAR(SAR_OBJERR),
    SKFTOOL_SAR(SAR_MEMORYERR),
    SKFTOOL_SAR(SAR_TIMEOUTERR),
    SKFTOOL_SAR(SAR_INDATALENERR),
    SKFTOOL_SAR(SAR_INDATAERR),
    SKFTOOL_SAR(SAR_GENRANDERR),
    SKFTOOL_SAR(SAR_HASHOBJERR),
    SKFTOOL_SAR(SAR_HASHERR),
    SKFTOOL_SAR(SAR_GENRSAKEYERR),
    SKFTOOL_SAR(SAR_RSAMODULUSLENERR),
    SKFTOOL_SAR(SAR_CSPIMPRTPUBKEYERR),
    SKFTOOL_SAR(SAR_RSAENCERR),
    SKFTOOL_SAR(SAR_RSADECERR),
    SKFTOOL_SAR(SAR_HASHNOTEQUALERR),
    SKFTOOL_SAR(SAR_KEYNOTFOUNTERR),
    SKFTOOL_SAR(SAR_CERTNOTFOUNTERR),
    SKFTOOL_SAR(SAR_NOTEXPORTERR),
    SKFTOOL_SAR(SAR_DECRYPTPADERR),
    SKFTOOL_SAR(SAR_MACLENERR),
    SKFTOOL_SAR(SAR_BUFFER_TOO_SMALL),
    SKFTOOL_SAR(SAR_KEYINFOTYPEERR),
    SKFTOOL_SAR(SAR_NOT_EVENTERR),
    SKFTOOL_SAR(SAR_DEVICE_REMOVED),
    SKFTOOL_SAR(SAR_PIN_INCORRECT),
    SKFTOOL_SAR(SAR_PIN_LOCKED),
    SKFTOOL_SAR(SAR_PIN_INVALID),
    SKFTOOL_SAR(SAR_PIN_LEN_RANGE),
    SKFTOOL_SAR(SAR_USER_ALREADY_LOGGED_IN),
    SKFTOOL_SAR(SAR_USER_PIN_NOT_INITIALIZED),
    SKFTOOL_SAR(SAR_USER_TYPE_INVALID),
    SKFTOOL_SAR(SAR_APPLICATION_NAME_INVALID),
    SKFTOOL_SAR(SAR_APPLICATION_EXISTS),
    SKFTOOL_SAR(SAR_USER_NOT_LOGGED_IN),
    SKFTOOL_SAR(SAR_APPLICATION_NOT_EXISTS),
    SKFTOOL_SAR(SAR_FILE_ALREADY_EXIST),
    SKFTOOL_SAR(SAR_NO_ROOM),
    SKFTOOL_SAR(SAR_FILE_NOT_EXIST),
    SKFTOOL_SAR(SAR_REACH_MAX_CONTAINER_COUNT),
};
#undef SKFTOOL_SAR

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
  for (const SarEntry &entry : kSarNames) {
    if (entry.code == code) return entry.name;
  }
  return {};
}

std::string SarText(ULONG code) {
  std::string name = SarName(code);
  return fmt::format("{} (0x{:08X})", name.empty() ? "unknown SAR code" : name, code);
}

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
