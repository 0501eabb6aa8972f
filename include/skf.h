/*
 * skf.h - the GM/T 0016 SKF cryptographic interface of libVexaSKFInterface.
 *
 * Plain C ABI. ULONG is 32-bit unsigned and BOOL 32-bit signed, as Linux SKF
 * headers define them; handles are pointer-sized. Every function returns an
 * SAR code (SAR_OK on success).
 *
 * Progress notification: while key pairs or certificates are written, the
 * library sends, without blocking, one datagram to the abstract Unix datagram
 * socket named SKF_PROGRESS_OBSERVER_NAME (the name without a leading NUL,
 * bound by the observer with a leading NUL in sun_path). The datagram is
 * three unsigned 32-bit integers in host byte order:
 *     message = 5 (WM_SIZE), wParam = 0x701, lParam = phase * 0x10000
 * with phase 1/2 key generation start/end, 3/4 key import start/end and 5/6
 * certificate import start/end. With no observer bound nothing is sent.
 * On Windows the same three values are a window message, posted with
 * PostMessageA to the first top-level window of the class named
 * SKF_PROGRESS_OBSERVER_NAME.
 */
#ifndef VEXA_SKF_H
#define VEXA_SKF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ------------------------------------------------------ */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* Signed and 32 bits wide, matching the Windows BOOL, which is an int. An ordinary C++ bool is
   usually one byte, so a bool variable's address must not be passed where a BOOL pointer is
   expected, as in SKF_GetPINInfo. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
#ifdef _WIN32
/* The same types as <windows.h> gives them (both 32-bit on Windows), so the
 * two headers can be included in either order. */
typedef long LONG;
/* long stays 32 bits even in 64-bit Windows programs, so the packed structures below keep their
   sizes. An int-based type of equal width would still be a different type, and the compiler would
   reject the second typedef beside the one in <windows.h>. */
typedef unsigned long ULONG;
typedef unsigned long DWORD;
#else
typedef int32_t LONG;
/* Not unsigned long: on 64-bit Linux that is 8 bytes, which would shift the ULONG fields of the
   structures and make ULONG pointers refer to objects of the wrong size. A caller holding a length
   in an unsigned long must copy it into a ULONG before passing its address. */
typedef uint32_t ULONG;
typedef uint32_t DWORD;
#endif
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t FLAGS;
typedef CHAR *LPSTR;
typedef void *HANDLE;
/* The three handle types below are plain aliases of HANDLE, that is void *. The compiler therefore
   accepts an application handle where a container handle is due, and keeping them apart is up to
   the caller. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
/* Guarded because <windows.h> defines the same macros. Pass exactly this value as a signature
   flag: SKF_GenRSAKeyPairExVexa and SKF_GenECCKeyPairExVexa take the signature pair for 1 alone,
   so a "true" value such as 2 or -1 selects the encryption pair. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#if defined(_WIN32)
/* __stdcall, as GM/T 0016 defines DEVAPI on Windows. The module's own
 * definitions also realign the stack: callers built by other compilers keep
 * it aligned to 4 bytes only, and the SIMD engines need 16. */
#if defined(SKF_BUILDING_MODULE) && defined(__GNUC__)
#define DEVAPI __stdcall __attribute__((force_align_arg_pointer))
#else
/* On 32-bit x86 the called function removes its arguments from the stack under __stdcall. Function
   pointers obtained with GetProcAddress must carry DEVAPI as well, or caller and callee disagree
   about the stack after the call. */
#define DEVAPI __stdcall
#endif
#elif defined(SKF_BUILDING_MODULE)
/* Keeps the API functions exported when the module is compiled with hidden symbol visibility. A
   definition without this attribute would then link into the library but could not be found by its
   users. */
#define DEVAPI __attribute__((visibility("default")))
#else
#define DEVAPI
#endif

