/*
 * Turns what an SKF token holds into PKCS#11 objects, each a map from attribute type to raw bytes,
 * and answers templates from those maps. ReadApplicationObjects walks the containers and files of
 * an application; a key slot becomes up to three objects (private key, public key, certificate)
 * and a file becomes one. The objects of a slot share a CKA_ID hashed from the public key, which
 * lets callers pair a certificate with its key. Matching and reading then work on the stored bytes
 * alone, with sensitive attributes refused by type.
 */
#include "objects.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "client/openssl_forms.h"

namespace vexaskf::pkcs11 {

using skfclient::FetchSized;
using skfclient::SkfLibrary;

// Published as CKA_EC_PARAMS of SM2 keys and compared byte for byte with the parameters in a
// key-generation template.
const Bytes kSm2EcParams = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};  // 1.2.156.10197.1.301

namespace {

struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Keeps the machine's own size and byte order, because templates hold a CK_ULONG in memory form
// and Matches compares raw bytes.
Bytes UlongBytes(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
Bytes BoolBytes(bool v) { return Bytes{static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)}; }
Bytes TextBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

template <typename Blob>
bool BlobOf(const Bytes &bytes, Blob *out) {
  // A longer input is accepted and its tail ignored. Copying instead of casting the pointer avoids
  // any demand on the alignment of the bytes.
  if (bytes.size() < sizeof(Blob)) return false;
  std::memcpy(out, bytes.data(), sizeof(Blob));
  return true;
}

// The modulus and exponent of an RSA blob, without leading zero bytes.
bool RsaParts(const Bytes &blob_bytes, Bytes *modulus, Bytes *exponent) {
  RSAPUBLICKEYBLOB blob;
  // These bounds keep the pointer arithmetic below inside the Modulus field; a bit length that is
  // not a whole number of bytes is refused.
  if (!BlobOf(blob_bytes, &blob) || blob.BitLen == 0 || blob.BitLen > 8 * MAX_RSA_MODULUS_LEN || blob.BitLen % 8)
    return false;
  size_t k = blob.BitLen / 8;
  // The modulus is right-aligned in its fixed field, so the last k bytes are taken: for BitLen
  // 1024, the last 128.
  modulus->assign(blob.Modulus + MAX_RSA_MODULUS_LEN - k, blob.Modulus + MAX_RSA_MODULUS_LEN);
  const BYTE *e = blob.PublicExponent, *e_end = blob.PublicExponent + MAX_RSA_EXPONENT_LEN;
  while (e < e_end && *e == 0) ++e;
  // An exponent field of zeros leaves this empty, which the return below reports as failure.
  exponent->assign(e, e_end);
  return !modulus->empty() && !exponent->empty();
}

// Gives an empty result for a blob that is too short, which KeyIdOfBlob turns into an empty id.
Bytes Sm2PointOfBlob(const Bytes &blob_bytes) {
  ECCPUBLICKEYBLOB blob;
  if (!BlobOf(blob_bytes, &blob)) return {};
  return skfclient::Sm2Point(blob);
}

skfclient::PkeyPtr PkeyOfBlob(KeyAlg alg, const Bytes &blob_bytes) {
  if (alg == KeyAlg::kRsa) {
    RSAPUBLICKEYBLOB blob;
    return BlobOf(blob_bytes, &blob) ? skfclient::RsaPublicKeyOf(blob) : nullptr;
  }
  ECCPUBLICKEYBLOB blob;
  return BlobOf(blob_bytes, &blob) ? skfclient::Sm2PublicKeyOf(blob) : nullptr;
}

// A DER OCTET STRING around bytes (CKA_EC_POINT).
Bytes OctetString(const Bytes &content) {
  Bytes out{0x04};
  size_t n = content.size();
  // DER writes a length below 128 in one byte: 65 bytes of content start with 04 41. From 128 on a
  // prefix 81 comes first, and its single length byte requires content of at most 255 bytes.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

template <typename T, typename F>
Bytes Der(const T *value, F &&encode) {
  if (value == nullptr) return {};
  // The first pass with a null output only asks for the length; the second writes. OpenSSL moves
  // the pointer it is given, so a copy of out.data() is passed.
  int len = encode(value, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  unsigned char *p = out.data();
  encode(value, &p);
  return out;
}

struct CertificateFields {
  Bytes subject, issuer, serial;
};
// Fills the fields with the DER of the names and the serial, tag and length included. The parsed
// certificate is handed over only if the caller asks for it.
bool ParseCertificate(const Bytes &der, CertificateFields *out, X509Ptr *cert_out = nullptr) {
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so bytes after the certificate make it invalid.
  if (!cert || p != der.data() + der.size()) return false;
  out->subject = Der(X509_get_subject_name(cert.get()), i2d_X509_NAME);
  out->issuer = Der(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
  out->serial = Der(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
  if (cert_out) *cert_out = std::move(cert);
  return true;
}

// Reads is_private from the object, so that must be set before the call.
void SetCommon(Object *o, CK_OBJECT_CLASS cls, const std::string &label) {
  o->attributes[CKA_CLASS] = UlongBytes(cls);
  o->attributes[CKA_TOKEN] = BoolBytes(true);
  o->attributes[CKA_PRIVATE] = BoolBytes(o->is_private);
  o->attributes[CKA_MODIFIABLE] = BoolBytes(false);
  o->attributes[CKA_COPYABLE] = BoolBytes(false);
  o->attributes[CKA_DESTROYABLE] = BoolBytes(true);
  o->attributes[CKA_LABEL] = TextBytes(label);
}

// The attributes a private and a public key share.
void SetKeyCommon(Object *o, const Bytes &id, const Bytes &subject, const Sm2Codes &codes, const Bytes &spki) {
  o->attributes[CKA_ID] = id;
  // RSA has a fixed key type; the one for SM2 comes from the codes handed in. The object's alg
  // must be set by now.
  o->attributes[CKA_KEY_TYPE] = UlongBytes(o->alg == KeyAlg::kRsa ? CKK_RSA : codes.key_type);
  o->attributes[CKA_DERIVE] = BoolBytes(false);
  o->attributes[CKA_LOCAL] = BoolBytes(false);
  o->attributes[CKA_SUBJECT] = subject;
  o->attributes[CKA_START_DATE] = {};
  o->attributes[CKA_END_DATE] = {};
  // Left out when the key could not be encoded, so a query reports the attribute as missing
  // instead of empty.
  if (!spki.empty()) o->attributes[CKA_PUBLIC_KEY_INFO] = spki;
}

// The attributes that carry the public key itself.
void SetKeyValue(Object *o, bool with_point) {
  if (o->alg == KeyAlg::kRsa) {
    Bytes modulus, exponent;
    RsaParts(o->public_blob, &modulus, &exponent);
    // The bit count comes from the extracted bytes: 256 bytes give 2048.
    o->attributes[CKA_MODULUS_BITS] = UlongBytes(modulus.size() * 8);
    o->attributes[CKA_MODULUS] = std::move(modulus);
    o->attributes[CKA_PUBLIC_EXPONENT] = std::move(exponent);
  } else {
    o->attributes[CKA_EC_PARAMS] = kSm2EcParams;
    // The point belongs to the public key object; the private one is built without it.
    if (with_point) o->attributes[CKA_EC_POINT] = OctetString(Sm2PointOfBlob(o->public_blob));
  }
}

// Private-key attributes that are never revealed.
bool IsSensitive(const Object &o, CK_ATTRIBUTE_TYPE type) {
  // Goes by type alone, whether or not the object holds such an attribute. Private key objects
  // never get these values, so this decides which error is given.
  if (o.kind != ObjectKind::kPrivateKey) return false;
  if (o.alg == KeyAlg::kSm2) return type == CKA_VALUE;
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Compares the place on the token and not the attributes, so an object can be recognised after its
// attributes have changed.
bool Object::SameOrigin(const Object &other) const {
  return kind == other.kind && container == other.container && sign_pair == other.sign_pair && file == other.file;
}

// The pointer leads into the object's own map and is good only while the object lives and the
// entry stays.
const Bytes *Object::Find(CK_ATTRIBUTE_TYPE type) const {
  auto it = attributes.find(type);
  return it == attributes.end() ? nullptr : &it->second;
}

bool Object::Flag(CK_ATTRIBUTE_TYPE type) const {
  const Bytes *v = Find(type);
  // A missing value or one of the wrong length counts as false.
  return v != nullptr && v->size() == 1 && (*v)[0] == CK_TRUE;
}

size_t Object::SignatureLen() const {
  // An SM2 signature is two numbers, r and s, of equal fixed length; an RSA signature is as long
  // as the modulus.
  if (alg == KeyAlg::kSm2) return 2 * skfclient::kSm2Len;
  const Bytes *modulus = Find(CKA_MODULUS);
  return modulus ? modulus->size() : 0;
}

// SHA-1 over the RSA modulus or the SM2 point. It depends on the key alone, so a key on the token
// and a certificate for it get the same id. An unusable blob gives an empty one.
Bytes KeyIdOfBlob(KeyAlg alg, const Bytes &blob) {
  Bytes material;
  if (alg == KeyAlg::kRsa) {
    Bytes exponent;
    if (!RsaParts(blob, &material, &exponent)) return {};
  } else {
    material = Sm2PointOfBlob(blob);
  }
  if (material.empty()) return {};
  Bytes id(SHA_DIGEST_LENGTH);
  SHA1(material.data(), material.size(), id.data());
  return id;
}

// Rebuilds the token's blob form from the certificate's key, so both sources go through the same
// code. A key that is neither RSA nor on the SM2 curve is refused.
bool PublicBlobOfCertificate(const Bytes &der, KeyAlg *alg, Bytes *blob) {
  CertificateFields fields;
  X509Ptr cert;
  if (!ParseCertificate(der, &fields, &cert)) return false;
  EVP_PKEY *key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return false;
  RSAPUBLICKEYBLOB rsa;
  ECCPUBLICKEYBLOB ecc;
  if (EVP_PKEY_is_a(key, "RSA") && skfclient::RsaBlobOf(key, &rsa)) {
    *alg = KeyAlg::kRsa;
    blob->assign(reinterpret_cast<const uint8_t *>(&rsa), reinterpret_cast<const uint8_t *>(&rsa) + sizeof rsa);
    return true;
  }
  if (skfclient::OnSm2Curve(key) && skfclient::EccBlobOf(key, &ecc)) {
    *alg = KeyAlg::kSm2;
    blob->assign(reinterpret_cast<const uint8_t *>(&ecc), reinterpret_cast<const uint8_t *>(&ecc) + sizeof ecc);
    return true;
  }
  return false;
}

// Builds the objects of one slot. A key on the token gives a private and a public object, a
// readable certificate one more; an empty slot gives none.
std::vector<Object> ObjectsOfPair(const PairContents &pair, const Sm2Codes &codes) {
  std::vector<Object> out;
  CertificateFields cert;
  bool has_cert = !pair.certificate.empty() && ParseCertificate(pair.certificate, &cert);
  KeyAlg alg = pair.alg;
  Bytes blob = pair.public_blob;
  // With a certificate but no key, the certificate's own key supplies the blob and alg, so it
  // still gets the CKA_ID its key would have.
  if (blob.empty() && has_cert && !PublicBlobOfCertificate(pair.certificate, &alg, &blob)) blob.clear();
  Bytes id = KeyIdOfBlob(alg, blob);
  auto base = [&](ObjectKind kind) {
    Object o;
    o.kind = kind;
    o.container = pair.container;
    o.sign_pair = pair.sign_pair;
    o.alg = alg;
    o.public_blob = blob;
    return o;
  };
  // Tests the blob read from the token and not the local copy, which may come from the
  // certificate: a certificate alone must not make key objects appear.
  if (!pair.public_blob.empty() && !id.empty()) {
    skfclient::PkeyPtr pkey = PkeyOfBlob(alg, blob);
    Bytes spki = pkey ? skfclient::PublicKeyDer(pkey.get()) : Bytes{};
    Object priv = base(ObjectKind::kPrivateKey);
    priv.is_private = true;
    SetCommon(&priv, CKO_PRIVATE_KEY, pair.container);
    // The subject is empty when the slot has no certificate.
    SetKeyCommon(&priv, id, cert.subject, codes, spki);
    SetKeyValue(&priv, false);
    priv.attributes[CKA_SENSITIVE] = BoolBytes(true);
    priv.attributes[CKA_ALWAYS_SENSITIVE] = BoolBytes(true);
    priv.attributes[CKA_EXTRACTABLE] = BoolBytes(false);
    priv.attributes[CKA_NEVER_EXTRACTABLE] = BoolBytes(true);
    // The slot alone decides the use of the key: the signing pair signs and verifies, the other
    // decrypts and unwraps.
    priv.attributes[CKA_SIGN] = BoolBytes(pair.sign_pair);
    priv.attributes[CKA_SIGN_RECOVER] = BoolBytes(false);
    priv.attributes[CKA_DECRYPT] = BoolBytes(!pair.sign_pair);
    priv.attributes[CKA_UNWRAP] = BoolBytes(!pair.sign_pair);
    priv.attributes[CKA_ALWAYS_AUTHENTICATE] = BoolBytes(false);
    priv.attributes[CKA_WRAP_WITH_TRUSTED] = BoolBytes(false);
    out.push_back(std::move(priv));

    Object pub = base(ObjectKind::kPublicKey);
    SetCommon(&pub, CKO_PUBLIC_KEY, pair.container);
    SetKeyCommon(&pub, id, cert.subject, codes, spki);
    SetKeyValue(&pub, true);
    pub.attributes[CKA_VERIFY] = BoolBytes(pair.sign_pair);
    pub.attributes[CKA_VERIFY_RECOVER] = BoolBytes(false);
    pub.attributes[CKA_ENCRYPT] = BoolBytes(!pair.sign_pair);
    pub.attributes[CKA_WRAP] = BoolBytes(!pair.sign_pair);
    pub.attributes[CKA_TRUSTED] = BoolBytes(false);
    out.push_back(std::move(pub));
  }
  if (has_cert) {
    Object c = base(ObjectKind::kCertificate);
    SetCommon(&c, CKO_CERTIFICATE, pair.container);
    c.attributes[CKA_CERTIFICATE_TYPE] = UlongBytes(CKC_X_509);
    c.attributes[CKA_CERTIFICATE_CATEGORY] = UlongBytes(0);
    c.attributes[CKA_TRUSTED] = BoolBytes(false);
    c.attributes[CKA_ID] = id;
    c.attributes[CKA_SUBJECT] = cert.subject;
    c.attributes[CKA_ISSUER] = cert.issuer;
    c.attributes[CKA_SERIAL_NUMBER] = cert.serial;
    c.attributes[CKA_VALUE] = pair.certificate;
    out.push_back(std::move(c));
  }
  return out;
}

// Presents a file as a data object, with its name as both identity and label. A file that not
// everyone may read becomes a private object.
Object ObjectOfFile(const FileContents &file, const std::string &application) {
  Object o;
  o.kind = ObjectKind::kData;
  o.file = file.name;
  o.is_private = !file.readable_by_anyone;
  SetCommon(&o, CKO_DATA, file.name);
  o.attributes[CKA_APPLICATION] = TextBytes(application);
  o.attributes[CKA_OBJECT_ID] = {};
  // An unread value is left out, so asking for it reports a missing attribute and not an empty
  // file.
  if (file.value) o.attributes[CKA_VALUE] = *file.value;
  return o;
}

// If a type occurs twice, the first entry counts.
const CK_ATTRIBUTE *Template::Find(CK_ATTRIBUTE_TYPE type) const {
  for (const CK_ATTRIBUTE &a : *this) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

// Keeps two cases apart: an absent attribute returns nothing and leaves bad alone, a malformed one
// returns nothing and sets it. bad is never cleared, so the caller starts it at false and may
// share it between reads.
std::optional<CK_ULONG> Template::Ulong(CK_ATTRIBUTE_TYPE type, bool *bad) const {
  const CK_ATTRIBUTE *a = Find(type);
  if (a == nullptr) return std::nullopt;
  if (a->pValue == nullptr || a->ulValueLen != sizeof(CK_ULONG)) {
    *bad = true;
    return std::nullopt;
  }
  CK_ULONG v;
  // Copied because the caller's pointer need not be aligned for a CK_ULONG.
  std::memcpy(&v, a->pValue, sizeof v);
  return v;
}

std::optional<bool> Template::Bool(CK_ATTRIBUTE_TYPE type, bool *bad) const {
  const CK_ATTRIBUTE *a = Find(type);
  if (a == nullptr) return std::nullopt;
  if (a->pValue == nullptr || a->ulValueLen != sizeof(CK_BBOOL)) {
    *bad = true;
    return std::nullopt;
  }
  // Any value other than CK_FALSE counts as true.
  return *static_cast<const CK_BBOOL *>(a->pValue) != CK_FALSE;
}

std::optional<Bytes> Template::Value(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE *a = Find(type);
  if (a == nullptr) return std::nullopt;
  // Present but empty gives empty bytes, distinct from the absent case above.
  if (a->pValue == nullptr || a->ulValueLen == 0) return Bytes{};
  const auto *p = static_cast<const uint8_t *>(a->pValue);
  return Bytes(p, p + a->ulValueLen);
}

std::optional<std::string> Template::Text(CK_ATTRIBUTE_TYPE type) const {
  std::optional<Bytes> v = Value(type);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

bool Matches(const Object &object, const Template &tmpl) {
  for (const CK_ATTRIBUTE &a : tmpl) {
    // A sensitive attribute in the template rules the object out, so a search cannot be used to
    // test guesses at its value.
    if (IsSensitive(object, a.type)) return false;
    const Bytes *v = object.Find(a.type);
    if (v == nullptr || v->size() != a.ulValueLen) return false;
    // Two empty values are equal without a look at the pointer, which may then be null.
    if (a.ulValueLen != 0 && (a.pValue == nullptr || std::memcmp(v->data(), a.pValue, a.ulValueLen) != 0)) return false;
  }
  return true;
}

CK_RV AnswerAttributes(const Object &object, CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  // The gravest trouble wins: a larger buffer would not help the other two.
  CK_RV rv = CKR_OK;
  // Ranks the errors: a template with one sensitive attribute and one short buffer returns
  // CKR_ATTRIBUTE_SENSITIVE, whatever their order.
  auto rank = [](CK_RV r) {
    return r == CKR_ATTRIBUTE_SENSITIVE ? 3 : r == CKR_ATTRIBUTE_TYPE_INVALID ? 2 : r ? 1 : 0;
  };
  auto note = [&](CK_RV trouble) {
    if (rank(trouble) > rank(rv)) rv = trouble;
  };
  // The loop goes on after an error, so each entry gets its own answer and the caller can use the
  // good ones even if the call as a whole fails.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE &a = tmpl[i];
    const Bytes *v = object.Find(a.type);
    if (IsSensitive(object, a.type)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      note(CKR_ATTRIBUTE_SENSITIVE);
    } else if (v == nullptr) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      note(CKR_ATTRIBUTE_TYPE_INVALID);
    } else if (a.pValue == nullptr) {
      // A null pointer asks for the length alone and is no error.
      a.ulValueLen = v->size();
    } else if (a.ulValueLen < v->size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      note(CKR_BUFFER_TOO_SMALL);
    } else {
      if (!v->empty()) std::memcpy(a.pValue, v->data(), v->size());
      a.ulValueLen = v->size();
    }
  }
  return rv;
}

namespace {

// Both export calls share the same slot flag and buffer arguments, so one helper fetches either
// the certificate or the public key.
skfclient::Result<Bytes> ReadPairPart(const SkfLibrary &lib, HCONTAINER c, bool sign, bool certificate) {
  return FetchSized([&](BYTE *out, ULONG *len) {
    return certificate ? SKF_CLIENT_CALL(lib, SKF_ExportCertificate, c, sign ? TRUE : FALSE, out, len)
                       : SKF_CLIENT_CALL(lib, SKF_ExportPublicKey, c, sign ? TRUE : FALSE, out, len);
  });
}

// A failure that ends the reading of the application (the token is gone).
bool Ends(ULONG sar) { return sar == SAR_DEVICE_REMOVED; }

}  // namespace

// Reads the whole application afresh. Removal of the device gives up everything read so far, and
// so does a failed container listing; other failures cost just the item concerned.
ReadResult ReadApplicationObjects(const SkfLibrary &lib, HAPPLICATION app, const std::string &application,
                                  ContainerSource &containers, bool logged_in, const Sm2Codes &codes) {
  ReadResult result;
  auto names = skfclient::ListContainers(lib, app);
  if (!names.ok()) {
    result.sar = names.sar;
    return result;
  }
  for (const std::string &name : names.value) {
    ULONG sar = SAR_OK;
    HCONTAINER c = containers.Container(name, &sar);
    if (c == nullptr) {
      if (Ends(sar)) return {sar, {}};
      continue;
    }
    ULONG type = 0;
    // A failure other than removal is let pass. type starts at 0, a value for which no public key
    // is accepted below.
    if (ULONG t = SKF_CLIENT_CALL(lib, SKF_GetContainerType, c, &type); Ends(t)) return {t, {}};
    // Each container has two slots, signing and encryption, and either may be empty.
    for (bool sign : {true, false}) {
      PairContents pair;
      pair.container = name;
      pair.sign_pair = sign;
      pair.alg = type == 2 ? KeyAlg::kSm2 : KeyAlg::kRsa;
      auto pub = ReadPairPart(lib, c, sign, false);
      if (Ends(pub.sar)) return {pub.sar, {}};
      size_t want = pair.alg == KeyAlg::kSm2 ? sizeof(ECCPUBLICKEYBLOB) : sizeof(RSAPUBLICKEYBLOB);
      // A blob shorter than its structure is treated as no key, so the fixed-size copies made from
      // it later have enough bytes.
      if (pub.ok() && type != 0 && pub.value.size() >= want) pair.public_blob = std::move(pub.value);
      auto cert = ReadPairPart(lib, c, sign, true);
      if (Ends(cert.sar)) return {cert.sar, {}};
      // Independent of the key: a certificate is kept even if no public key was accepted.
      if (cert.ok()) pair.certificate = std::move(cert.value);
      for (Object &o : ObjectsOfPair(pair, codes)) result.objects.push_back(std::move(o));
    }
  }
  auto files = skfclient::ListFiles(lib, app);
  if (Ends(files.sar)) return {files.sar, {}};
  for (const std::string &name : files.value) {
    FILEATTRIBUTE info{};
    ULONG sar = SKF_CLIENT_CALL(lib, SKF_GetFileInfo, app, const_cast<LPSTR>(name.c_str()), &info);
    if (Ends(sar)) return {sar, {}};
    if (sar != SAR_OK) continue;
    FileContents file;
    file.name = name;
    file.readable_by_anyone = info.ReadRights == SECURE_ANYONE_ACCOUNT;
    // Without a login a private file is not read, but it is still listed, without CKA_VALUE.
    if (file.readable_by_anyone || logged_in) {
      Bytes value(info.FileSize);
      ULONG len = info.FileSize;
      sar = SKF_CLIENT_CALL(lib, SKF_ReadFile, app, const_cast<LPSTR>(name.c_str()), 0, info.FileSize, value.data(),
                            &len);
      if (Ends(sar)) return {sar, {}};
      // Cuts the buffer to what was really read. A reported length above the buffer size is not
      // believed, since resizing would then pad the value with zeros.
      if (sar == SAR_OK && len <= value.size()) {
        value.resize(len);
        file.value = std::move(value);
      }
    }
    result.objects.push_back(ObjectOfFile(file, application));
  }
  return result;
}

}  // namespace vexaskf::pkcs11
