/*
 * token_api.h - the interface between the SKF module and the token library
 * (libLumoTknCrypt.so). Shared by the module's binding, the software token
 * and the scripted fake token of the unit tests.
 *
 * Every entry point returns a token status: 0 on success, 0x0F0000xx on
 * failure. The first argument of nearly every call is the 32-bit token
 * device id that ConnectDev handed out.
 */
#ifndef VEXA_TOKEN_API_H
#define VEXA_TOKEN_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the C binary interface of the token library: the status codes, the records handed over
   by pointer, and the list of entry points. That list, LUMO_TOKEN_ENTRY_POINTS, is the single
   source for signatures. It is expanded here three times, into a function pointer type for each
   entry point, then into the TokenApi table whose members have those types, then into a count.
   Code elsewhere expands it too, for example to define the stubs that answer TK_NOT_SUPPORTED. A
   changed signature or record therefore reaches both sides of the interface, which must be built
   from the same text. */
typedef uint32_t TKSTATUS;

/* Token statuses that callers of the token library rely on. */
#define TK_OK 0x00000000u
/* Transmit gives this for a null or empty command and for a null answer_len or sw, before it turns
   to the device; the output words are then left as they were. The u suffix on these values keeps
   comparisons with the unsigned TKSTATUS free of sign conversions. */
#define TK_INVALID_PARAM 0x0F000001u
#define TK_UNKNOWN 0x0F000002u
#define TK_NO_MEMORY 0x0F000003u
/* Transmit reports the size it needs in *answer_len along with this status and leaves *sw unset.
   The capability query, for one, answers 16 bytes, so a 4-byte buffer gets this status and
   *answer_len = 16. The command has already run by then, so a second call with a larger buffer
   runs it again. */
#define TK_BUFFER_TOO_SMALL 0x0F000004u
#define TK_DEVICE_REMOVED 0x0F000005u
#define TK_DATA_INVALID 0x0F000009u
#define TK_DATA_LEN_INVALID 0x0F00000Au
#define TK_FAIL 0x0F00000Bu
#define TK_PIN_LEN_RANGE 0x0F000020u
#define TK_PIN_INCORRECT 0x0F000021u
#define TK_PIN_LOCKED 0x0F000022u
#define TK_AUTH_FAILED 0x0F000023u
#define TK_RIGHT_NOT_HELD 0x0F000025u
/* The default answer: each entry point has a stub generated from the list below that returns this
   until a real definition takes its place. A caller can thus find a symbol bound and still get
   this status. */
#define TK_NOT_SUPPORTED 0x0F000028u
#define TK_NO_ROOM 0x0F00002Au
#define TK_FILE_EXISTS 0x0F00002Bu
#define TK_FILE_NOT_FOUND 0x0F00002Cu

/* The marker block whose AES-128-CBC encryption is the PIN proof: the word
 * "LUMOPIN" padded to 16 bytes in the PKCS#7 manner (nine bytes of 0x09). */
#define TK_PIN_PROOF_MARKER \
  { 'L', 'U', 'M', 'O', 'P', 'I', 'N', 9, 9, 9, 9, 9, 9, 9, 9, 9 }
/* The constant that every PIN-proof call carries. */
#define TK_PIN_PROOF_CONSTANT 33u
/* Token PIN types of VerifyEncryptedPin and ChangeEncryptedPin. */
#define TK_PIN_TYPE_USER 1u
/* These are PIN types, not PIN references: GetPinTrialsEx and WritePinEx take a pin_ref instead.
   The lumotoken tool follows the same parity for references, showing an odd one as the user PIN
   and an even one as the administrator PIN. */
#define TK_PIN_TYPE_ADMIN 2u

/* File kinds of the file creation record. */
#define TK_FILE_KIND_DATA 0x00u
/* KindName in lumotoken repeats the kind values as plain numbers, so a kind added or renumbered
   here has to be changed there as well; until then the tool shows it as "unknown". */
#define TK_FILE_KIND_RSA_PUBLIC 0x0Au
#define TK_FILE_KIND_RSA_PRIVATE 0x0Bu
#define TK_FILE_KIND_SM2_PUBLIC 0x11u
#define TK_FILE_KIND_SM2_PRIVATE 0x12u

