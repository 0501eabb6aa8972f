// skf: URIs, in the style of RFC 7512: path attributes separated by ';'
// name what is wanted, query attributes after '?' (separated by '&') carry
// the PIN, and every value may be percent-encoded.
//   skf:device=USBKEY%20%20QRVL01;application=WORK;container=signing;pair=sign;object=private?pin-source=file:/p
// The device is named by one of device (its token name), number, serial or
// label. "skf:" alone names everything on every present token.
#pragma once

#include <optional>
#include <string>

#include "client/lookup.h"

namespace vexaskf {

enum class PairSelect { kSign, kEnc, kBoth };
enum class ObjectSelect { kPrivate, kPublic, kCert, kAll };

struct SkfUri {
  std::optional<skfclient::DeviceSelector> device;
  std::optional<std::string> application;
  std::optional<std::string> container;
  PairSelect pair = PairSelect::kBoth;  // a URI naming a container without pair= means the signature pair
  ObjectSelect object = ObjectSelect::kAll;
  std::optional<std::string> pin_value;   // wiped with the URI
  std::optional<std::string> pin_source;  // pass:, env:, file:, fd:, stdin
  SkfUri() = default;
  SkfUri(const SkfUri &) = default;
  SkfUri &operator=(const SkfUri &) = default;
  ~SkfUri();

  // Whether it names one container, so that it selects at most one key.
  bool NamesContainer() const { return device && application && container; }
};

// Parses text; on failure, nothing and the reason in *why.
std::optional<SkfUri> ParseSkfUri(const std::string &text, std::string *why);

// Whether text starts with the scheme ("skf:", any case).
bool HasSkfScheme(const char *text);

// The URI of one key or certificate, without the PIN: what the store
// reports and messages show. device_attribute is "device=NAME" (encoded)
// or "number=N"; pair and object name that one object.
std::string SkfUriOf(const std::string &device_attribute, const std::string &application, const std::string &container,
                     bool sign_pair, ObjectSelect object);

// Percent-encodes what an attribute value may not hold literally.
std::string PercentEncode(const std::string &value);

}  // namespace vexaskf
