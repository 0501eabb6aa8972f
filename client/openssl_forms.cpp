/*
 * Converts keys, signatures and ciphertexts between SKF's fixed-layout blobs and OpenSSL's forms,
 * and computes the digest that SM2 signs. Blob fields are wider than the SM2 values in them, so
 * reads and writes of keys and signatures go through Sm2Part to stay right-aligned. Raw and DER
 * ciphertexts both end in Sm2CipherBlob, which alone writes the blob layout. Sm2Digest builds on
 * Sm2Z, which draws on two process-wide caches, the fetched digests and the curve bytes, each
 * filled on first use and only read afterwards. Where ERR_clear_error is called, it empties the
 * thread's whole error queue, including entries the caller left there.
 */
#include "openssl_forms.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>

#include "common/bytes.h"
#include "common/openssl_ptr.h"

namespace skfclient {

// A const at namespace scope would be local to this source; the extern declaration in the header
// is what lets other sources link to it.
const char kDefaultSm2Id[] = "1234567812345678";

namespace {

using skf::BioPtr;
using skf::BnPtr;
using skf::EcGroupPtr;
using skf::MdCtxPtr;
using skf::OpenSslPtr;
using skf::ParamBldPtr;
using skf::ParamsPtr;
using skf::PkeyCtxPtr;
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, decltype([](ASN1_SEQUENCE_ANY *s) {
                                      // Frees the elements together with the stack; freeing the
                                      // stack alone would leak each ASN1_TYPE.
                                      sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
                                    })>;

constexpr size_t kC1Len = 1 + 2 * kSm2Len;  // 0x04 || x || y
constexpr size_t kC3Len = 32;               // the SM3 hash

// A public key of the given type from OpenSSL parameters; null when they
// do not make one.
PkeyPtr PublicKeyFrom(const char *key_type, OSSL_PARAM_BLD *builder) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, key_type, nullptr));
  // Stays null until EVP_PKEY_fromdata succeeds; the PkeyPtr returned below then owns the key.
  EVP_PKEY *raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(raw);
}