/* The ten 32-bit words with which every token file is created. */
typedef struct TokenFileCreationRecord {
  /* The record is read by position. Its words are all 32 bits wide, so there is no padding and
     word i lies at byte 4 * i; reordering or widening a member shifts what the other side reads. */
  uint32_t one;         /* 1 */
  /* Selects what the file holds, and so sits ahead of the id: a public and a private key of one
     pair are two files with two kinds, each created with a record of its own. */
  uint32_t kind;        /* TK_FILE_KIND_* */
  /* The upper half stays zero: id 0x0A01 is stored as 0x00000A01. SelectFile, DeleteFile and
     ReadCert take the id as a 32-bit argument too. */
  uint32_t file_id;     /* 16-bit token file id, zero-extended */
  uint32_t size;        /* bytes */
  /* Zero grants access to everybody; it does not mean that nobody may read. Leaving the member
     zeroed by default therefore makes the file readable without any right. */
  uint32_t read_right;  /* token right value; 0 = anyone */
  uint32_t write_right;
  /* The neutral name hides its role: lumotoken prints this value as the "delete" right, next to
     read and write. */
  uint32_t third_right; /* right needed to delete the file */
  /* These three words bring the record from 7 * 4 = 28 bytes to the 40 bytes that the assertion at
     the end of the header demands, so they cannot be dropped even though they carry nothing. */
  uint32_t reserved[3]; /* zero */
} TokenFileCreationRecord;

/* The PIN write record of WritePinEx (unblocking the user PIN). */
typedef struct TokenPinWriteRecord {
  /* Six 32-bit words come before the pointer, 24 bytes in all, so new_pin is aligned without
     padding whether pointers have 4 or 8 bytes. The whole record takes 36 bytes with 4-byte
     pointers and 40 with 8-byte ones, and no assertion checks this. */
  uint32_t one;          /* 1 */
  uint32_t zero1;        /* 0 */
  uint32_t zero2;        /* 0 */
  /* The same right goes into this word and the next one; a caller that changes one must change
     both. */
  uint32_t user_right1;  /* the application's user right */
  uint32_t user_right2;  /* the application's user right */
  /* Both counts share one byte. A maximum of 10 with 3 tries left is 0xA3: 0xA3 & 0x0F = 3 and
     0xA3 >> 4 = 10, which is how lumotoken takes it apart. Neither count can exceed 15, and a
     freshly unblocked PIN with all 10 tries is 0xAA. */
  uint32_t trials;       /* new trials value: tries left in bits 0..3, maximum in 4..7 */
  /* Only the address is in the record, so the string has to stay valid until the call returns. No
     length goes with it: the first zero byte ends the PIN, which therefore cannot contain one. */
  const char *new_pin;   /* NUL-terminated new user PIN */
  uint32_t zero3;        /* 0 */
  uint32_t zero4;        /* 0 */
} TokenPinWriteRecord;

/* The RSA key record of WriteRSAPubKey / WriteRSAPriKey. */
typedef struct TokenRsaKeyRecord {
  /* Each number is a pointer and a byte length, and the record owns none of the buffers; they must
     outlive the call. With 8-byte pointers the compiler pads after bits and after each length, so
     both sides need the same packing. */
  uint32_t one;      /* 1 */
  /* A selector and not a count: the values are 1 and 3, with no 2 in use. It goes together with
     the entry point, 1 for WriteRSAPubKey and 3 for WriteRSAPriKey. */
  uint32_t part;     /* 1 public key, 3 private key */
  /* This is in bits while every length below is in bytes. A 2048-bit modulus fills 256 bytes, and
     each of two equally long primes fills 128. */
  uint32_t bits;     /* modulus length in bits */
  const uint8_t *n;  uint32_t n_len;
  const uint8_t *e;  uint32_t e_len;
  /* The two primes are not interchangeable: dp belongs to p, dq to q, and qinv is the inverse of q
     modulo p. Swapping p and q alone leaves a record whose CRT values no longer match. */
  const uint8_t *p;  uint32_t p_len;
  const uint8_t *q;  uint32_t q_len;
  /* The CRT exponent d mod (p - 1), which is no longer than p itself; for a 2048-bit key it fits
     in 128 bytes. */
  const uint8_t *dp; uint32_t dp_len;
  const uint8_t *dq; uint32_t dq_len;
  /* This is q^-1 mod p, the factor that joins the two half-size results of a CRT computation. It
     is reduced modulo p, so it fits in the length of p. */
  const uint8_t *qinv; uint32_t qinv_len;
  /* The private exponent stands last here, whereas the raw key generation command in transmit.cpp
     emits it third, right after e. Code that moves a key from that answer into this record has to
     go by tag and member name, not by position. */
  const uint8_t *d;  uint32_t d_len;
} TokenRsaKeyRecord;

