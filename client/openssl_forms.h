// SKF blobs in OpenSSL's forms, for every client that hands token keys and
// results to OpenSSL: public-key blobs as EVP_PKEYs and back, SM2
// signatures and ciphertexts in DER, PKCS #1 DigestInfo prefixes, and the
// SM2 signer digest e = SM3(Z || M) computed on the host. Nothing here
// throws; a failure is an empty result.
#pragma once

#include <openssl/evp.h>
#include <skf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace skfclient {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The signer ID that SM2 signers use when none is agreed.
extern const char kDefaultSm2Id[];  // "1234567812345678"

constexpr size_t kSm2Len = 32;  // coordinates, private key, r and s on the 256-bit curve

// The last 32 bytes of a right-aligned 64-byte blob field.
inline const uint8_t *Sm2Part(const BYTE (&field)[64]) { return field + sizeof field - kSm2Len; }
inline uint8_t *Sm2Part(BYTE (&field)[64]) { return field + sizeof field - kSm2Len; }

// Public keys of blobs; null for a blob that holds none.
PkeyPtr Sm2PublicKeyOf(const ECCPUBLICKEYBLOB &blob);
PkeyPtr RsaPublicKeyOf(const RSAPUBLICKEYBLOB &blob);
// The blobs of OpenSSL public keys: an SM2 key (the SM2 curve), an RSA key
// of at most 2048 bits. False for any other key.
bool EccBlobOf(EVP_PKEY *key, ECCPUBLICKEYBLOB *out);
bool RsaBlobOf(EVP_PKEY *key, RSAPUBLICKEYBLOB *out);
// Whether an OpenSSL key lies on the SM2 curve.
bool OnSm2Curve(EVP_PKEY *key);

// A public key as a PEM SubjectPublicKeyInfo or its DER; empty for none.
std::string PublicKeyPem(EVP_PKEY *key);
Bytes PublicKeyDer(EVP_PKEY *key);

// The uncompressed point 0x04 || x || y of an SM2 blob.
Bytes Sm2Point(const ECCPUBLICKEYBLOB &blob);

// r || s, 32 bytes each, and the DER ECDSA-Sig-Value of a signature blob.
Bytes Sm2SignatureRaw(const ECCSIGNATUREBLOB &sig);
Bytes Sm2SignatureDer(const ECCSIGNATUREBLOB &sig);
// A DER or r || s signature as a blob; false when it is neither.
bool Sm2SignatureBlobOf(const Bytes &sig, ECCSIGNATUREBLOB *out);

// SM2 ciphertexts: the DER SEQUENCE { x, y, C3, C2 } that OpenSSL writes
// and reads, and the ECCCIPHERBLOB bytes (164 bytes, then CipherLen bytes
// of C2). blob_len bytes of the blob are readable.
Bytes Sm2CipherDerOfBlob(const uint8_t *blob, size_t blob_len);
Bytes Sm2CipherBlobOfDer(const Bytes &der);
// The raw forms C1 || C3 || C2 (c3_first) and C1 || C2 || C3.
Bytes Sm2CipherBlobOfRaw(const Bytes &raw, bool c3_first);
// The blob of the parts of an SM2 ciphertext; empty when C2 is empty or too long.
Bytes Sm2CipherBlob(const uint8_t *x, const uint8_t *y, const uint8_t *c3, const uint8_t *c2, size_t c2_len);

// The DER prefix of a PKCS #1 v1.5 DigestInfo for "SHA1", "SHA256",
// "SHA384" or "SHA512" (OpenSSL's names, any case, with or without the
// dash); null for any other digest. The digest follows the prefix.
const Bytes *DigestInfoPrefix(const std::string &digest_name);
// prefix || digest; empty for an unknown digest or a digest of the wrong size.
Bytes DigestInfoOf(const std::string &digest_name, const uint8_t *digest, size_t digest_len);

// OpenSSL's digest of a name ("SM3", "SHA1", "SHA256", "SHA384", "SHA512",
// any case, with or without the dash), fetched once per process; null for
// any other name or a digest OpenSSL lacks.
const EVP_MD *FetchedDigest(const std::string &name);

// Z of GM/T 0003 for a signer's public key and ID (at most 8191 bytes).
bool Sm2Z(const ECCPUBLICKEYBLOB &pub, const std::string &id, uint8_t z[32]);
// e = SM3(Z || message): the digest an SM2 signature is made over.
bool Sm2Digest(const ECCPUBLICKEYBLOB &pub, const std::string &id, const uint8_t *message, size_t len,
               uint8_t e[32]);

}  // namespace skfclient