// An INTEGER of the sequence as 32 big-endian bytes, if it is one that fits.
bool CoordinateAt(ASN1_SEQUENCE_ANY *seq, int i, uint8_t out[kSm2Len]) {
  const ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
  if (t == nullptr || t->type != V_ASN1_INTEGER) return false;
  BnPtr v(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
  // ASN1_TYPE reports V_ASN1_INTEGER for negative values too, and BN_bn2binpad ignores the sign,
  // so the sign is checked apart. Padding restores the leading zeros that DER drops; a value over
  // 32 bytes makes BN_bn2binpad return -1 and is refused.
  return v && !BN_is_negative(v.get()) && BN_bn2binpad(v.get(), out, kSm2Len) == static_cast<int>(kSm2Len);
}

// The string returned still belongs to seq and is valid only as long as the sequence is.
const ASN1_OCTET_STRING *OctetsAt(ASN1_SEQUENCE_ANY *seq, int i) {
  const ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
  return t != nullptr && t->type == V_ASN1_OCTET_STRING ? t->value.octet_string : nullptr;
}

// Brings spellings to the form the tables use: "sha-256" and "SHA_256" both become "SHA256". The
// whole result is compared, so "SHA512-256" becomes "SHA512256" and is not taken for SHA512.
std::string CanonicalDigestName(const std::string &name) {
  std::string out;
  for (char c : name) {
    if (c != '-' && c != '_') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool Sm3Update(EVP_MD_CTX *md, const void *data, size_t len) { return EVP_DigestUpdate(md, data, len) == 1; }


}  // namespace

PkeyPtr Sm2PublicKeyOf(const ECCPUBLICKEYBLOB &blob) {
  if (blob.BitLen != 8 * kSm2Len) return nullptr;
  // The builder keeps a pointer to these bytes, not a copy, until PublicKeyFrom turns it into
  // parameters, so point must live until then.
  Bytes point = Sm2Point(blob);
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  return PublicKeyFrom("SM2", builder.get());
}

PkeyPtr RsaPublicKeyOf(const RSAPUBLICKEYBLOB &blob) {
  size_t n_len = blob.BitLen / 8;
  // The modulus must be whole bytes that fit the field. This check also keeps the offset below
  // from running off the front of Modulus.
  if (blob.BitLen % 8 != 0 || n_len == 0 || n_len > sizeof blob.Modulus) return nullptr;
  // The modulus is right-aligned: a 1024-bit key has n_len 128 and is read from the last 128
  // bytes. Like point above, n and e must outlive the builder's conversion to parameters.
  BnPtr n(BN_bin2bn(blob.Modulus + sizeof blob.Modulus - n_len, static_cast<int>(n_len), nullptr));
  BnPtr e(BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr));
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  return PublicKeyFrom("RSA", builder.get());
}

// OpenSSL may hold such a key under type "SM2" or as a plain "EC" key whose group is SM2, so both
// are tested.
bool OnSm2Curve(EVP_PKEY *key) {
  if (key == nullptr) return false;
  if (EVP_PKEY_is_a(key, "SM2")) return true;
  char group[64] = {};
  size_t len = 0;
  bool sm2 = EVP_PKEY_is_a(key, "EC") &&
             EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
             std::string(group, len) == "SM2";
  // Asking a key for a group it does not have can leave errors queued, though "no" is a normal
  // answer here.
  ERR_clear_error();
  return sm2;
}

bool EccBlobOf(EVP_PKEY *key, ECCPUBLICKEYBLOB *out) {
  if (!OnSm2Curve(key)) return false;
  uint8_t point[kC1Len];
  size_t point_len = 0;
  // The buffer has exactly the 65 bytes of an uncompressed point. A compressed one, 33 bytes
  // starting with 0x02 or 0x03, is refused rather than expanded.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1 ||
      point_len != sizeof point || point[0] != 0x04) {
    ERR_clear_error();
    return false;
  }
  *out = ECCPUBLICKEYBLOB{};
  // The blob was zeroed just before, so the unused upper half of each 64-byte coordinate field
  // stays zero. A refused key returns earlier and leaves *out untouched.
  out->BitLen = 8 * kSm2Len;
  std::memcpy(Sm2Part(out->XCoordinate), point + 1, kSm2Len);
  std::memcpy(Sm2Part(out->YCoordinate), point + 1 + kSm2Len, kSm2Len);
  return true;
}

bool RsaBlobOf(EVP_PKEY *key, RSAPUBLICKEYBLOB *out) {
  BIGNUM *raw_n = nullptr, *raw_e = nullptr;
  bool rsa = key != nullptr && EVP_PKEY_is_a(key, "RSA") &&
             EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw_n) == 1 &&
             EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw_e) == 1;
  // Both numbers get an owner before any return, so n is freed even when reading e failed.
  BnPtr n(raw_n), e(raw_e);
  ERR_clear_error();
  const int bytes = rsa ? BN_num_bytes(n.get()) : 0;
  if (!rsa || bytes > MAX_RSA_MODULUS_LEN || BN_num_bytes(e.get()) > MAX_RSA_EXPONENT_LEN) return false;
  *out = RSAPUBLICKEYBLOB{};
  out->AlgID = SGD_RSA;
  // Counts whole bytes, so a 2047-bit modulus is recorded as 2048 bits. RsaPublicKeyOf refuses a
  // BitLen that is not a multiple of 8.
  out->BitLen = static_cast<ULONG>(8 * bytes);
  // Right-aligns the modulus, as RsaPublicKeyOf expects it. The exponent is padded in front to
  // fill its whole field, which is read back in full.
  BN_bn2binpad(n.get(), out->Modulus + MAX_RSA_MODULUS_LEN - bytes, bytes);
  BN_bn2binpad(e.get(), out->PublicExponent, MAX_RSA_EXPONENT_LEN);
  return true;
}