/* ---- Constants -------------------------------------------------------- */
#define MAX_RSA_MODULUS_LEN 256
/* The RSA limits count bytes, while the ECC limits that follow count bits. The modulus limit of
   256 bytes allows keys of up to 2048 bits; four exponent bytes are enough for the usual 65537,
   which needs three. Both values set array sizes in the RSA blobs, so a change to either moves
   later fields and breaks the layout checks. */
#define MAX_RSA_EXPONENT_LEN 4
/* Given in bits and divided by 8 where the arrays are declared: 512 / 8 = 64 bytes. An SM2
   coordinate has 256 bits and needs 32 of them, so half of the array is padding. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
/* Larger than any block of the ciphers listed here needs (16 bytes for SM4 and AES, 8 for DES),
   which is why BLOCKCIPHERPARAM carries a separate IVLen. */
#define MAX_IV_LEN 32

/* The account values work as a bit mask. NEVER has no bit set, and ANYONE (0xFF) contains both the
   administrator bit 0x01 and the user bit 0x10, so rights & account is non-zero for either.
   Administrator and user together are 0x11. */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* PIN types are a separate numbering from the SECURE_ values and must not be mixed with them:
   SECURE_ADM_ACCOUNT is 1, which as a PIN type means USER_TYPE. A PIN type left at zero selects
   the administrator. */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* These are distinct states, not flags: absent is 0 and unknown is 2. Compare with
   DEV_PRESENT_STATE; a plain non-zero test would count an unknown device as present. */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

/* Both sides must use this string byte for byte. It has 46 characters, which fit into sun_path
   with the leading NUL. Abstract socket names are compared over the whole address length given to
   the system, so counting a terminating NUL or the rest of sun_path produces a different name. */
#define SKF_PROGRESS_OBSERVER_NAME "SKF_WinKeyD537F04F-0145-49EF-A7A5-12B6B9526221"

/* ---- Algorithm identifiers -------------------------------------------- */
#define SGD_SM1_ECB 0x00000101
/* Symmetric identifiers combine a cipher family in the upper bits with one mode bit in the low
   byte: ECB 0x01, CBC 0x02, CFB 0x04, OFB 0x08 and MAC 0x10. For example, SGD_SM4_CBC is 0x400 |
   0x02 = 0x402. A new cipher must take an unused family bit to keep the two parts separable. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410
/* Further block ciphers of this library's session keys (host-computed). */
#define SGD_AES256_ECB 0x00000801
/* The identifier also settles the key length, because SKF_SetSymmKey has no length argument: the
   key buffer needs 32 bytes for AES-256 but 16 for SM4. These extra families follow the same
   family-plus-mode scheme, with ECB and CBC defined for them. */
#define SGD_AES256_CBC 0x00000802
#define SGD_DES_ECB 0x00001001
#define SGD_DES_CBC 0x00001002
#define SGD_3DES_ECB 0x00002001
#define SGD_3DES_CBC 0x00002002
#define SGD_RSA 0x00010000
/* The SM2 identifiers share the family bit 0x20000, and their lower bits coincide with symmetric
   family bits: SGD_SM2_3 contains 0x400, just as the SM4 identifiers do. Compare whole
   identifiers, or test 0x20000 first, before looking at a cipher family bit. */
#define SGD_SM2_1 0x00020100
#define SGD_SM2_2 0x00020200
#define SGD_SM2_3 0x00020400
/* Hash identifiers are a number space of their own and equal the bare mode bits of the ciphers:
   SGD_SM3 is 1, the same as the ECB bit. The parameter an identifier arrives in therefore decides
   how it is to be read. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ---- Result codes ----------------------------------------------------- */
#define SAR_OK 0x00000000
/* Error codes run without gaps from 0x0A000001 to 0x0A000032, and success is 0. Compare with
   SAR_OK rather than testing for a negative value: the codes are positive even when stored in a
   signed 32-bit integer. Values and spellings, odd ones included, are part of the interface that
   callers compile against. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
/* Distinct from SAR_INDATALENERR, so that a caller can tell an output buffer that has to grow from
   input of the wrong length. */
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* ---- Structures (byte-packed) ----------------------------------------- */
#pragma pack(push, 1)

