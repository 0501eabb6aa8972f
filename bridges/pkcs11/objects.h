// The SKF model as PKCS #11 objects. Each container pair (signature,
// encryption) that holds a key shows as a private key, a public key and,
// when stored, its certificate, all three sharing CKA_ID (SHA-1 of the
// public point or modulus) and CKA_LABEL (the container name); each SKF
// file shows as a data object. Also the reading of caller templates, the
// matching of objects against them and the attribute size protocol.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/lookup.h"
#include "config.h"
#include "mechanisms.h"

namespace vexaskf::pkcs11 {

using skfclient::Bytes;

enum class ObjectKind { kPrivateKey, kPublicKey, kCertificate, kData };

struct Object {
  ObjectKind kind = ObjectKind::kData;
  std::string container;  // keys and certificates
  bool sign_pair = true;  // which pair of the container
  std::string file;       // data objects
  KeyAlg alg = KeyAlg::kRsa;
  Bytes public_blob;  // the RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB of a key or its certificate's pair
  bool is_private = false;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;

  bool SameOrigin(const Object &other) const;
  const Bytes *Find(CK_ATTRIBUTE_TYPE type) const;
  bool Flag(CK_ATTRIBUTE_TYPE type) const;
  // Bytes of a signature: the modulus length, or r || s for SM2.
  size_t SignatureLen() const;
};

// What the token holds in one container pair or one file, as SKF tells it.
struct PairContents {
  std::string container;
  bool sign_pair = true;
  KeyAlg alg = KeyAlg::kRsa;
  Bytes public_blob;  // empty: no key
  Bytes certificate;  // DER; empty: none
};
struct FileContents {
  std::string name;
  bool readable_by_anyone = true;
  std::optional<Bytes> value;  // none when it could not be read (not logged in)
};

// The objects of one pair or file (none for an empty pair).
std::vector<Object> ObjectsOfPair(const PairContents &pair, const Sm2Codes &codes);
Object ObjectOfFile(const FileContents &file, const std::string &application);

// CKA_ID of a public-key blob; empty for a blob that holds no key.
Bytes KeyIdOfBlob(KeyAlg alg, const Bytes &blob);
// The public-key blob of a DER certificate's key (RSA up to 2048 bits or
// SM2), with its algorithm; false for any other.
bool PublicBlobOfCertificate(const Bytes &der, KeyAlg *alg, Bytes *blob);

// The SM2 curve's OID, DER: CKA_EC_PARAMS of SM2 keys.
extern const Bytes kSm2EcParams;

// A caller's template.
class Template {
 public:
  Template(const CK_ATTRIBUTE *attrs, CK_ULONG count) : attrs_(attrs), count_(attrs ? count : 0) {}
  const CK_ATTRIBUTE *Find(CK_ATTRIBUTE_TYPE type) const;
  // None when absent; *bad is set when present with the wrong size.
  std::optional<CK_ULONG> Ulong(CK_ATTRIBUTE_TYPE type, bool *bad) const;
  std::optional<bool> Bool(CK_ATTRIBUTE_TYPE type, bool *bad) const;
  std::optional<Bytes> Value(CK_ATTRIBUTE_TYPE type) const;
  std::optional<std::string> Text(CK_ATTRIBUTE_TYPE type) const;
  const CK_ATTRIBUTE *begin() const { return attrs_; }
  const CK_ATTRIBUTE *end() const { return attrs_ + count_; }

 private:
  const CK_ATTRIBUTE *attrs_;
  CK_ULONG count_;
};

// Whether the object has every attribute of the template with its value
// (a sensitive attribute never matches).
bool Matches(const Object &object, const Template &tmpl);

// C_GetAttributeValue on one object: every attribute is answered (its
// size for a null pointer, its bytes, or CK_UNAVAILABLE_INFORMATION), and
// the result tells the gravest trouble: CKR_ATTRIBUTE_SENSITIVE before
// CKR_ATTRIBUTE_TYPE_INVALID before CKR_BUFFER_TOO_SMALL.
CK_RV AnswerAttributes(const Object &object, CK_ATTRIBUTE *tmpl, CK_ULONG count);

// Reading what an application holds, through the SKF library.
class ContainerSource {
 public:
  virtual ~ContainerSource() = default;
  // An open handle of the container, or null with the SAR code.
  virtual HCONTAINER Container(const std::string &name, ULONG *sar) = 0;
};

struct ReadResult {
  ULONG sar = SAR_OK;  // the first failure that ended the reading
  std::vector<Object> objects;
};
ReadResult ReadApplicationObjects(const skfclient::SkfLibrary &lib, HAPPLICATION app, const std::string &application,
                                  ContainerSource &containers, bool logged_in, const Sm2Codes &codes);

}  // namespace vexaskf::pkcs11
