// SM4 block cipher in ECB, CBC and OFB form. The functions taking the key's
// bytes derive its round keys and wipe them before they return; those taking
// an Sm4Key use round keys derived once (a session key's).
//
// Codes: 0 on success; SAR_INVALIDPARAMERR for a null pointer or, for ECB
// and CBC, a length that is not a multiple of 16. A length of 0 succeeds and
// writes nothing. Input and output may be the same buffer. The IV is read
// and never written.
//
// Timing. On a processor with AES-NI, ECB and CBC decryption run groups of
// four or eight blocks through the AES instructions, with no load whose
// address depends on data or key, and the key schedule computes its S-box
// the same way. One-block work uses lookup tables indexed by secret data, as
// OpenSSL's own SM4 does: every block of CBC encryption and OFB (each block
// needs the one before) and the last blocks of a length that is not a
// multiple of 64 bytes. Its constant-time form (sm4_blocks.h,
// UseConstantTimeOneBlock) runs slower than OpenSSL's SM4, so it is not the
// default. A caller that must not leak data through cache timing should
// keep to ECB or CBC decryption on multiples of 64 bytes. Without AES-NI
// everything runs on the tables.
#ifndef SKF_ENGINES_SM4_H
#define SKF_ENGINES_SM4_H

#include <skf.h>

#include <cstdint>

inline constexpr ULONG kSm4BlockLen = 16;
inline constexpr ULONG kSm4KeyLen = 16;
inline constexpr int kSm4Rounds = 32;

ULONG Sm4KeySchedule(const BYTE key[kSm4KeyLen], uint32_t round_keys[kSm4Rounds]);

// The round keys of one key in both orders, derived once for a key that
// runs many messages (a session key) and wiped by its owner with
// Sm4KeyWipe. The mode functions below taking one do the work of those
// taking the key's bytes, without the key schedule.
struct Sm4Key {
  uint32_t encrypt[kSm4Rounds];
  uint32_t decrypt[kSm4Rounds];
};
void Sm4KeyExpand(const BYTE key[kSm4KeyLen], Sm4Key *out);
void Sm4KeyWipe(Sm4Key *key);
ULONG Sm4EcbEncrypt(const Sm4Key &key, ULONG len, const BYTE *in, BYTE *out);
ULONG Sm4EcbDecrypt(const Sm4Key &key, const BYTE *in, ULONG len, BYTE *out);
ULONG Sm4CbcEncrypt(const Sm4Key &key, const BYTE *in, BYTE *out, const BYTE *iv, ULONG len);
ULONG Sm4CbcDecrypt(const Sm4Key &key, const BYTE *in, const BYTE *iv, ULONG len, BYTE *out);
ULONG Sm4OfbCrypt(const Sm4Key &key, const BYTE *iv, const BYTE *in, ULONG len, BYTE *out, BYTE *next_iv);

ULONG Sm4EcbEncrypt(const BYTE *key, ULONG len, const BYTE *in, BYTE *out);
ULONG Sm4EcbDecrypt(const BYTE *key, const BYTE *in, ULONG len, BYTE *out);
ULONG Sm4CbcEncrypt(const BYTE *key, const BYTE *in, BYTE *out, const BYTE *iv, ULONG len);
ULONG Sm4CbcDecrypt(const BYTE *key, const BYTE *in, const BYTE *iv, ULONG len, BYTE *out);
// OFB over any length: key stream K1 = E(iv), K2 = E(K1), ...; out = in ^ K.
// When next_iv is not null it receives the last key-stream block produced,
// from which a later call continues the stream (it may be the iv buffer).
ULONG Sm4OfbCrypt(const BYTE *key, const BYTE *iv, const BYTE *in, ULONG len, BYTE *out,
                  BYTE *next_iv);

#endif  // SKF_ENGINES_SM4_H