typedef struct Struct_Version {
  /* Two separate bytes, so the version does not depend on byte order. Reading the pair as one
     16-bit integer would swap major and minor between little-endian and big-endian hosts. */
  BYTE major;
  BYTE minor;
} VERSION;

/* Caller-allocated result of SKF_GetDevInfo. That function gets no buffer size, so the fixed 294
   bytes are the whole agreement between caller and library, and the structure cannot grow without
   breaking existing callers. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  /* Room for 31 characters and a terminating NUL. SKF_SetLabel receives the label as a string
     without a length, so its limit has to be checked against this array. */
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  /* Starts at 198, which is not a multiple of 4, because packing removes the two padding bytes the
     compiler would otherwise insert. The ULONG fields from here on are misaligned; read them
     through the structure or with memcpy, since a plain ULONG pointer to one may fault on
     strict-alignment processors. */
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* BitLen counts bits while the arrays are sized in bytes for the largest key. A 1024-bit modulus
   has 128 significant bytes, yet the blob still takes 268 bytes, with the exponent at its fixed
   offset of 264. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* The first 268 bytes match RSAPUBLICKEYBLOB field for field, so the public half can be taken from
   the front. The rest is the private key in the clear: the exponent d, then the five CRT values.
   Code that holds this blob should erase it after use. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  /* The CRT values get half the modulus length each, 128 bytes, because the primes of a 2048-bit
     key have 1024 bits. Prime1Exponent and Prime2Exponent are d reduced modulo p - 1 and q - 1,
     and Coefficient is the inverse of q modulo p; swapping the primes without recomputing these
     values gives wrong private-key results. */
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* Holds an affine point without the 0x04 prefix byte of the usual uncompressed encoding, so code
   converting to or from that encoding must add or drop it. Each coordinate has 64 bytes, giving 4
   + 64 + 64 = 132 in total. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* The bare private scalar, unencrypted and without its public point. SKF_ImportExtECCKeyPair
   therefore takes the public blob as a separate argument. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Variable length: 164 bytes followed by CipherLen bytes of Cipher. */
