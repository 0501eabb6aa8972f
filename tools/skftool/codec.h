// Conversions between what the SKF functions take and what people and files
// hold: hexadecimal, files and standard streams, PEM and DER, public-key
// blobs, and the names of algorithm identifiers and access rights.
#pragma once

#include <skf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/lookup.h"

namespace skftool {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const uint8_t *data, size_t len);
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }
// Hex digits, blanks and colons between byte pairs allowed; a ToolError on
// anything else or an odd number of digits.
Bytes FromHex(const std::string &text);

// A whole file, or standard input when path is empty or "-". Failures name
// the file and the system's reason.
Bytes ReadInput(const std::string &path);
// Writes data to a file, or to standard output when path is empty or "-".
void WriteOutput(const std::string &path, const Bytes &data);

// Exactly one X.509 certificate, as DER: PEM input is decoded; anything that
// OpenSSL does not parse as one certificate is a ToolError.
Bytes CertificateDer(const Bytes &file);
// DER certificate bytes as a PEM "CERTIFICATE" text.
std::string CertificatePem(const Bytes &der);

// A text field of a fixed-size structure, up to its first NUL.
using skfclient::FieldText;

// A copy of a field of a packed structure. Formatters and JSON take their
// arguments by reference, and a packed field may sit at a misaligned
// address, so numbers are copied out before they are formatted.
template <typename T>
constexpr T Unpacked(T value) {
  return value;
}

// The public key of a blob as a PEM SubjectPublicKeyInfo; empty when the
// key cannot be expressed (an unknown key type, a malformed blob).
std::string RsaPublicKeyPem(const RSAPUBLICKEYBLOB &blob);
std::string EccPublicKeyPem(const ECCPUBLICKEYBLOB &blob);

// SM4-ECB encryption of whole 16-byte blocks under a 16-byte key.
void Sm4EcbEncrypt(const uint8_t key[16], const uint8_t *in, size_t len, uint8_t *out);

// ---- SM2 in OpenSSL's forms ----

// An SM2 key pair as the blobs of SKF_ImportExtECCKeyPair; the private key
// is wiped when it goes.
struct Sm2KeyPairBlobs {
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB pri{};
  Sm2KeyPairBlobs() = default;
  Sm2KeyPairBlobs(const Sm2KeyPairBlobs &) = delete;
  Sm2KeyPairBlobs &operator=(const Sm2KeyPairBlobs &) = delete;
  ~Sm2KeyPairBlobs();
};
// The SM2 private key of an unencrypted PEM file (PKCS#8 "PRIVATE KEY", as
// `openssl genpkey -algorithm SM2` writes it, or "EC PRIVATE KEY" on the
// SM2 curve). Anything else is a ToolError; nothing prompts for a passphrase.
void Sm2PrivateKeyFromPem(const Bytes &pem, Sm2KeyPairBlobs &out);

// Whether an unencrypted PEM private key is an RSA key (else it is taken
// as SM2); a ToolError when the input holds none.
bool IsRsaPrivateKeyPem(const Bytes &pem);
// An RSA private key of 1024 or 2048 bits as the blob of
// SKF_ImportExtRSAKeyPair; the blob is wiped when it goes.
struct RsaKeyPairBlob {
  RSAPRIVATEKEYBLOB pri{};
  RsaKeyPairBlob() = default;
  RsaKeyPairBlob(const RsaKeyPairBlob &) = delete;
  RsaKeyPairBlob &operator=(const RsaKeyPairBlob &) = delete;
  ~RsaKeyPairBlob();
  RSAPUBLICKEYBLOB Public() const;
};
void RsaPrivateKeyFromPem(const Bytes &pem, RsaKeyPairBlob &out);

// r || s, 32 bytes each, of a signature blob.
Bytes SignatureRaw(const ECCSIGNATUREBLOB &sig);
// The DER ECDSA-Sig-Value (SEQUENCE { r INTEGER, s INTEGER }) of a
// signature blob, as `openssl pkeyutl -verify` takes it.
Bytes SignatureDer(const ECCSIGNATUREBLOB &sig);

// Whether OpenSSL's SM2 (computing Z and the digest itself) accepts a DER
// signature over the message under the PEM public key and the signer's ID.
bool OpenSslSm2Verifies(const std::string &public_pem, const std::string &id, const Bytes &message,
                        const Bytes &der);

// How an SM2 ciphertext file is laid out: the DER SEQUENCE { x, y, C3, C2 }
// that OpenSSL writes, or the raw concatenations with C1 = 0x04 || x || y.
enum class Sm2CipherForm { kDer, kC1C3C2, kC1C2C3 };
// The form of its option name: "c1c3c2", "c1c2c3", else DER.
Sm2CipherForm Sm2CipherFormNamed(const std::string &name);
// The ciphertext as ECCCIPHERBLOB bytes (164 bytes and CipherLen bytes of
// C2). A ciphertext that is not of the form is a ToolError.
Bytes CipherBlobOf(const Bytes &ciphertext, Sm2CipherForm form);

// The DER form of an ECCCIPHERBLOB (SEQUENCE { x, y, C3, C2 }), as
// `openssl pkeyutl -decrypt` reads it; blob_len bytes of the blob are
// readable. A blob whose CipherLen they do not hold is a ToolError.
Bytes Sm2CipherDer(const uint8_t *blob, size_t blob_len);

// A public key from a PEM SubjectPublicKeyInfo (as `openssl pkey -pubout`
// writes it): an SM2 key as an ECCPUBLICKEYBLOB, or an RSA key of at most
// 2048 bits as an RSAPUBLICKEYBLOB. Anything else is a ToolError.
struct PublicKeyBlob {
  bool sm2 = false;
  ECCPUBLICKEYBLOB ecc{};
  RSAPUBLICKEYBLOB rsa{};
};
PublicKeyBlob PublicKeyFromPem(const Bytes &pem);

// What a certificate says of itself: subject, validity, and its public
// key as a blob where it is an SM2 key or an RSA key of at most 2048 bits
// (key_kind "SM2", "RSA", or what else it is: "EC P-256", "RSA 4096").
struct CertificateFacts {
  std::string subject;
  std::string not_before, not_after;
  std::string key_kind;
  bool has_blob = false;
  PublicKeyBlob key;
};
// The facts of a DER certificate; a ToolError when it is not one.
CertificateFacts DescribeCertificate(const Bytes &der);
// Whether a public-key blob as SKF_ExportPublicKey gives it is that key.
bool SameKey(const PublicKeyBlob &key, const Bytes &blob);
// "SM2", "RSA 2048": the kind of a public-key blob.
std::string BlobKind(const Bytes &blob);

// An ENVELOPEDKEYBLOB for SKF_ImportECCKeyPair: a fresh SM4 key encrypted
// with SM2 to wrap_key (the container's signature public key), the private
// key of pair encrypted under it with SM4-ECB, and pair's public key.
Bytes EnvelopeFor(const ECCPUBLICKEYBLOB &wrap_key, const Sm2KeyPairBlobs &pair);

// The algorithm names whose identifier bits are all set in a capability mask.
std::vector<std::string> SymmetricAlgorithms(ULONG mask);
std::vector<std::string> AsymmetricAlgorithms(ULONG mask);
std::vector<std::string> HashAlgorithms(ULONG mask);
// The name of one algorithm identifier, or its hexadecimal value.
std::string AlgorithmName(ULONG id);

// Access rights: "admin", "user", "anyone", "never" and back.
ULONG ParseRights(const std::string &name);
std::string RightsName(ULONG rights);

}  // namespace skftool
