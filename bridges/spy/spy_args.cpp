#include "spy_args.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace skfspy {
namespace {

struct ValueName {
  ULONG value;
  const char *name;
};

template <size_t N>
const char *Find(const ValueName (&table)[N], ULONG value) {
  for (const ValueName &entry : table) {
    if (entry.value == value) return entry.name;
  }
  return nullptr;
}

#define SKF_SPY_NAME(value) \
  ValueName { value, #value }

constexpr ValueName kAlgorithms[] = {
    SKF_SPY_NAME(SGD_SM1_ECB),    SKF_SPY_NAME(SGD_SM1_CBC),    SKF_SPY_NAME(SGD_SM1_CFB),
    SKF_SPY_NAME(SGD_SM1_OFB),    SKF_SPY_NAME(SGD_SM1_MAC),    SKF_SPY_NAME(SGD_SSF33_ECB),
    SKF_SPY_NAME(SGD_SSF33_CBC),  SKF_SPY_NAME(SGD_SSF33_CFB),  SKF_SPY_NAME(SGD_SSF33_OFB),
    SKF_SPY_NAME(SGD_SSF33_MAC),  SKF_SPY_NAME(SGD_SM4_ECB),    SKF_SPY_NAME(SGD_SM4_CBC),
    SKF_SPY_NAME(SGD_SM4_CFB),    SKF_SPY_NAME(SGD_SM4_OFB),    SKF_SPY_NAME(SGD_SM4_MAC),
    SKF_SPY_NAME(SGD_AES256_ECB), SKF_SPY_NAME(SGD_AES256_CBC), SKF_SPY_NAME(SGD_DES_ECB),
    SKF_SPY_NAME(SGD_DES_CBC),    SKF_SPY_NAME(SGD_3DES_ECB),   SKF_SPY_NAME(SGD_3DES_CBC),
    SKF_SPY_NAME(SGD_RSA),        SKF_SPY_NAME(SGD_SM2_1),      SKF_SPY_NAME(SGD_SM2_2),
    SKF_SPY_NAME(SGD_SM2_3),      SKF_SPY_NAME(SGD_SM3),        SKF_SPY_NAME(SGD_SHA1),
    SKF_SPY_NAME(SGD_SHA256),
};
constexpr ValueName kPinTypes[] = {SKF_SPY_NAME(ADMIN_TYPE), SKF_SPY_NAME(USER_TYPE)};
constexpr ValueName kAccounts[] = {
    SKF_SPY_NAME(SECURE_NEVER_ACCOUNT),
    SKF_SPY_NAME(SECURE_ADM_ACCOUNT),
    SKF_SPY_NAME(SECURE_USER_ACCOUNT),
    SKF_SPY_NAME(SECURE_ANYONE_ACCOUNT),
    {SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT, "SECURE_ADM_ACCOUNT|SECURE_USER_ACCOUNT"},
};
constexpr ValueName kDevStates[] = {SKF_SPY_NAME(DEV_ABSENT_STATE), SKF_SPY_NAME(DEV_PRESENT_STATE),
                                    SKF_SPY_NAME(DEV_UNKNOW_STATE)};
constexpr ValueName kContainerTypes[] = {{0, "no key pair"}, {1, "RSA"}, {2, "SM2"}};
constexpr ValueName kDevEvents[] = {{1, "device arrived"}, {2, "device removed"}};

#undef SKF_SPY_NAME

// The identity that SM2 signers use when they have none of their own.
constexpr char kDefaultSm2Id[] = "1234567812345678";

// A field of a fixed size holding text, NUL-padded (or not terminated).
template <size_t N>
void FieldText(Record &r, const char *name, const CHAR (&field)[N]) {
  r.Text(name, field, strnlen(field, N));
}

void VersionText(Record &r, const char *name, const VERSION &v) {
  const std::string text = std::to_string(v.major) + "." + std::to_string(v.minor);
  r.Text(name, text.data(), text.size());
}

// A big-endian number right-aligned in a field of size bytes: its low
// `wanted` bytes when the rest are zero, else the whole field (a library
// that fills the field another way shows as it is).
void FixedNumber(Record &r, const char *name, const BYTE *field, size_t size, size_t wanted) {
  if (wanted == 0 || wanted > size) wanted = size;
  const size_t skip = size - wanted;
  const bool padded = std::all_of(field, field + skip, [](BYTE b) { return b == 0; });
  if (padded) return r.Bytes(name, field + skip, wanted);
  r.Bytes(name, field, size);
}

void Secret(Record &r, const char *name, const void *data, size_t len) {
  if (data == nullptr) return r.Null(name);
  if (r.show_secrets()) return r.Bytes(name, data, len);
  r.Hidden(name, len);
}

size_t BitBytes(ULONG bits, size_t divisor, size_t cap) { return std::min<size_t>(bits / divisor, cap); }

}  // namespace

const char *AlgorithmName(ULONG value) { return Find(kAlgorithms, value); }
const char *PinTypeName(ULONG value) { return Find(kPinTypes, value); }
const char *AccountName(ULONG value) { return Find(kAccounts, value); }
const char *DevStateName(ULONG value) { return Find(kDevStates, value); }
const char *ContainerTypeName(ULONG value) { return Find(kContainerTypes, value); }
const char *DevEventName(ULONG value) { return Find(kDevEvents, value); }

size_t SymmetricKeyLength(ULONG alg_id) {
  switch (alg_id & 0xFFFFFF00u) {
    case SGD_AES256_ECB & 0xFFFFFF00u:
      return 32;
    case SGD_DES_ECB & 0xFFFFFF00u:
      return 8;
    case SGD_3DES_ECB & 0xFFFFFF00u:
      return 24;
    default:  // SM1, SSF33, SM4
      return 16;
  }
}

void InHandle(Record &r, const char *name, const void *handle) { r.Handle(name, handle); }

void InBool(Record &r, const char *name, BOOL value) {
  r.Named(name, static_cast<ULONG>(value), value == TRUE ? "TRUE" : value == FALSE ? "FALSE" : nullptr);
}

void InNumber(Record &r, const char *name, ULONG value) { r.Number(name, value); }

void InNamed(Record &r, const char *name, ULONG value, Namer namer) { r.Named(name, value, namer(value)); }

void InText(Record &r, const char *name, const char *text) {
  if (text == nullptr) return r.Null(name);
  r.Text(name, text, strnlen(text, 1024));
}

void InSecretText(Record &r, const char *name, const char *text) {
  if (text == nullptr) return r.Null(name);
  if (r.show_secrets()) return InText(r, name, text);
  r.Hidden(name, std::strlen(text));
}

void InBytes(Record &r, const char *name, const void *data, ULONG len) { r.Bytes(name, data, len); }

void InSecret(Record &r, const char *name, const void *data, size_t len) { Secret(r, name, data, len); }

void InSm2Id(Record &r, const char *name, const void *data, ULONG len) {
  if (data != nullptr && len == sizeof kDefaultSm2Id - 1 && std::memcmp(data, kDefaultSm2Id, len) == 0) {
    return r.Needed(name, len, "the default SM2 ID");
  }
  r.Bytes(name, data, len);
}

void InCapacity(Record &r, const char *name, const void *buffer, const ULONG *len) {
  r.Capacity(name, buffer == nullptr, len);
}

void OutHandle(Record &r, const char *name, const HANDLE *handle, ULONG rv) {
  if (rv == SAR_OK && handle != nullptr) r.Handle(name, *handle);
}

void OutBool(Record &r, const char *name, const BOOL *value, ULONG rv) {
  if (rv == SAR_OK && value != nullptr) InBool(r, name, *value);
}

void OutNumber(Record &r, const char *name, const ULONG *value, ULONG rv, bool always, Namer namer) {
  if (value == nullptr || (rv != SAR_OK && !always)) return;
  if (namer != nullptr) return r.Named(name, *value, namer(*value));
  r.Number(name, *value);
}

void OutBytes(Record &r, const char *name, const BYTE *data, ULONG len, ULONG rv) {
  if (rv == SAR_OK && data != nullptr) r.Bytes(name, data, len);
}

namespace {

// The [out] side of a buffer with a length pointer: what was written (at
// most the capacity the caller gave), or the length the library answered.
// Returns the bytes written for the caller to show, or -1 when it showed
// the answer itself.
long Filled(Record &r, const char *name, const void *buffer, ULONG cap, const ULONG *len, ULONG rv) {
  if (len == nullptr) return -1;
  if (rv == SAR_BUFFER_TOO_SMALL) {
    r.Needed(name, *len, "needed");
    return -1;
  }
  if (rv != SAR_OK) return -1;
  if (buffer == nullptr) {
    r.Needed(name, *len, "the size asked for");
    return -1;
  }
  return static_cast<long>(std::min(cap, *len));
}

}  // namespace

void OutBuffer(Record &r, const char *name, const BYTE *buffer, ULONG cap, const ULONG *len, ULONG rv) {
  const long n = Filled(r, name, buffer, cap, len, rv);
  if (n >= 0) r.Bytes(name, buffer, static_cast<size_t>(n));
}

void OutSecretBuffer(Record &r, const char *name, const BYTE *buffer, ULONG cap, const ULONG *len, ULONG rv) {
  const long n = Filled(r, name, buffer, cap, len, rv);
  if (n >= 0) Secret(r, name, buffer, static_cast<size_t>(n));
}

void OutNameList(Record &r, const char *name, const char *buffer, ULONG cap, const ULONG *len, ULONG rv) {
  const long n = Filled(r, name, buffer, cap, len, rv);
  if (n < 0) return;
  std::vector<std::string> names;
  for (size_t at = 0; at < static_cast<size_t>(n) && buffer[at] != '\0';) {
    const size_t end = strnlen(buffer + at, static_cast<size_t>(n) - at);
    names.emplace_back(buffer + at, end);
    at += end + 1;
  }
  r.Names(name, names, static_cast<size_t>(n));
}

void Struct(Record &r, const char *name, const DEVINFO &info) {
  r.BeginStruct(name, "DEVINFO");
  VersionText(r, "Version", info.Version);
  FieldText(r, "Manufacturer", info.Manufacturer);
  FieldText(r, "Issuer", info.Issuer);
  FieldText(r, "Label", info.Label);
  FieldText(r, "SerialNumber", info.SerialNumber);
  VersionText(r, "HWVersion", info.HWVersion);
  VersionText(r, "FirmwareVersion", info.FirmwareVersion);
  r.Named("AlgSymCap", info.AlgSymCap, nullptr);
  r.Named("AlgAsymCap", info.AlgAsymCap, nullptr);
  r.Named("AlgHashCap", info.AlgHashCap, nullptr);
  r.Named("DevAuthAlgId", info.DevAuthAlgId, AlgorithmName(info.DevAuthAlgId));
  r.Number("TotalSpace", info.TotalSpace);
  r.Number("FreeSpace", info.FreeSpace);
  r.Number("MaxECCBufferSize", info.MaxECCBufferSize);
  r.Number("MaxBufferSize", info.MaxBufferSize);
  r.EndStruct();
}

void Struct(Record &r, const char *name, const FILEATTRIBUTE &info) {
  r.BeginStruct(name, "FILEATTRIBUTE");
  FieldText(r, "FileName", info.FileName);
  r.Number("FileSize", info.FileSize);
  r.Named("ReadRights", info.ReadRights, AccountName(info.ReadRights));
  r.Named("WriteRights", info.WriteRights, AccountName(info.WriteRights));
  r.EndStruct();
}

void Struct(Record &r, const char *name, const RSAPUBLICKEYBLOB &blob) {
  r.BeginStruct(name, "RSAPUBLICKEYBLOB");
  r.Named("AlgID", blob.AlgID, AlgorithmName(blob.AlgID));
  r.Number("BitLen", blob.BitLen);
  FixedNumber(r, "Modulus", blob.Modulus, sizeof blob.Modulus, BitBytes(blob.BitLen, 8, sizeof blob.Modulus));
  r.Bytes("PublicExponent", blob.PublicExponent, sizeof blob.PublicExponent);
  r.EndStruct();
}

void Struct(Record &r, const char *name, const RSAPRIVATEKEYBLOB &blob) {
  r.BeginStruct(name, "RSAPRIVATEKEYBLOB");
  r.Named("AlgID", blob.AlgID, AlgorithmName(blob.AlgID));
  r.Number("BitLen", blob.BitLen);
  const size_t n = BitBytes(blob.BitLen, 8, sizeof blob.Modulus);
  const size_t half = BitBytes(blob.BitLen, 16, sizeof blob.Prime1);
  FixedNumber(r, "Modulus", blob.Modulus, sizeof blob.Modulus, n);
  r.Bytes("PublicExponent", blob.PublicExponent, sizeof blob.PublicExponent);
  Secret(r, "PrivateExponent", blob.PrivateExponent + sizeof blob.PrivateExponent - n, n);
  Secret(r, "Prime1", blob.Prime1 + sizeof blob.Prime1 - half, half);
  Secret(r, "Prime2", blob.Prime2 + sizeof blob.Prime2 - half, half);
  Secret(r, "Prime1Exponent", blob.Prime1Exponent + sizeof blob.Prime1Exponent - half, half);
  Secret(r, "Prime2Exponent", blob.Prime2Exponent + sizeof blob.Prime2Exponent - half, half);
  Secret(r, "Coefficient", blob.Coefficient + sizeof blob.Coefficient - half, half);
  r.EndStruct();
}

void Struct(Record &r, const char *name, const ECCPUBLICKEYBLOB &blob) {
  r.BeginStruct(name, "ECCPUBLICKEYBLOB");
  r.Number("BitLen", blob.BitLen);
  const size_t n = BitBytes(blob.BitLen, 8, sizeof blob.XCoordinate);
  FixedNumber(r, "XCoordinate", blob.XCoordinate, sizeof blob.XCoordinate, n);
  FixedNumber(r, "YCoordinate", blob.YCoordinate, sizeof blob.YCoordinate, n);
  r.EndStruct();
}

void Struct(Record &r, const char *name, const ECCPRIVATEKEYBLOB &blob) {
  r.BeginStruct(name, "ECCPRIVATEKEYBLOB");
  r.Number("BitLen", blob.BitLen);
  const size_t n = BitBytes(blob.BitLen, 8, sizeof blob.PrivateKey);
  Secret(r, "PrivateKey", blob.PrivateKey + sizeof blob.PrivateKey - n, n);
  r.EndStruct();
}

void Struct(Record &r, const char *name, const ECCSIGNATUREBLOB &blob) {
  r.BeginStruct(name, "ECCSIGNATUREBLOB");
  FixedNumber(r, "r", blob.r, sizeof blob.r, 32);
  FixedNumber(r, "s", blob.s, sizeof blob.s, 32);
  r.EndStruct();
}

void Struct(Record &r, const char *name, const ECCCIPHERBLOB &blob) {
  r.BeginStruct(name, "ECCCIPHERBLOB");
  FixedNumber(r, "XCoordinate", blob.XCoordinate, sizeof blob.XCoordinate, 32);
  FixedNumber(r, "YCoordinate", blob.YCoordinate, sizeof blob.YCoordinate, 32);
  r.Bytes("HASH", blob.HASH, sizeof blob.HASH);
  r.Number("CipherLen", blob.CipherLen);
  r.Bytes("Cipher", blob.Cipher, blob.CipherLen);  // shows at most kShownBytes of it
  r.EndStruct();
}

void Struct(Record &r, const char *name, const ENVELOPEDKEYBLOB &blob) {
  r.BeginStruct(name, "ENVELOPEDKEYBLOB");
  r.Number("Version", blob.Version);
  r.Named("ulSymmAlgID", blob.ulSymmAlgID, AlgorithmName(blob.ulSymmAlgID));
  r.Number("ulBits", blob.ulBits);
  r.Bytes("cbEncryptedPriKey", blob.cbEncryptedPriKey, sizeof blob.cbEncryptedPriKey);
  Struct(r, "PubKey", blob.PubKey);
  Struct(r, "ECCCipherBlob", blob.ECCCipherBlob);
  r.EndStruct();
}

void Struct(Record &r, const char *name, const BLOCKCIPHERPARAM &param) {
  r.BeginStruct(name, "BLOCKCIPHERPARAM");
  r.Bytes("IV", param.IV, std::min<size_t>(param.IVLen, sizeof param.IV));
  r.Number("IVLen", param.IVLen);
  r.Number("PaddingType", param.PaddingType);
  r.Number("FeedBitLen", param.FeedBitLen);
  r.EndStruct();
}

}  // namespace skfspy