typedef struct Struct_ECCCIPHERBLOB {
  /* The ephemeral point of the SM2 ciphertext. The ciphertext is split into point, hash and
     encrypted bytes in that order; data in another order or in DER form must be rearranged before
     it is placed here. */
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  /* SM2 encryption does not lengthen the data, so this equals the plaintext length. It also
     determines the size of the blob: a 16-byte key takes 164 + 16 = 180 bytes. */
  ULONG CipherLen;
  /* Stands for CipherLen bytes, as C++ and C89 have no standard flexible array member. sizeof
     counts one byte of it and gives 165, so compute sizes as offsetof(ECCCIPHERBLOB, Cipher) +
     CipherLen. A blob declared as a local variable has room for a single ciphertext byte. */
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
  /* Both signature halves have a fixed 64-byte field, so a signature blob is 128 bytes whatever
     the key size, and the signing functions need no output length. It is not DER, which
     certificates and many other libraries use. */
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* Variable length: 372 bytes followed by the CipherLen bytes of ECCCipherBlob. */
typedef struct SKF_ENVELOPEDKEYBLOB {
  /* Carries an SM2 key pair in two layers: ECCCipherBlob holds a symmetric key encrypted for the
     recipient, and that key, used with ulSymmAlgID, opens cbEncryptedPriKey. The public point in
     PubKey is not encrypted. */
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  /* Must remain the last field because it ends in variable-length data; a field placed after it
     would be overwritten by the ciphertext. With a 16-byte symmetric key the whole envelope is 372
     + 16 = 388 bytes, not sizeof. */
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  /* Number of bytes of IV that count, at most MAX_IV_LEN. CBC needs one cipher block: 16 for SM4
     and AES, 8 for DES and 3DES. Clear the structure before filling it so that unused fields do
     not hold stray values. */
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* Carries the values given to SKF_CreateFile, with both rights fields using the SECURE_ account
   masks. The name array leaves 31 characters beside a terminating NUL. */
typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* The layout checks: static_assert in C++11 (MSVC has it from Visual C++
 * 2010 on, whatever __cplusplus it reports), _Static_assert in C11, and for
 * C89, C99 and C++98 an array declaration whose size is negative when the
 * check fails (one name per line, so no declaration is repeated). */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define SKF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
/* C11 has the keyword _Static_assert, while static_assert is a macro from <assert.h> there; using
   the keyword avoids that include. */
#define SKF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* Two macro levels are needed because ## stops its operands from being expanded. Pasting in one
   step would yield skf_layout_check___LINE__ for every check; the outer level expands __LINE__ to
   its number first. */
#define SKF_LAYOUT_CHECK_NAME2(line) skf_layout_check_##line
#define SKF_LAYOUT_CHECK_NAME(line) SKF_LAYOUT_CHECK_NAME2(line)
/* extern makes this a declaration without storage, so the header adds no objects to the files
   including it. A true condition gives a one-element array and a false one an array of size -1,
   which does not compile. msg is dropped here, so the failing check is identified by its position. */
#define SKF_STATIC_ASSERT(cond, msg) extern char SKF_LAYOUT_CHECK_NAME(__LINE__)[(cond) ? 1 : -1]
#endif
SKF_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION is 2 bytes");
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
SKF_STATIC_ASSERT(offsetof(DEVINFO, Label) == 130, "DEVINFO.Label at 130");
SKF_STATIC_ASSERT(offsetof(DEVINFO, SerialNumber) == 162, "DEVINFO.SerialNumber at 162");
SKF_STATIC_ASSERT(offsetof(DEVINFO, HWVersion) == 194, "DEVINFO.HWVersion at 194");
SKF_STATIC_ASSERT(offsetof(DEVINFO, AlgSymCap) == 198, "DEVINFO.AlgSymCap at 198");
SKF_STATIC_ASSERT(offsetof(DEVINFO, TotalSpace) == 214, "DEVINFO.TotalSpace at 214");
SKF_STATIC_ASSERT(offsetof(DEVINFO, MaxECCBufferSize) == 222, "DEVINFO.MaxECCBufferSize at 222");
SKF_STATIC_ASSERT(offsetof(DEVINFO, Reserved) == 230, "DEVINFO.Reserved at 230");
SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
SKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264, "exponent at 264");
/* The public part, d and five half-length values: 268 + 256 + 5 * 128 = 1164. */
SKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB is 1164 bytes");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268, "d at 268");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524, "p at 524");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036, "qInv at 1036");
SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
SKF_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68, "Y at 68");
SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, HASH) == 128, "HASH at 128");
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "CipherLen at 160");
/* Uses the offset of Cipher instead of sizeof, which would include the one-byte placeholder. Size
   calculations elsewhere should rely on the same offset. */
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, Cipher) == 164, "Cipher at 164");
SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12, "cbEncryptedPriKey at 12");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "PubKey at 76");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ECCCipherBlob at 208");
/* Adds the two offsets, 208 + 164 = 372, to confirm that the nested blob starts its ciphertext
   where the documented fixed part ends. */
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) == 372,
                  "ENVELOPEDKEYBLOB is 372 bytes before the ciphertext");
/* This structure is passed by value to SKF_EncryptInit and SKF_DecryptInit, so its size belongs to
   the calling convention: a mismatch would disturb the arguments on the stack, not just a field. */
SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");

