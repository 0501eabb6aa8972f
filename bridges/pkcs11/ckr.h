// SKF results as PKCS #11 return values: a few functions give some SAR codes
// a meaning of their own (a wrong length of data is a data error when
// signing, a ciphertext error when decrypting); every other code goes
// through one common translation.
#pragma once

#include <skf.h>

#include "call.h"

namespace vexaskf::pkcs11 {

// The PKCS #11 functions whose SKF results need a translation of their own.
enum class Fn { kAny, kLogin, kSetPin, kInitPin, kSign, kDecrypt, kGenerateKeyPair, kCreateObject, kDestroyObject };

CK_RV CkrOf(Fn fn, ULONG sar);

}  // namespace vexaskf::pkcs11
