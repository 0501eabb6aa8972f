#include "uri.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "client/secret.h"

namespace vexaskf {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value with every %XX decoded; nothing for a malformed escape.
std::optional<std::string> PercentDecode(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The parts of text between separators (an empty part is skipped).
std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool SetOnce(std::optional<std::string> &slot, std::string value, const std::string &name, std::string *why) {
  if (slot) {
    *why = "the attribute \"" + name + "\" is given twice";
    return false;
  }
  slot = std::move(value);
  return true;
}

bool SetDevice(SkfUri &uri, skfclient::DeviceSelector::By by, std::string value, std::string *why) {
  if (uri.device) {
    *why = "the device is named twice (give one of device, number, serial, label)";
    return false;
  }
  uri.device = skfclient::DeviceSelector{by, std::move(value)};
  return true;
}

bool PathAttribute(SkfUri &uri, const std::string &name, std::string value, std::string *why) {
  using By = skfclient::DeviceSelector::By;
  if (name == "device") return SetDevice(uri, By::kName, std::move(value), why);
  if (name == "number") return SetDevice(uri, By::kNumber, std::move(value), why);
  if (name == "serial") return SetDevice(uri, By::kSerial, std::move(value), why);
  if (name == "label") return SetDevice(uri, By::kLabel, std::move(value), why);
  if (name == "application") return SetOnce(uri.application, std::move(value), name, why);
  if (name == "container") return SetOnce(uri.container, std::move(value), name, why);
  if (name == "pair") {
    if (value == "sign") uri.pair = PairSelect::kSign;
    else if (value == "enc") uri.pair = PairSelect::kEnc;
    else return *why = "pair=" + value + ": use pair=sign or pair=enc", false;
    return true;
  }
  if (name == "object") {
    if (value == "private") uri.object = ObjectSelect::kPrivate;
    else if (value == "public") uri.object = ObjectSelect::kPublic;
    else if (value == "cert") uri.object = ObjectSelect::kCert;
    else return *why = "object=" + value + ": use object=private, public or cert", false;
    return true;
  }
  *why = "unknown attribute \"" + name + "\" (known: device, number, serial, label, application, container, pair, object)";
  return false;
}

bool QueryAttribute(SkfUri &uri, const std::string &name, std::string value, std::string *why) {
  if (name == "pin-value") return SetOnce(uri.pin_value, std::move(value), name, why);
  if (name == "pin-source") return SetOnce(uri.pin_source, std::move(value), name, why);
  *why = "unknown query attribute \"" + name + "\" (known: pin-value, pin-source)";
  return false;
}

template <typename Apply>
bool ParseAttributes(const std::string &text, char separator, SkfUri &uri, std::string *why, Apply apply) {
  for (const std::string &part : Split(text, separator)) {
    size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0) {
      *why = "\"" + part + "\" is not an attribute=value pair";
      return false;
    }
    std::optional<std::string> value = PercentDecode(part.substr(eq + 1));
    if (!value) {
      *why = "a malformed percent escape in \"" + part.substr(0, eq) + "\"";
      return false;
    }
    if (!apply(uri, part.substr(0, eq), std::move(*value), why)) return false;
  }
  return true;
}

}  // namespace

SkfUri::~SkfUri() {
  if (pin_value) skfclient::WipeString(*pin_value);
}

bool HasSkfScheme(const char *text) { return text != nullptr && strncasecmp(text, "skf:", 4) == 0; }

std::optional<SkfUri> ParseSkfUri(const std::string &text, std::string *why) {
  if (!HasSkfScheme(text.c_str())) {
    *why = "not an skf: URI";
    return std::nullopt;
  }
  const std::string rest = text.substr(4);
  const size_t question = rest.find('?');
  SkfUri uri;
  if (!ParseAttributes(rest.substr(0, question), ';', uri, why, PathAttribute)) return std::nullopt;
  if (question != std::string::npos &&
      !ParseAttributes(rest.substr(question + 1), '&', uri, why, QueryAttribute))
    return std::nullopt;
  if (uri.pin_value && uri.pin_source) {
    *why = "give pin-value or pin-source, not both";
    return std::nullopt;
  }
  if (uri.container && uri.pair == PairSelect::kBoth) uri.pair = PairSelect::kSign;
  return uri;
}

std::string PercentEncode(const std::string &value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::strchr("-._~:@!$'()*+,", c) != nullptr) {
      out += c;
    } else {
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
  }
  return out;
}

std::string SkfUriOf(const std::string &device_attribute, const std::string &application, const std::string &container,
                     bool sign_pair, ObjectSelect object) {
  static const char *const kObjects[] = {"private", "public", "cert", ""};
  std::string uri = "skf:" + device_attribute + ";application=" + PercentEncode(application) +
                    ";container=" + PercentEncode(container) + ";pair=" + (sign_pair ? "sign" : "enc");
  if (object != ObjectSelect::kAll) uri += std::string(";object=") + kObjects[static_cast<int>(object)];
  return uri;
}

}  // namespace vexaskf