/* ---- Devices ---------------------------------------------------------- */
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
/* Takes no device or handle, so a caller cannot choose one particular wait to cancel. */
ULONG DEVAPI SKF_CancelWaitForDevEvent(void);
/* As GM/T 0016 defines it, the list holds NUL-terminated names one after another with an extra NUL
   at the end. Names "A" and "B" take 5 bytes, A 0 B 0 0, and strlen would see the first name only;
   step through the list until an empty name. */
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
/* The start of the handle chain: the device handle is needed to open an application, the
   application handle to open a container, and the container handle to use its keys. */
ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
/* Takes the device name instead of a handle, so the state can be asked for without connecting
   first. */
ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData,
                          ULONG *pulDataLen);

/* ---- Access control --------------------------------------------------- */
ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                           ULONG *pulRetryCount);
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                            ULONG *pulRemainRetryCount, BOOL *pbDefaultPin);
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount);
/* Has no PIN type because the roles are fixed by the parameters: the administrator PIN authorizes
   and the user PIN is replaced. */
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                            ULONG *pulRetryCount);
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);
/* The secure state is addressed by application handle, while SKF_DevAuth works on the device
   handle; PIN login and device authentication are separate steps. */
ULONG DEVAPI SKF_GetSecureState(HAPPLICATION hApplication, ULONG *pulSecureState);

/* ---- Applications ----------------------------------------------------- */
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                   DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                   DWORD dwCreateFileRights, HAPPLICATION *phApplication);
/* Despite its singular name, szAppName receives a list, with pulSize giving its size as in
   SKF_EnumDev. */
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* ---- Files ------------------------------------------------------------ */
ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights);
ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo);
/* Files have no handle or current position: name and offset are passed with each call, so a caller
   reading in pieces must advance ulOffset itself, by the length returned in pulOutLen. */
ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                          BYTE *pbOutData, ULONG *pulOutLen);
ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData,
                           ULONG ulSize);

/* ---- Containers, certificates and public keys ------------------------- */
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer);
ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer);
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize);
ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen);
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen);
/* The buffer is untyped because the container's key may be RSA or SM2. The blob sizes differ, 268
   bytes for RSAPUBLICKEYBLOB and 132 for ECCPUBLICKEYBLOB; SKF_GetContainerType lets the caller
   choose the matching structure. */
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen);
/* Two independent choices: bSignFlag picks the signature or encryption side, and bDeleteKeyPair
   picks the key pair or the certificate on that side. */
ULONG DEVAPI SKF_DeleteKeyPairOrCert(HCONTAINER hContainer, BOOL bSignFlag, BOOL bDeleteKeyPair);

/* ---- RSA and random numbers ------------------------------------------- */
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                           BYTE *pbSignature, ULONG ulSignLen);
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                       ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                       ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);

/* Returns the complete private key to the caller and takes no container, unlike SKF_GenRSAKeyPair,
   which hands back the public blob alone. */
ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);

/* ---- RSA key pairs in containers and the container key operations ---- */
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
/* bSignFlag 1: the signature pair; any other value: the encryption pair. */
ULONG DEVAPI SKF_GenRSAKeyPairExVexa(HCONTAINER hContainer, BOOL bSignFlag, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
/* The key pair arrives in two layers: pbWrappedKey is a wrapped symmetric key, and ulSymAlgId
   names the cipher with which that key opens pbEncryptedData. SKF_ImportExtRSAKeyPair takes an
   unencrypted private blob instead. */
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                  BYTE *pbEncryptedData, ULONG ulEncryptedDataLen);
ULONG DEVAPI SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, BOOL bSignFlag, RSAPRIVATEKEYBLOB *pPriKeyBlob);
ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                             ULONG *pulSignLen);
ULONG DEVAPI SKF_RSASignDataExVexa(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbData, ULONG ulDataLen,
                                   BYTE *pbSignature, ULONG *pulSignLen);
ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                            ULONG *pulOutputLen);
/* The same function as SKF_RSADecrypt. */
ULONG DEVAPI SKF_RSADecryptExVexa(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbInput, ULONG ulInputLen,
                                  BYTE *pbOutput, ULONG *pulOutputLen);

