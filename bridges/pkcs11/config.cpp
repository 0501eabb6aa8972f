/*
 * Reads settings text into a Config, one source after another, so that a later source overwrites
 * what an earlier one set. LoadConfig gathers the sources, ApplySettings cuts each into keys and
 * values, and ApplyOne stores a value through small tables that map a key to a field. The first
 * bad line stops the work with an error, and settings applied before it stay in the Config.
 */
#include "config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexaskf::pkcs11 {

// The values follow the field order of Sm2Codes: key_type, key_pair_gen, sign, sm3_sm2, sm3.
// Reordering the struct would silently shift them.
const Sm2Codes kCommonSm2Codes = {0x80000016UL, 0x80000B20UL, 0x80000B21UL, 0x80000B22UL, 0x80000B01UL};

namespace {

// The named code sets "sm2-codes" selects.
struct NamedCodes {
  const char *name;
  const Sm2Codes *codes;
};
constexpr NamedCodes kCodeSets[] = {{"common", &kCommonSm2Codes}};

// The single codes a setting may replace.
struct CodeSetting {
  const char *key;
  // A pointer to member lets one loop in ApplyOne write whichever code the key names.
  CK_ULONG Sm2Codes::*field;
};
constexpr CodeSetting kCodeSettings[] = {
    {"sm2-key-type", &Sm2Codes::key_type},
    {"sm2-key-pair-gen", &Sm2Codes::key_pair_gen},
    {"sm2-sign", &Sm2Codes::sign},
    {"sm3-sm2", &Sm2Codes::sm3_sm2},
    {"sm3", &Sm2Codes::sm3},
};

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ParseCode(const std::string &text, CK_ULONG *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" is 16, "10" is 10 and "010" is 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Text left after the number is refused, as in "12ab". So is a number above 32 bits; "-1" wraps
  // to the largest value and fails here too.
  if (end == nullptr || *end != '\0' || v > 0xFFFFFFFFULL) return false;
  *out = static_cast<CK_ULONG>(v);
  return true;
}

bool ApplyOne(const std::string &key, const std::string &value, Config *config) {
  if (key == "library") {
    config->library = value;
    return true;
  }
  if (key == "sm2-codes") {
    for (const NamedCodes &set : kCodeSets) {
      if (value == set.name) {
        // The whole set is replaced, so a single code given on an earlier line is lost;
        // "sm2-codes" has to come before the codes that adjust it.
        config->sm2 = *set.codes;
        return true;
      }
    }
    return false;
  }
  for (const CodeSetting &s : kCodeSettings) {
    if (key == s.key) return ParseCode(value, &(config->sm2.*s.field));
  }
  return false;
}

}  // namespace

bool ApplySettings(const std::string &text, Config *config, std::string *error) {
  std::string normalized = text;
  for (char &c : normalized) {
    // This happens before comments are recognised, so a ";" inside a "#" line ends the comment and
    // what follows is read as a setting.
    if (c == ';') c = '\n';
  }
  std::istringstream lines(normalized);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first "=" splits the line, so a library path may contain others.
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? line : Trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    if (eq == std::string::npos || !ApplyOne(key, value, config)) {
      *error = "unknown or malformed setting: " + line;
      return false;
    }
  }
  return true;
}

bool LoadConfig(const char *reserved, Config *config, std::string *error) {
  if (const char *path = std::getenv("VEXASKF_PKCS11_CONFIG"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    if (!in) {
      *error = std::string("cannot read ") + path;
      return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!ApplySettings(text.str(), config, error)) return false;
  }
  if (reserved != nullptr && !ApplySettings(reserved, config, error)) return false;
  if (const char *lib = std::getenv("VEXASKF_LIBRARY"); lib != nullptr && *lib != '\0') config->library = lib;
  return true;
}

}  // namespace vexaskf::pkcs11
