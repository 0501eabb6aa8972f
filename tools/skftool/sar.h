// Errors of skftool and the names of SAR codes.
#pragma once

#include <skf.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace skftool {

// A failure of the tool itself (bad input, missing file, missing function).
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line the tool cannot take, found after parsing (a PIN source
// it does not know, a missing choice): exit status 2 with the usage line.
class UsageError : public ToolError {
 public:
  using ToolError::ToolError;
};

// The name of an SAR code ("SAR_PIN_INCORRECT"), or empty when unknown.
std::string SarName(ULONG code);

// "SAR_PIN_INCORRECT (0x0A000024)"; unknown codes show as "unknown SAR code".
std::string SarText(ULONG code);

// An SKF function that returned something other than SAR_OK. The message
// names the function, the SAR name and code, the tries left of a PIN
// refusal, and a hint that says what is missing ("there is no device 770;
// present: ..."); codes with a usual cause get a hint of their own.
class SkfError : public ToolError {
 public:
  SkfError(std::string function, ULONG code, std::optional<ULONG> tries_left = std::nullopt,
           std::string hint = "");
  // The same failure, explained by a hint.
  SkfError WithHint(std::string hint) const { return SkfError(function_, code_, tries_left_, std::move(hint)); }
  const std::string &function() const { return function_; }
  ULONG code() const { return code_; }

 private:
  std::string function_;
  ULONG code_;
  std::optional<ULONG> tries_left_;
};

// Throws SkfError unless code is SAR_OK.
void CheckSar(const char *function, ULONG code);

// The same for the PIN functions, whose failures report the tries left.
void CheckPinSar(const char *function, ULONG code, ULONG tries_left);

}  // namespace skftool