/* ---- SM2 with keys held by the caller --------------------------------- */
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                           PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                            PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature);
/* There is no output length argument, so the caller must provide 164 + ulPlainTextLen bytes in
   advance. For 100 bytes of plaintext that is 264; sizeof(ECCCIPHERBLOB) is not enough. */
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                               ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                               BYTE *pbPlainText, ULONG *pulPlainTextLen);

/* ---- SM2 key pairs in containers and the container key operations ---- */
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
/* bSignFlag 1: the signature pair; any other value: the encryption pair. */
ULONG DEVAPI SKF_GenECCKeyPairExVexa(HCONTAINER hContainer, BOOL bSignFlag, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
/* No total length is passed, so the extent of the envelope follows from the CipherLen inside it. A
   caller that received the envelope from elsewhere must check 372 + CipherLen against the bytes it
   really has. */
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
ULONG DEVAPI SKF_ImportExtECCKeyPair(HCONTAINER hContainer, BOOL bSignFlag, ECCPUBLICKEYBLOB *pPubKeyBlob,
                                     ECCPRIVATEKEYBLOB *pPriKeyBlob);
ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ECCSignDataExVexa(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbData, ULONG ulDataLen,
                                   PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                            ULONG *pulPlainTextLen);
/* The same function as SKF_ECCDecrypt. */
ULONG DEVAPI SKF_ECCDecryptExVexa(HCONTAINER hContainer, BOOL bSignFlag, PECCCIPHERBLOB pCipherText,
                                  BYTE *pbPlainText, ULONG *pulPlainTextLen);

/* ---- Session-key transport -------------------------------------------- */
/* A fresh session key wrapped under the caller's public key, and opened here. */
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                     ULONG *pulDataLen, HANDLE *phSessionKey);
/* Like SKF_ExtECCEncrypt, this has no size argument for pData: allow 164 bytes plus the session
   key, 180 for SM4 and 196 for AES-256. The RSA variant reports its length through pulDataLen. */
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                                     PECCCIPHERBLOB pData, HANDLE *phSessionKey);
/* A session key wrapped for the container's encryption key pair: an RSA
 * ciphertext, or an ECCCIPHERBLOB for an SM2 container. */
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE *phKey);

/* ---- SM2 key agreement ------------------------------------------------ */
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                              HANDLE *phAgreementHandle);
/* The responder's single step. It takes the sponsor's permanent and temporary public keys, returns
   its own temporary public key for the sponsor, and already yields the session key handle. */
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                                    BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
/* The sponsor's second step, using the agreement handle from SKF_GenerateAgreementDataWithECC with
   the responder's permanent and temporary keys and ID. Both sides must use the same IDs and the
   same public keys, or they derive different session keys. */
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                    HANDLE *phKeyHandle);

/* ---- Hash sessions ---------------------------------------------------- */
ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                            ULONG ulIDLen, HANDLE *phHash);
/* One-shot form, in place of SKF_DigestUpdate calls followed by SKF_DigestFinal. The output takes
   32 bytes for SM3 and SHA-256 and 20 for SHA-1. */
ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen);
ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);

/* ---- Session keys, encryption, decryption and MACs -------------------- */
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
/* For the objects returned as plain HANDLE, such as session keys and hash or MAC sessions.
   Devices, applications and containers have their own closing functions. */
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);
ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                         ULONG *pulEncryptedLen);
/* Output length is reported separately from input length because a block cipher works on whole
   blocks: 20 bytes of input contain one full 16-byte SM4 block and 4 bytes over. Append output by
   the returned length, not by ulDataLen. */
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                               ULONG *pulEncryptedLen);
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                         ULONG *pulDataLen);
ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                               ULONG *pulDataLen);
/* The same function as SKF_EncryptFinal: the direction set by the last Init decides. */
ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);
/* Unlike the cipher Init functions, this takes its parameters by pointer and returns a separate
   MAC handle. The later MAC calls use that handle, not hKey. */
ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen);
ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_SKF_H */
