// The module's settings: which SKF library it loads and which vendor codes
// stand for SM2. They come, as "key = value" lines (or ";"-separated), from
// the file VEXASKF_PKCS11_CONFIG names and from C_Initialize's reserved
// argument (p11-kit's x-init-reserved), the latter winning; VEXASKF_LIBRARY,
// when set, names the library above both.
#pragma once

#include <string>

#include "call.h"

namespace vexaskf::pkcs11 {

// The codes a vendor gives SM2 and SM3.
struct Sm2Codes {
  CK_KEY_TYPE key_type;
  CK_MECHANISM_TYPE key_pair_gen;
  CK_MECHANISM_TYPE sign;     // an SM2 signature of a 32-byte digest
  CK_MECHANISM_TYPE sm3_sm2;  // SM3 of Z || message, then the signature
  CK_MECHANISM_TYPE sm3;      // the SM3 digest
};

// The code set that most modules use.
extern const Sm2Codes kCommonSm2Codes;

struct Config {
  std::string library;  // empty: the default SKF library
  Sm2Codes sm2 = kCommonSm2Codes;
};

// Applies settings text to *config; false with *error for a line it does not know.
bool ApplySettings(const std::string &text, Config *config, std::string *error);

// The settings of this process: the file, then reserved (may be null), then
// the environment. False with *error when a setting is wrong.
bool LoadConfig(const char *reserved, Config *config, std::string *error);

}  // namespace vexaskf::pkcs11