std::string PublicKeyPem(EVP_PKEY *key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (key == nullptr || !bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to bio, so it is copied into the string before bio is freed on return.
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

Bytes PublicKeyDer(EVP_PKEY *key) {
  int len = key != nullptr ? i2d_PUBKEY(key, nullptr) : -1;
  if (len <= 0) return {};
  Bytes der(static_cast<size_t>(len));
  // i2d_PUBKEY moves the pointer it is given past what it wrote, so it gets a copy and der keeps
  // its start. The first call, with null, only measured the length.
  unsigned char *p = der.data();
  if (i2d_PUBKEY(key, &p) != len) return {};
  return der;
}

Bytes Sm2Point(const ECCPUBLICKEYBLOB &blob) {
  Bytes point(kC1Len);  // sized once: growing it made GCC 12 warn of bounds it cannot see
  point[0] = 0x04;
  std::memcpy(point.data() + 1, Sm2Part(blob.XCoordinate), kSm2Len);
  std::memcpy(point.data() + 1 + kSm2Len, Sm2Part(blob.YCoordinate), kSm2Len);
  return point;
}

// Keeps the leading zeros of r and s, so the result is 64 bytes whatever their values.
Bytes Sm2SignatureRaw(const ECCSIGNATUREBLOB &sig) {
  Bytes raw(2 * kSm2Len);
  std::memcpy(raw.data(), Sm2Part(sig.r), kSm2Len);
  std::memcpy(raw.data() + kSm2Len, Sm2Part(sig.s), kSm2Len);
  return raw;
}

Bytes Sm2SignatureDer(const ECCSIGNATUREBLOB &sig) {
  OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> value(ECDSA_SIG_new());
  BIGNUM *r = BN_bin2bn(Sm2Part(sig.r), kSm2Len, nullptr);
  BIGNUM *s = BN_bin2bn(Sm2Part(sig.s), kSm2Len, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this failure path they are still
  // ours and must be freed; BN_free accepts null. After success, value frees them.
  if (!value || !r || !s || ECDSA_SIG_set0(value.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // The length depends on the values: DER drops leading zeros and adds a zero byte when the top
  // bit is set. Two 33-byte integers give the longest form, 2 + 2 * (2 + 33) = 72 bytes.
  int len = i2d_ECDSA_SIG(value.get(), nullptr);
  if (len <= 0) return {};
  Bytes der(static_cast<size_t>(len));
  unsigned char *p = der.data();
  if (i2d_ECDSA_SIG(value.get(), &p) != len) return {};
  return der;
}

bool Sm2SignatureBlobOf(const Bytes &sig, ECCSIGNATUREBLOB *out) {
  *out = ECCSIGNATUREBLOB{};
  // Length alone decides the form: exactly 64 bytes are taken as r || s, any other length as DER.
  if (sig.size() == 2 * kSm2Len) {
    std::memcpy(Sm2Part(out->r), sig.data(), kSm2Len);
    std::memcpy(Sm2Part(out->s), sig.data() + kSm2Len, kSm2Len);
    return true;
  }
  const unsigned char *p = sig.data();
  OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> value(
      sig.size() <= LONG_MAX ? d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())) : nullptr);
  ERR_clear_error();
  // The decoder leaves p after the last byte it used, so this refuses a signature with bytes
  // trailing it.
  if (!value || p != sig.data() + sig.size()) return false;
  const BIGNUM *r = ECDSA_SIG_get0_r(value.get()), *s = ECDSA_SIG_get0_s(value.get());
  // An r or s over 32 bytes does not fit and gives false. By then *out may be partly filled, so
  // use it only after true.
  return BN_bn2binpad(r, Sm2Part(out->r), kSm2Len) == static_cast<int>(kSm2Len) &&
         BN_bn2binpad(s, Sm2Part(out->s), kSm2Len) == static_cast<int>(kSm2Len);
}

Bytes Sm2CipherBlob(const uint8_t *x, const uint8_t *y, const uint8_t *c3, const uint8_t *c2, size_t c2_len) {
  // Keeps the lengths of C1, C2 and C3 together within 32 bits, so c2_len also fits the blob's
  // length field.
  if (c2_len == 0 || c2_len > 0xFFFFFFFFu - kC1Len - kC3Len) return {};
  // Sized by the offset of Cipher, not by sizeof, which would count the array declared in the
  // struct as well. With 5 bytes of C2 the blob has 164 + 5 = 169 bytes.
  Bytes blob(offsetof(ECCCIPHERBLOB, Cipher) + c2_len);
  const ULONG cipher_len = static_cast<ULONG>(c2_len);
  skf::ByteWriter w(blob.data(), blob.size());
  // The writes follow the struct's order: x ends at byte 64, y at 128, C3 at 160, then the length
  // and C2. The zeros right-align the coordinates in their 64-byte fields.
  w.Zeros(64 - kSm2Len);
  w.Bytes(x, kSm2Len);
  w.Zeros(64 - kSm2Len);
  w.Bytes(y, kSm2Len);
  w.Bytes(c3, kC3Len);
  w.Bytes(&cipher_len, sizeof cipher_len);
  w.Bytes(c2, c2_len);
  // An exact fill is required, so a struct layout that differs from these writes gives an empty
  // result instead of a misplaced field.
  if (!w.ok() || w.written() != blob.size()) return {};
  return blob;
}

Bytes Sm2CipherBlobOfRaw(const Bytes &in, bool c3_first) {
  skf::ByteReader r(in.data(), in.size());
  uint8_t form = 0;
  const uint8_t *x, *y, *c2, *c3;
  // Requiring more than 65 + 32 = 97 bytes leaves at least one for C2 and keeps the subtraction
  // below from wrapping. Of 102 bytes, 37 remain after C1, so c2_len is 5.
  if (in.size() <= kC1Len + kC3Len || !r.U8(&form) || form != 0x04 || !r.Bytes(kSm2Len, &x) ||
      !r.Bytes(kSm2Len, &y)) {
    return {};
  }
  const size_t c2_len = r.remaining() - kC3Len;
  bool ok = c3_first ? r.Bytes(kC3Len, &c3) && r.Bytes(c2_len, &c2) : r.Bytes(c2_len, &c2) && r.Bytes(kC3Len, &c3);
  if (!ok) return {};
  return Sm2CipherBlob(x, y, c3, c2, c2_len);
}

Bytes Sm2CipherBlobOfDer(const Bytes &in) {
  const unsigned char *p = in.data();
  SequencePtr seq(in.size() <= LONG_MAX ? d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(in.size())) : nullptr);
  ERR_clear_error();
  uint8_t x[kSm2Len], y[kSm2Len];
  // The sequence must have exactly four elements, with C3 before C2. A null c3 leaves c2 null as
  // well, so the one test of c2 below covers both.
  const ASN1_OCTET_STRING *c3 = seq && sk_ASN1_TYPE_num(seq.get()) == 4 ? OctetsAt(seq.get(), 2) : nullptr;
  const ASN1_OCTET_STRING *c2 = c3 ? OctetsAt(seq.get(), 3) : nullptr;
  // Besides the types, this refuses bytes after the sequence, coordinates that do not fit, and a
  // C3 that is not 32 bytes long.
  if (!c2 || p != in.data() + in.size() || !CoordinateAt(seq.get(), 0, x) || !CoordinateAt(seq.get(), 1, y) ||
      ASN1_STRING_length(c3) != static_cast<int>(kC3Len)) {
    return {};
  }
  return Sm2CipherBlob(x, y, ASN1_STRING_get0_data(c3), ASN1_STRING_get0_data(c2),
                       static_cast<size_t>(ASN1_STRING_length(c2)));
}

Bytes Sm2CipherDerOfBlob(const uint8_t *blob, size_t blob_len) {
  skf::ByteReader r(blob, blob_len);
  const uint8_t *x, *y, *c3, *c2;
  uint32_t c2_len = 0;
  // The length inside the blob is not taken on trust: it must fit the int that OpenSSL's string
  // calls take, and r.Bytes must find that many bytes before blob_len ends.
  if (!r.Skip(64 - kSm2Len) || !r.Bytes(kSm2Len, &x) || !r.Skip(64 - kSm2Len) || !r.Bytes(kSm2Len, &y) ||
      !r.Bytes(kC3Len, &c3) || !r.U32Le(&c2_len) || c2_len > INT_MAX || !r.Bytes(c2_len, &c2)) {
    return {};
  }
  SequencePtr seq(sk_ASN1_TYPE_new_null());
  // ASN1_TYPE_set gives value to the new element, and a successful push gives the element to seq,
  // so releasing seq frees them all.
  auto push = [&](int type, void *value) {
    ASN1_TYPE *t = value ? ASN1_TYPE_new() : nullptr;
    if (!t) return false;
    ASN1_TYPE_set(t, type, value);
    return sk_ASN1_TYPE_push(seq.get(), t) > 0;
  };
  bool ok = seq != nullptr;
  for (const uint8_t *coordinate : {x, y}) {
    BnPtr v(BN_bin2bn(coordinate, kSm2Len, nullptr));
    // Once ok is false it stays false, and the && skips the remaining pushes. The INTEGER is
    // written in its shortest form, without the leading zeros of the 32-byte field.
    ok = ok && v && push(V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v.get(), nullptr));
  }
  for (const auto &[bytes, len] : {std::pair<const uint8_t *, uint32_t>{c3, kC3Len}, {c2, c2_len}}) {
    ASN1_OCTET_STRING *o = ASN1_OCTET_STRING_new();
    ok = ok && o && ASN1_OCTET_STRING_set(o, bytes, static_cast<int>(len)) == 1 && push(V_ASN1_OCTET_STRING, o);
  }
  unsigned char *der = nullptr;
  // With der null, i2d allocates the output itself, so it must be released with OPENSSL_free once
  // it is copied.
  int der_len = ok ? i2d_ASN1_SEQUENCE_ANY(seq.get(), &der) : -1;
  if (der_len <= 0) return {};
  Bytes out(der, der + der_len);
  OPENSSL_free(der);
  return out;
}

// The pointer returned leads into a static table and stays valid until the process exits; callers
// must not free it.
const Bytes *DigestInfoPrefix(const std::string &digest_name) {
  struct Entry {
    const char *name;
    Bytes prefix;
  };
  static const Entry kPrefixes[] = {
      {"SHA1", {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {"SHA256", {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05,
                  0x00, 0x04, 0x20}},
      {"SHA384", {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05,
                  0x00, 0x04, 0x30}},
      {"SHA512", {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05,
                  0x00, 0x04, 0x40}},
  };
  const std::string name = CanonicalDigestName(digest_name);
  for (const Entry &entry : kPrefixes) {
    if (name == entry.name) return &entry.prefix;
  }
  return nullptr;
}

Bytes DigestInfoOf(const std::string &digest_name, const uint8_t *digest, size_t digest_len) {
  const Bytes *prefix = DigestInfoPrefix(digest_name);
  // The last byte of a prefix doubles as the digest length expected here, so a new table entry
  // must end with that length.
  if (prefix == nullptr || digest_len != prefix->back()) return {};
  Bytes info = *prefix;
  info.insert(info.end(), digest, digest + digest_len);
  return info;
}

// The table owns the digests; callers borrow the pointer and must not free it. A digest OpenSSL
// could not fetch is kept as a null entry, so it reads the same as an unknown name.
const EVP_MD *FetchedDigest(const std::string &name) {
  struct Entry {
    const char *name;
    OpenSslPtr<EVP_MD, EVP_MD_free> md;  // freed at exit, before OpenSSL's own clean-up
  };
  // Fetched once per process: a fetch per message costs a look-up in
  // OpenSSL's method store each time.
  static const std::vector<Entry> kFetched = [] {
    std::vector<Entry> fetched;
    for (const char *n : {"SM3", "SHA1", "SHA256", "SHA384", "SHA512"})
      fetched.push_back({n, OpenSslPtr<EVP_MD, EVP_MD_free>(EVP_MD_fetch(nullptr, n, nullptr))});
    ERR_clear_error();
    return fetched;
  }();
  const std::string wanted = CanonicalDigestName(name);
  for (const Entry &entry : kFetched) {
    if (wanted == entry.name) return entry.md.get();
  }
  return nullptr;
}

namespace {

// a || b || xG || yG of the SM2 curve, the part of Z that every key shares,
// read from OpenSSL once; empty when OpenSSL has no SM2 curve.
const Bytes &Sm2CurveBytes() {
  // A static is initialised once even when threads race for it. A failure is cached too: if the
  // curve cannot be read the first time, the result stays empty for the rest of the process.
  static const Bytes kCurve = [] {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnPtr a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    Bytes bytes(4 * kSm2Len);
    bool ok = group && a && b && gx && gy &&
              EC_GROUP_get_curve(group.get(), nullptr, a.get(), b.get(), nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                              nullptr) == 1;
    // The order is that of the hash input, with each part padded to 32 bytes at offsets 0, 32, 64
    // and 96. When ok is false the loop does not run, so a null part is not touched.
    const BIGNUM *parts[] = {a.get(), b.get(), gx.get(), gy.get()};
    for (size_t i = 0; ok && i < 4; ++i)
      ok = BN_bn2binpad(parts[i], bytes.data() + i * kSm2Len, kSm2Len) == static_cast<int>(kSm2Len);
    ERR_clear_error();
    return ok ? bytes : Bytes();
  }();
  return kCurve;
}

}  // namespace

bool Sm2Z(const ECCPUBLICKEYBLOB &pub, const std::string &id, uint8_t z[32]) {
  if (pub.BitLen != 8 * kSm2Len || id.size() > 8191) return false;
  const Bytes &curve = Sm2CurveBytes();
  const EVP_MD *sm3 = FetchedDigest("SM3");
  MdCtxPtr md(EVP_MD_CTX_new());
  if (curve.empty() || sm3 == nullptr || !md) return false;
  // The ID length is hashed in bits, in a 16-bit field: 8191 bytes give 65528, which fits, while
  // 8192 would wrap to 0. Hence the limit above.
  const uint16_t entl = static_cast<uint16_t>(id.size() * 8);
  // High byte first, as the hash input needs: the 16-character default ID has 128 bits, written as
  // 00 80.
  const uint8_t entl_bytes[2] = {static_cast<uint8_t>(entl >> 8), static_cast<uint8_t>(entl)};
  unsigned int len = 0;
  // Both signer and verifier must hash in this order: ID length, ID, curve bytes, x, y. Any change
  // gives another Z, and signatures no longer verify.
  bool ok = EVP_DigestInit_ex(md.get(), sm3, nullptr) == 1 && Sm3Update(md.get(), entl_bytes, 2) &&
            Sm3Update(md.get(), id.data(), id.size()) && Sm3Update(md.get(), curve.data(), curve.size()) &&
            Sm3Update(md.get(), Sm2Part(pub.XCoordinate), kSm2Len) &&
            Sm3Update(md.get(), Sm2Part(pub.YCoordinate), kSm2Len) && EVP_DigestFinal_ex(md.get(), z, &len) == 1 &&
            len == 32;
  ERR_clear_error();
  return ok;
}

bool Sm2Digest(const ECCPUBLICKEYBLOB &pub, const std::string &id, const uint8_t *message, size_t len,
               uint8_t e[32]) {
  uint8_t z[32];
  if (!Sm2Z(pub, id, z)) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  unsigned int out_len = 0;
  // FetchedDigest cannot return null here, because Sm2Z has just succeeded with the same cached
  // SM3.
  bool ok = md && EVP_DigestInit_ex(md.get(), FetchedDigest("SM3"), nullptr) == 1 && Sm3Update(md.get(), z, sizeof z) &&
            Sm3Update(md.get(), message, len) && EVP_DigestFinal_ex(md.get(), e, &out_len) == 1 && out_len == 32;
  ERR_clear_error();
  return ok;
}

}  // namespace skfclient
