/*
 * Translates an SKF result in two steps: a table of exceptions keyed by function and code is
 * searched first, and a switch answers for whatever the table does not hold. SAR_PIN_INVALID, for
 * example, becomes CKR_PIN_INCORRECT under kLogin through the table, but CKR_PIN_INVALID under
 * kAny through the switch. Both steps work on constants alone, so calls need no order and share no
 * changing state.
 */
#include "ckr.h"

namespace vexaskf::pkcs11 {
namespace {

// One exception: when fn gets sar from the token, the caller sees ckr. The pair of fn and sar is
// the key and should occur once, since a second row with the same pair would never be reached.
struct Override {
  Fn fn;
  ULONG sar;
  CK_RV ckr;
};

// No row names kAny, so that value takes the common translation for every code. Some rows, such as
// SAR_INDATALENERR under kSign, give the same answer as CommonCkr; they keep that answer fixed if
// the common one changes.
constexpr Override kOverrides[] = {
    {Fn::kLogin, SAR_PIN_LEN_RANGE, CKR_PIN_INCORRECT},
    {Fn::kLogin, SAR_PIN_INVALID, CKR_PIN_INCORRECT},
    {Fn::kLogin, SAR_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID},
    {Fn::kLogin, SAR_USER_PIN_NOT_INITIALIZED, CKR_USER_PIN_NOT_INITIALIZED},
    {Fn::kSetPin, SAR_PIN_INVALID, CKR_PIN_INVALID},
    {Fn::kInitPin, SAR_PIN_INCORRECT, CKR_USER_NOT_LOGGED_IN},  // the administrator PIN no longer holds
    {Fn::kSign, SAR_INDATALENERR, CKR_DATA_LEN_RANGE},
    {Fn::kSign, SAR_INDATAERR, CKR_DATA_INVALID},
    {Fn::kSign, SAR_KEYNOTFOUNTERR, CKR_KEY_HANDLE_INVALID},
    {Fn::kDecrypt, SAR_INDATALENERR, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {Fn::kDecrypt, SAR_INDATAERR, CKR_ENCRYPTED_DATA_INVALID},
    {Fn::kDecrypt, SAR_RSADECERR, CKR_ENCRYPTED_DATA_INVALID},
    {Fn::kDecrypt, SAR_DECRYPTPADERR, CKR_ENCRYPTED_DATA_INVALID},
    {Fn::kDecrypt, SAR_KEYNOTFOUNTERR, CKR_KEY_HANDLE_INVALID},
    {Fn::kGenerateKeyPair, SAR_MODULUSLENERR, CKR_KEY_SIZE_RANGE},
    {Fn::kGenerateKeyPair, SAR_RSAMODULUSLENERR, CKR_KEY_SIZE_RANGE},
    {Fn::kGenerateKeyPair, SAR_NAMELENERR, CKR_ATTRIBUTE_VALUE_INVALID},
    {Fn::kGenerateKeyPair, SAR_REACH_MAX_CONTAINER_COUNT, CKR_DEVICE_MEMORY},
    {Fn::kCreateObject, SAR_INDATAERR, CKR_ATTRIBUTE_VALUE_INVALID},
    {Fn::kCreateObject, SAR_NAMELENERR, CKR_ATTRIBUTE_VALUE_INVALID},
    {Fn::kCreateObject, SAR_FILE_ALREADY_EXIST, CKR_ATTRIBUTE_VALUE_INVALID},
    {Fn::kDestroyObject, SAR_FILE_NOT_EXIST, CKR_OBJECT_HANDLE_INVALID},
    {Fn::kDestroyObject, SAR_KEYNOTFOUNTERR, CKR_OBJECT_HANDLE_INVALID},
    {Fn::kDestroyObject, SAR_CERTNOTFOUNTERR, CKR_OBJECT_HANDLE_INVALID},
};

// Codes without a case fall to CKR_DEVICE_ERROR. SAR_USER_PIN_NOT_INITIALIZED is one of them, so
// it has a meaning of its own only under kLogin.
CK_RV CommonCkr(ULONG sar) {
  switch (sar) {
    case SAR_OK:
      return CKR_OK;
    case SAR_DEVICE_REMOVED:
      return CKR_DEVICE_REMOVED;
    case SAR_MEMORYERR:
      return CKR_HOST_MEMORY;
    case SAR_NO_ROOM:
      return CKR_DEVICE_MEMORY;
    case SAR_NOTSUPPORTYETERR:
      return CKR_FUNCTION_NOT_SUPPORTED;
    case SAR_PIN_INCORRECT:
      return CKR_PIN_INCORRECT;
    case SAR_PIN_LOCKED:
      return CKR_PIN_LOCKED;
    case SAR_PIN_INVALID:
      return CKR_PIN_INVALID;
    case SAR_PIN_LEN_RANGE:
      return CKR_PIN_LEN_RANGE;
    case SAR_USER_ALREADY_LOGGED_IN:
      return CKR_USER_ALREADY_LOGGED_IN;
    case SAR_USER_NOT_LOGGED_IN:
      return CKR_USER_NOT_LOGGED_IN;
    case SAR_USER_TYPE_INVALID:
      return CKR_USER_TYPE_INVALID;
    case SAR_INVALIDPARAMERR:
      return CKR_ARGUMENTS_BAD;
    case SAR_INDATALENERR:
      return CKR_DATA_LEN_RANGE;
    case SAR_INDATAERR:
      return CKR_DATA_INVALID;
    case SAR_BUFFER_TOO_SMALL:
      return CKR_BUFFER_TOO_SMALL;
    case SAR_KEYUSAGEERR:
      return CKR_KEY_FUNCTION_NOT_PERMITTED;
    case SAR_GENRANDERR:
      return CKR_DEVICE_ERROR;
    case SAR_TIMEOUTERR:
      return CKR_DEVICE_ERROR;
    case SAR_APPLICATION_NOT_EXISTS:
      return CKR_TOKEN_NOT_PRESENT;
    case SAR_FILE_NOT_EXIST:
      return CKR_OBJECT_HANDLE_INVALID;
    default:
      return CKR_DEVICE_ERROR;
  }
}

}  // namespace

// SAR_OK has no row in the table, so success reaches CommonCkr and is CKR_OK for every function.
CK_RV CkrOf(Fn fn, ULONG sar) {
  for (const Override &o : kOverrides) {
    if (o.fn == fn && o.sar == sar) return o.ckr;
  }
  return CommonCkr(sar);
}

}  // namespace vexaskf::pkcs11