/* The SM2 key record of WriteSM2PubKey / WriteSM2PriKey. */
typedef struct TokenSm2KeyRecord {
  /* With 256 bits, each coordinate and the private scalar fit in 32 bytes. Unlike the RSA record
     there is no part member, so the entry point that receives the record is what tells a public
     key from a private one. */
  uint32_t bits; /* 256 */
  /* The public point is given as two separate coordinates, without the leading 0x04 byte that the
     usual uncompressed point encoding puts before x and y. The buffers stay the caller's, as in
     the RSA record. */
  const uint8_t *x; uint32_t x_len;
  const uint8_t *y; uint32_t y_len;
  /* The private scalar, which matters to WriteSM2PriKey; a public key is fully described by x and
     y. */
  const uint8_t *d; uint32_t d_len;
} TokenSm2KeyRecord;

/*
 * The 59 entry points, in binding order. X(name, parameter list, argument list);
 * the exported symbol of each is "VexaCrypt" followed by the name.
 */
#define LUMO_TOKEN_ENTRY_POINTS(X)                                                                          \
  /* devices */                                                                                              \
  X(ListDevs, (char *list, uint32_t *size, uint32_t *count), (list, size, count))                            \
  X(ConnectDev, (const char *name, uint32_t *dev), (name, dev))                                              \
  X(DisconnectDev, (uint32_t dev), (dev))                                                                    \
  X(GetLabel, (uint32_t dev, char *label, uint32_t *size), (dev, label, size))                               \
  X(SetLabel, (uint32_t dev, const char *label), (dev, label))                                               \
  X(GetSerial, (uint32_t dev, uint8_t *buf, uint32_t *size), (dev, buf, size))                               \
  X(GetProductSerial, (uint32_t dev, uint8_t *buf, uint32_t *size), (dev, buf, size))                        \
  X(GetCustomSN, (uint32_t dev, uint8_t *buf, uint32_t *size), (dev, buf, size))                             \
  X(GetCOSVersion, (uint32_t dev, uint32_t *version), (dev, version))                                        \
  X(GetSCTotalSize, (uint32_t dev, uint32_t *size), (dev, size))                                             \
  X(GetSCFreeSize, (uint32_t dev, uint32_t *size), (dev, size))                                              \
  X(Transmit,                                                                                                \
    (uint32_t dev, const uint8_t *cmd, uint32_t cmd_len, uint8_t *answer, uint32_t *answer_len, uint32_t *sw), \
    (dev, cmd, cmd_len, answer, answer_len, sw))                                                             \
  X(GenRandom, (uint32_t dev, uint8_t *buf, uint32_t len), (dev, buf, len))                                  \
  /* access */                                                                                               \
  X(WriteDefExternKey, (uint32_t dev, const uint8_t *key, uint32_t key_len), (dev, key, key_len))            \
  X(KeyExternAuth, (uint32_t dev, uint32_t key_id, const uint8_t *data, uint32_t len),                       \
    (dev, key_id, data, len))                                                                                \
  X(GetPinTrialsEx, (uint32_t dev, uint32_t pin_ref, uint32_t *trials, uint32_t *flags),                     \
    (dev, pin_ref, trials, flags))                                                                           \
  X(VerifyEncryptedPin,                                                                                      \
    (uint32_t dev, uint32_t pin_type, uint32_t proof_const, const uint8_t *proof, uint32_t proof_len,        \
     uint32_t *retry),                                                                                       \
    (dev, pin_type, proof_const, proof, proof_len, retry))                                                   \
  X(ChangeEncryptedPin,                                                                                      \
    (uint32_t dev, uint32_t pin_type, uint32_t proof_const, const uint8_t *proof, uint32_t proof_len,        \
     const uint8_t *new_pin, uint32_t new_pin_len, uint32_t *retry),                                         \
    (dev, pin_type, proof_const, proof, proof_len, new_pin, new_pin_len, retry))                             \
  X(WritePinEx, (uint32_t dev, uint32_t pin_ref, const TokenPinWriteRecord *record), (dev, pin_ref, record)) \
  X(GetCurRight, (uint32_t dev, uint32_t *rights), (dev, rights))                                            \
  X(Logout, (uint32_t dev), (dev))                                                                           \
  /* applications and files */                                                                               \
  X(SetAppInfo, (uint32_t dev, uint32_t app_id, uint32_t pin_refs), (dev, app_id, pin_refs))                 \
  X(CreateApp,                                                                                               \
    (uint32_t dev, const char *name, const char *admin_pin, uint32_t admin_retry, const char *user_pin,      \
     uint32_t user_retry, uint32_t file_right, uint32_t admin_right, uint32_t user_right),                   \
    (dev, name, admin_pin, admin_retry, user_pin, user_retry, file_right, admin_right, user_right))          \
  X(EnumApp, (uint32_t dev, uint8_t *buf, uint32_t *len), (dev, buf, len))                                   \
  X(DelApp, (uint32_t dev, const char *name), (dev, name))                                                   \
  X(OpenApp, (uint32_t dev, const char *name), (dev, name))                                                  \
  X(SelectFile, (uint32_t dev, uint32_t kind, uint32_t file_id), (dev, kind, file_id))                       \
  X(ReadFile, (uint32_t dev, uint32_t offset, uint8_t *buf, uint32_t len, uint32_t *read),                   \
    (dev, offset, buf, len, read))                                                                           \
  X(WriteFile, (uint32_t dev, uint32_t offset, const uint8_t *data, uint32_t len), (dev, offset, data, len)) \
  X(CreateFile, (uint32_t dev, const TokenFileCreationRecord *record), (dev, record))                         \
  X(DeleteFile, (uint32_t dev, uint32_t file_id), (dev, file_id))                                            \
  X(ReadCert, (uint32_t dev, uint32_t file_id, uint8_t *buf, uint32_t *len), (dev, file_id, buf, len))       \
  /* key pairs */                                                                                            \
  X(GenRSAKeyPair, (uint32_t dev, uint32_t bits, uint32_t one, uint32_t pub_id, uint32_t pri_id),            \
    (dev, bits, one, pub_id, pri_id))                                                                        \
  X(ImportRSAKeyPair,                                                                                        \
    (uint32_t dev, uint32_t key_index, uint32_t pub_id, uint32_t pri_id, const uint8_t *data, uint32_t len), \
    (dev, key_index, pub_id, pri_id, data, len))                                                             \
  X(ReadRSAPubKey, (uint32_t dev, uint8_t *n, uint32_t *n_len, uint8_t *e, uint32_t *e_len),                 \
    (dev, n, n_len, e, e_len))                                                                               \
  X(WriteRSAPubKey, (uint32_t dev, const TokenRsaKeyRecord *record), (dev, record))                          \
  X(WriteRSAPriKey, (uint32_t dev, const TokenRsaKeyRecord *record), (dev, record))                          \
  X(RSASign,                                                                                                 \
    (uint32_t dev, uint32_t pri_id, uint32_t one, const uint8_t *data, uint32_t len, uint8_t *sig,           \
     uint32_t *sig_len, uint32_t zero1, uint32_t zero2),                                                     \
    (dev, pri_id, one, data, len, sig, sig_len, zero1, zero2))                                               \
  X(RSADecrypt,                                                                                              \
    (uint32_t dev, uint32_t pri_id, uint32_t one, const uint8_t *in, uint32_t in_len, uint8_t *out,          \
     uint32_t *out_len, uint32_t zero1, uint32_t zero2),                                                     \
    (dev, pri_id, one, in, in_len, out, out_len, zero1, zero2))                                              \
  X(GenSM2KeyPair, (uint32_t dev, uint32_t bits, uint32_t pub_id, uint32_t pri_id), (dev, bits, pub_id, pri_id)) \
  X(ImportSM2KeyPair,                                                                                        \
    (uint32_t dev, uint32_t key_index, uint32_t pub_id, uint32_t pri_id, const uint8_t *x, uint32_t x_len,   \
     const uint8_t *y, uint32_t y_len, const uint8_t *d, uint32_t d_len),                                    \
    (dev, key_index, pub_id, pri_id, x, x_len, y, y_len, d, d_len))                                          \
  X(ReadSM2PubKey, (uint32_t dev, uint8_t *x, uint32_t *x_len, uint8_t *y, uint32_t *y_len),                 \
    (dev, x, x_len, y, y_len))                                                                               \
  X(WriteSM2PubKey, (uint32_t dev, const TokenSm2KeyRecord *record), (dev, record))                          \
  X(WriteSM2PriKey, (uint32_t dev, const TokenSm2KeyRecord *record), (dev, record))                          \
  X(SM2Sign,                                                                                                 \
    (uint32_t dev, uint32_t pri_id, const uint16_t *alg, uint32_t flags, uint32_t zero1, uint32_t zero2,     \
     const uint8_t *data, uint32_t len, uint8_t *sig, uint32_t *sig_len),                                    \
    (dev, pri_id, alg, flags, zero1, zero2, data, len, sig, sig_len))                                        \
  X(SM2Decrypt,                                                                                              \
    (uint32_t dev, uint32_t pri_id, const uint8_t *cipher, uint32_t cipher_len, uint8_t *plain,              \
     uint32_t *plain_len),                                                                                   \
    (dev, pri_id, cipher, cipher_len, plain, plain_len))                                                     \
  /* session keys */                                                                                         \
  X(RSAImportSymKey,                                                                                         \
    (uint32_t dev, uint32_t alg, uint32_t one, const uint8_t *wrapped, uint32_t len, uint32_t pri_id,        \
     uint32_t ff, uint32_t all_ones, uint32_t *key_index),                                                   \
    (dev, alg, one, wrapped, len, pri_id, ff, all_ones, key_index))                                          \
  X(SM2ImportSymKey,                                                                                         \
    (uint32_t dev, uint32_t alg, uint32_t zero, const uint8_t *cipher, uint32_t len, uint32_t pri_id,        \
     uint32_t ff, uint32_t all_ones, uint32_t *key_index),                                                   \
    (dev, alg, zero, cipher, len, pri_id, ff, all_ones, key_index))                                          \
  X(RSAExportSymKey,                                                                                         \
    (uint32_t dev, uint32_t key_index, uint32_t pub_id, uint8_t *out, uint32_t *out_len),                    \
    (dev, key_index, pub_id, out, out_len))                                                                  \
  X(SM2ExportSymKey,                                                                                         \
    (uint32_t dev, uint32_t key_index, uint32_t pub_id, uint8_t *out, uint32_t *out_len),                    \
    (dev, key_index, pub_id, out, out_len))                                                                  \
  X(ImportPlainSymKey,                                                                                       \
    (uint32_t dev, uint32_t alg, const uint8_t *key, uint32_t key_len, uint32_t ff, uint32_t all_ones,       \
     uint32_t *key_index),                                                                                   \
    (dev, alg, key, key_len, ff, all_ones, key_index))                                                       \
  X(GenSymKey, (uint32_t dev, uint32_t alg, uint32_t *key_index), (dev, alg, key_index))                     \
  X(LoadSymKey, (uint32_t dev, uint32_t key_index), (dev, key_index))                                        \
  X(SymCryptInit,                                                                                            \
    (uint32_t dev, uint32_t key_index, uint32_t mode, uint32_t direction, const uint8_t *iv, uint32_t iv_len), \
    (dev, key_index, mode, direction, iv, iv_len))                                                           \
  X(SymCryptUpdate,                                                                                          \
    (uint32_t dev, uint32_t direction, uint32_t key_index, uint8_t *iv, uint32_t iv_len, const uint8_t *in,  \
     uint32_t in_len, uint8_t *out, uint32_t *out_len),                                                      \
    (dev, direction, key_index, iv, iv_len, in, in_len, out, out_len))                                       \
  X(SymCryptFinal,                                                                                           \
    (uint32_t dev, uint32_t direction, uint32_t key_index, uint32_t zero, uint8_t *iv, uint32_t iv_len,      \
     const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len),                                   \
    (dev, direction, key_index, zero, iv, iv_len, in, in_len, out, out_len))                                 \
  X(CloseSession, (uint32_t dev, uint32_t key_index), (dev, key_index))                                      \
  /* key agreement */                                                                                        \
  X(SM2KeyAgreementInit,                                                                                     \
    (uint32_t dev, const uint8_t *tmp_pub, uint32_t tmp_pub_len, const uint8_t *value, uint32_t value_len,   \
     uint32_t *agreement),                                                                                   \
    (dev, tmp_pub, tmp_pub_len, value, value_len, agreement))                                                \
  X(SM2GenAgreementKey,                                                                                      \
    (uint32_t dev, uint32_t agreement, uint32_t pub_id, uint32_t pri_id, uint32_t ff10,                      \
     const uint8_t *peer_pub, uint32_t peer_pub_len, const uint8_t *peer_tmp, uint32_t peer_tmp_len,         \
     const uint8_t *own_id, uint32_t own_id_len, const uint8_t *peer_id, uint32_t peer_id_len, uint8_t *key, \
     uint32_t *key_len, uint32_t role),                                                                      \
    (dev, agreement, pub_id, pri_id, ff10, peer_pub, peer_pub_len, peer_tmp, peer_tmp_len, own_id,           \
     own_id_len, peer_id, peer_id_len, key, key_len, role))

