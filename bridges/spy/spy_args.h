// How the spy shows each kind of argument: the statements that the
// generated exports call, one per argument, on the [in] side before the
// call and on the [out] side after it. Secrets (PINs, device
// authentication values, keys, decrypted data, the private parts of key
// blobs) show only their length unless the log shows secrets.
#pragma once

#include <skf.h>

#include <cstddef>

#include "spy_record.h"

namespace skfspy {

using Namer = const char *(*)(ULONG);

// Names of values (null when the value has none).
const char *AlgorithmName(ULONG value);
const char *PinTypeName(ULONG value);
const char *AccountName(ULONG value);
const char *DevStateName(ULONG value);
const char *ContainerTypeName(ULONG value);
const char *DevEventName(ULONG value);

// The key length of a symmetric algorithm id (SKF_SetSymmKey's key).
size_t SymmetricKeyLength(ULONG alg_id);

// What a length pointer holds before the call (0 for null).
inline ULONG Capacity(const ULONG *len) { return len != nullptr ? *len : 0; }

void InHandle(Record &r, const char *name, const void *handle);
void InBool(Record &r, const char *name, BOOL value);
void InNumber(Record &r, const char *name, ULONG value);
void InNamed(Record &r, const char *name, ULONG value, Namer namer);
void InText(Record &r, const char *name, const char *text);
void InSecretText(Record &r, const char *name, const char *text);
void InBytes(Record &r, const char *name, const void *data, ULONG len);
void InSecret(Record &r, const char *name, const void *data, size_t len);
void InSm2Id(Record &r, const char *name, const void *data, ULONG len);
void InCapacity(Record &r, const char *name, const void *buffer, const ULONG *len);

void OutHandle(Record &r, const char *name, const HANDLE *handle, ULONG rv);
void OutBool(Record &r, const char *name, const BOOL *value, ULONG rv);
void OutNumber(Record &r, const char *name, const ULONG *value, ULONG rv, bool always, Namer namer);
void OutBytes(Record &r, const char *name, const BYTE *data, ULONG len, ULONG rv);
// A buffer of capacity cap that the library filled with *len bytes.
void OutBuffer(Record &r, const char *name, const BYTE *buffer, ULONG cap, const ULONG *len, ULONG rv);
void OutSecretBuffer(Record &r, const char *name, const BYTE *buffer, ULONG cap, const ULONG *len, ULONG rv);
void OutNameList(Record &r, const char *name, const char *buffer, ULONG cap, const ULONG *len, ULONG rv);

// Structures, field by field.
void Struct(Record &r, const char *name, const DEVINFO &info);
void Struct(Record &r, const char *name, const FILEATTRIBUTE &info);
void Struct(Record &r, const char *name, const RSAPUBLICKEYBLOB &blob);
void Struct(Record &r, const char *name, const RSAPRIVATEKEYBLOB &blob);
void Struct(Record &r, const char *name, const ECCPUBLICKEYBLOB &blob);
void Struct(Record &r, const char *name, const ECCPRIVATEKEYBLOB &blob);
void Struct(Record &r, const char *name, const ECCSIGNATUREBLOB &blob);
void Struct(Record &r, const char *name, const ECCCIPHERBLOB &blob);
void Struct(Record &r, const char *name, const ENVELOPEDKEYBLOB &blob);
void Struct(Record &r, const char *name, const BLOCKCIPHERPARAM &param);

template <typename T>
void InStruct(Record &r, const char *name, const T *value) {
  if (value == nullptr) return r.Null(name);
  Struct(r, name, *value);
}
inline void InStruct(Record &r, const char *name, const BLOCKCIPHERPARAM &value) { Struct(r, name, value); }

template <typename T>
void OutStruct(Record &r, const char *name, const T *value, ULONG rv) {
  if (rv == SAR_OK && value != nullptr) Struct(r, name, *value);
}

}  // namespace skfspy
