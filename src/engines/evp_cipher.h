// DES, triple DES and AES-256 in ECB and CBC through OpenSSL's EVP, one
// complete unpadded run per call. The ciphers are fetched from a library
// context of the module that also holds the legacy provider (single DES).
#ifndef SKF_ENGINES_EVP_CIPHER_H
#define SKF_ENGINES_EVP_CIPHER_H

#include <openssl/evp.h>
#include <skf.h>

// The key is the cipher's own length; iv is null for ECB and is never
// written. out needs room for len bytes. On success *out_len is the number
// of bytes written (len) and the result is 0. A null cipher, key, input,
// output or length pointer, or a length beyond what EVP takes, gives
// SAR_INVALIDPARAMERR; a failing EVP step (among them a length that is not a
// whole number of blocks) gives SAR_FAIL with *out_len set to 0 and anything
// already written to out wiped.
ULONG EvpBlockEncrypt(const EVP_CIPHER *cipher, const BYTE *key, const BYTE *iv, const BYTE *in, ULONG len,
                      BYTE *out, ULONG *out_len);
ULONG EvpBlockDecrypt(const EVP_CIPHER *cipher, const BYTE *key, const BYTE *iv, const BYTE *in, ULONG len,
                      BYTE *out, ULONG *out_len);

#endif  // SKF_ENGINES_EVP_CIPHER_H