/* Function types: TokenFn_ListDevs and so on. */
#define LUMO_TOKEN_DECLARE_TYPE(name, params, args) typedef TKSTATUS(*TokenFn_##name) params;
/* One typedef comes out for each list item. Logout, for example, becomes typedef
   TKSTATUS(*TokenFn_Logout)(uint32_t dev); the params argument brings its own parentheses, and
   args goes unused. The semicolon is part of the macro because the list puts nothing between its
   items. This expansion has to precede the table, whose members use these names. */
LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_DECLARE_TYPE)
#undef LUMO_TOKEN_DECLARE_TYPE

/* The binding table: one pointer per entry point, null while unbound. */
typedef struct TokenApi {
/* The member bears the bare name of the entry point, so a bound call reads api.Logout(dev). The
   exported symbol has the prefix, VexaCryptLogout, and the two must not be mixed up when symbols
   are looked up. */
#define LUMO_TOKEN_DECLARE_FIELD(name, params, args) TokenFn_##name name;
  /* Members follow the list order, one pointer each, so 59 entries take 472 bytes with 8-byte
     pointers. An item inserted in the middle moves all members after it, and whatever shares the
     table must then be rebuilt together. */
  LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_DECLARE_FIELD)
#undef LUMO_TOKEN_DECLARE_FIELD
} TokenApi;

/* Ignores its arguments and adds one to the running sum; the leading 0 in the enumerator gives the
   first +1 something to stand on. */
#define LUMO_TOKEN_COUNT_ONE(name, params, args) +1
/* The sum 0 +1 +1 ... is a constant expression in both C and C++, so the count can size an array
   or serve in a compile-time check without being kept by hand. */
enum { TOKEN_ENTRY_POINT_COUNT = 0 LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_COUNT_ONE) };
#undef LUMO_TOKEN_COUNT_ONE

#ifdef __cplusplus
}
/* Fails the build when an item is added to or lost from the list unnoticed. A deliberate change
   must update the 59 here and in the comment above the list. C++ compilers alone see this check,
   since it stands inside the __cplusplus block. */
static_assert(TOKEN_ENTRY_POINT_COUNT == 59, "the token library has 59 entry points");
/* Ten words of 4 bytes make 40. The check catches an added, removed or widened member, but not two
   members of equal size that changed places. */
static_assert(sizeof(TokenFileCreationRecord) == 40, "the file creation record is ten words");
#endif

#endif /* VEXA_TOKEN_API_H */
