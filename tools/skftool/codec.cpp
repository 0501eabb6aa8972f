/*
 * Converts between the fixed-size key, signature and ciphertext blobs of the token interface and
 * the hex, PEM, DER and raw forms used with OpenSSL. SM2 numbers are 32 bytes at the right end of
 * 64-byte fields, and Sm2Part finds that place for the conversions that handle whole blobs.
 * Ciphertexts in DER or raw form meet in CipherBlob, which lays out the ECCCIPHERBLOB; EnvelopeFor
 * builds on that path to pack a key pair for import. Bad input mostly ends in a ToolError, but the
 * PEM writers for public keys return an empty string and OpenSslSm2Verifies returns false.
 */
#include "codec.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <utility>

#include "../../src/frame/bytes.h"
#include "sar.h"

namespace skftool {
namespace {

// The free function is a template argument, so the deleter has no state and the unique_ptr stays
// the size of a raw pointer. It fits free functions that take one pointer and return void.
template <typename T, void (*Free)(T *)>
struct OpenSslDeleter {
  void operator()(T *p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslDeleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSslDeleter<OSSL_PARAM, OSSL_PARAM_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;

// Gives 0 to 15 for a hex digit of either case and -1 for another character: 'F' becomes 'f', then
// 5 + 10 = 15. The cast to unsigned char is needed because std::tolower is undefined for negative
// values, which a plain char above 0x7F can have.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Copies the text out, since the pointer from BIO_get_mem_data belongs to the BIO and dies with
// it.
std::string BioText(BIO *bio) {
  char *data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// A public key of the given type from OpenSSL parameters; null when they
// do not make one.
PkeyPtr PublicKeyFrom(const char *key_type, OSSL_PARAM_BLD *builder) {
  // The builder holds its strings and big numbers by reference until this call gathers them, so
  // callers must keep the pushed values alive up to here.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, key_type, nullptr));
  EVP_PKEY *raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return PkeyPtr(raw);
}

// A public key as a PEM SubjectPublicKeyInfo; empty for no key.
std::string PublicKeyPem(const PkeyPtr &key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  return BioText(bio.get());
}

// In a 64-byte blob field this puts the value at offset 64 - 32 = 32.
constexpr size_t kSm2Len = 32;  // coordinates, private key, r and s on the 256-bit curve

// The last kSm2Len bytes of a right-aligned 64-byte blob field.
const uint8_t *Sm2Part(const BYTE (&field)[64]) { return field + sizeof field - kSm2Len; }
// Both overloads take the array by reference, so that sizeof gives 64; with a plain pointer
// parameter it would give the size of a pointer and the offset would be wrong. This one is for
// filling a blob, the const one for reading it.
uint8_t *Sm2Part(BYTE (&field)[64]) { return field + sizeof field - kSm2Len; }

// The SM2 public key of a blob; null for a blob that holds none.
PkeyPtr Sm2PublicKey(const ECCPUBLICKEYBLOB &blob) {
  if (blob.BitLen != 8 * kSm2Len) return nullptr;
  // 0x04 marks an uncompressed point, so x and y follow in full and the vector ends at 1 + 32 + 32
  // = 65 bytes. It has to outlive the conversion in PublicKeyFrom, because the builder does not
  // copy it at the push.
  Bytes point{0x04};
  point.insert(point.end(), Sm2Part(blob.XCoordinate), Sm2Part(blob.XCoordinate) + kSm2Len);
  point.insert(point.end(), Sm2Part(blob.YCoordinate), Sm2Part(blob.YCoordinate) + kSm2Len);
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  return PublicKeyFrom("SM2", builder.get());
}

// Separates the three algorithm lists. AlgorithmsIn compares the kind as well as the bits, so a
// symmetric mask cannot report an RSA or hash id that happens to share bits with it.
enum class AlgKind { kSymmetric, kAsymmetric, kHash };

struct Algorithm {
  ULONG id;
  const char *name;
  AlgKind kind;
};

// Serves two lookups: AlgorithmsIn treats the ids as bit patterns within a mask, AlgorithmName
// compares them whole. Lists of names come out in the order of this table.
constexpr std::array kAlgorithms{
    Algorithm{SGD_SM1_ECB, "SM1-ECB", AlgKind::kSymmetric},
    Algorithm{SGD_SM1_CBC, "SM1-CBC", AlgKind::kSymmetric},
    Algorithm{SGD_SM1_CFB, "SM1-CFB", AlgKind::kSymmetric},
    Algorithm{SGD_SM1_OFB, "SM1-OFB", AlgKind::kSymmetric},
    Algorithm{SGD_SM1_MAC, "SM1-MAC", AlgKind::kSymmetric},
    Algorithm{SGD_SSF33_ECB, "SSF33-ECB", AlgKind::kSymmetric},
    Algorithm{SGD_SSF33_CBC, "SSF33-CBC", AlgKind::kSymmetric},
    Algorithm{SGD_SSF33_CFB, "SSF33-CFB", AlgKind::kSymmetric},
    Algorithm{SGD_SSF33_OFB, "SSF33-OFB", AlgKind::kSymmetric},
    Algorithm{SGD_SSF33_MAC, "SSF33-MAC", AlgKind::kSymmetric},
    Algorithm{SGD_SM4_ECB, "SM4-ECB", AlgKind::kSymmetric},
    Algorithm{SGD_SM4_CBC, "SM4-CBC", AlgKind::kSymmetric},
    Algorithm{SGD_SM4_CFB, "SM4-CFB", AlgKind::kSymmetric},
    Algorithm{SGD_SM4_OFB, "SM4-OFB", AlgKind::kSymmetric},
    Algorithm{SGD_SM4_MAC, "SM4-MAC", AlgKind::kSymmetric},
    Algorithm{SGD_RSA, "RSA", AlgKind::kAsymmetric},
    Algorithm{SGD_SM2_1, "SM2-sign", AlgKind::kAsymmetric},
    Algorithm{SGD_SM2_2, "SM2-exchange", AlgKind::kAsymmetric},
    Algorithm{SGD_SM2_3, "SM2-encrypt", AlgKind::kAsymmetric},
    Algorithm{SGD_SM3, "SM3", AlgKind::kHash},
    Algorithm{SGD_SHA1, "SHA-1", AlgKind::kHash},
    Algorithm{SGD_SHA256, "SHA-256", AlgKind::kHash},
};

std::vector<std::string> AlgorithmsIn(ULONG mask, AlgKind kind) {
  std::vector<std::string> names;
  for (const Algorithm &a : kAlgorithms) {
    // An id can have several bits, and the mask must contain them all. Testing for a nonzero
    // overlap instead would list algorithms that share just one bit with a supported one.
    if (a.kind == kind && (mask & a.id) == a.id) names.emplace_back(a.name);
  }
  return names;
}

struct RightsEntry {
  ULONG value;
  const char *name;
};
// Read in both directions, by ParseRights from name to value and by RightsName from value to name.
// A new entry also needs its name in the error text of ParseRights.
constexpr std::array kRights{
    RightsEntry{SECURE_ADM_ACCOUNT, "admin"},
    RightsEntry{SECURE_USER_ACCOUNT, "user"},
    RightsEntry{SECURE_ANYONE_ACCOUNT, "anyone"},
    RightsEntry{SECURE_NEVER_ACCOUNT, "never"},
};

}  // namespace

// Two digits per byte and no separator: 3 bytes need a buffer of 7 characters, of which 6 are
// kept. Empty input returns early, and a failed conversion gives an empty string as well.
std::string ToHex(const uint8_t *data, size_t len) {
  std::string hex(2 * len + 1, '\0');
  size_t written = 0;
  if (len == 0 || OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), &written, data, len, '\0') != 1) return {};
  hex.resize(written - 1);  // the count includes the terminating NUL
  return hex;
}

// Keeps the first digit of a pair in high, with -1 meaning that none is waiting. For "A1:b2", A
// sets high to 10, 1 completes 0xA1, the colon is skipped, and b2 gives 0xB2. Separators may stand
// only between whole bytes, so "A:1" is refused; empty text gives no bytes.
Bytes FromHex(const std::string &text) {
  Bytes out;
  out.reserve(text.size() / 2);  // no reallocation leaves a copy of a key behind
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') {
      if (high >= 0) throw ToolError(fmt::format("odd hex digit before a separator in \"{}\"", text));
      continue;
    }
    int v = HexValue(c);
    if (v < 0) throw ToolError(fmt::format("not a hex string: \"{}\"", text));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw ToolError(fmt::format("odd number of hex digits in \"{}\"", text));
  return out;
}

namespace {

// "cannot read cert.pem: No such file or directory".
[[noreturn]] void FileFailure(const char *what, const std::string &path, int error) {
  throw ToolError(fmt::format("cannot {} {}: {}", what, path, std::strerror(error)));
}

}  // namespace

Bytes ReadInput(const std::string &path) {
  if (path.empty() || path == "-") {
    return Bytes(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // File streams need not set errno when they fail. Clearing it first keeps an older, unrelated
  // error out of the message, and EIO stands in when nothing was set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) FileFailure("read", path, errno ? errno : EIO);
  // The braces matter: with parentheses this line could be parsed as the declaration of a
  // function.
  Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) FileFailure("read", path, errno ? errno : EIO);
  return data;
}

void WriteOutput(const std::string &path, const Bytes &data) {
  if (path.empty() || path == "-") {
    std::cout.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    // Output is buffered, so without the flush a full disk or closed pipe could go unnoticed until
    // after this function had returned.
    std::cout.flush();
    if (!std::cout) FileFailure("write", "to standard output", errno ? errno : EIO);
    return;
  }
  errno = 0;
  // An existing file loses its contents here, before the first byte is written, so a later failure
  // does not leave the old data in place.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) FileFailure("write", path, errno ? errno : EIO);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing writes out what is still buffered and sets the stream's fail state if that does not
  // work, hence the check comes after it.
  out.close();
  if (!out) FileFailure("write", path, errno ? errno : EIO);
}

namespace {

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;

// Searches instead of comparing the first bytes, because a PEM file may carry explanatory text
// before its block. The search covers at most 4096 bytes; a marker further on is not seen and the
// input is then taken as DER. Empty input is not PEM.
bool IsPem(const Bytes &file) {
  static const std::string kPemStart = "-----BEGIN";
  std::string head(file.begin(), file.begin() + static_cast<long>(std::min(file.size(), size_t{4096})));
  return head.find(kPemStart) != std::string::npos;
}

// One DER certificate, all of the bytes: a ToolError otherwise.
void CheckDerCertificate(const Bytes &der) {
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) throw ToolError("the input is not an X.509 certificate (DER or PEM); --raw imports any bytes");
  // d2i_X509 moves p past what it parsed, so p shows where the certificate ended. With 800 bytes
  // of certificate in an 803-byte input, the message reports 3 bytes.
  if (p != der.data() + der.size())
    throw ToolError(fmt::format("{} bytes follow the certificate; give one certificate (or --raw)",
                                der.data() + der.size() - p));
}

}  // namespace

// DER input is checked and returned byte for byte, while PEM input is parsed and encoded again.
// Either way the input must hold exactly one certificate.
Bytes CertificateDer(const Bytes &file) {
  if (!IsPem(file)) {
    CheckDerCertificate(file);
    return file;
  }
  // The BIO reads straight from the vector without copying it, so the vector must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw ToolError("the PEM input holds no X.509 certificate; --raw imports any bytes");
  // The first read left the BIO just behind its block, so a second read finds a further
  // certificate if there is one. Reaching this line also means that bio is not null.
  X509Ptr second(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // the end of the input is not a failure
  if (second) throw ToolError("the PEM input holds more than one certificate; give one");
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) throw ToolError("the certificate cannot be encoded as DER");
  Bytes der(static_cast<size_t>(len));
  // i2d_X509 advances the pointer it is given, so it gets a copy of der.data(). The call above
  // with a null output only measured the length.
  unsigned char *out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

// Wraps the bytes in base64 and the certificate header without parsing them, so this is no check
// that they form a certificate.
std::string CertificatePem(const Bytes &der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) {
    throw ToolError("cannot encode the certificate as PEM");
  }
  return BioText(bio.get());
}

std::string RsaPublicKeyPem(const RSAPUBLICKEYBLOB &blob) {
  // The modulus is right-aligned in its field. For BitLen 1024, n_len is 128 and the last 128
  // bytes are read. A length that is zero, not in whole bytes, or larger than the field gives an
  // empty string, which also keeps the pointer below inside the blob.
  size_t n_len = blob.BitLen / 8;
  if (blob.BitLen % 8 != 0 || n_len == 0 || n_len > sizeof blob.Modulus) return {};
  BnPtr n(BN_bin2bn(blob.Modulus + sizeof blob.Modulus - n_len, static_cast<int>(n_len), nullptr));
  BnPtr e(BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr));
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return {};
  }
  return PublicKeyPem(PublicKeyFrom("RSA", builder.get()));
}

std::string EccPublicKeyPem(const ECCPUBLICKEYBLOB &blob) { return PublicKeyPem(Sm2PublicKey(blob)); }

// Padding is off, so the output has the length of the input and out must have room for len bytes.
// This requires whole 16-byte blocks; EnvelopeFor passes a 32-byte private key, which is two.
void Sm4EcbEncrypt(const uint8_t key[16], const uint8_t *in, size_t len, uint8_t *out) {
  std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  if (len % 16 != 0 || len > INT_MAX || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1 || static_cast<size_t>(n + tail) != len) {
    throw ToolError("SM4-ECB is not available in this OpenSSL");
  }
}

// ---- SM2 in OpenSSL's forms ----------------------------------------------

Sm2KeyPairBlobs::~Sm2KeyPairBlobs() { OPENSSL_cleanse(&pri, sizeof pri); }

namespace {

// A PEM passphrase callback that gives none, so that an encrypted key fails
// instead of prompting.
int NoPassphrase(char *, int, int, void *) { return -1; }

// Both type names are accepted, since the curve is what decides: an EC key on another curve, such
// as P-256, has a different group name and fails the last test.
bool OnSm2Curve(EVP_PKEY *key) {
  char group[64] = {};
  size_t len = 0;
  return (EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")) &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string(group, len) == "SM2";
}

}  // namespace

void Sm2PrivateKeyFromPem(const Bytes &pem, Sm2KeyPairBlobs &out) {
  // BIO_new_mem_buf takes its length as an int, so a larger size would not survive the cast.
  if (pem.size() > INT_MAX) throw ToolError("the key file is too large");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) throw ToolError("the input holds no unencrypted PEM private key");
  if (!OnSm2Curve(key.get())) throw ToolError("the PEM private key is not an SM2 key");
  uint8_t point[1 + 2 * kSm2Len];
  size_t point_len = 0;
  BIGNUM *raw_d = nullptr;
  // The point must be the full 65 bytes starting with 0x04; a compressed one would be 33 bytes and
  // carry no y to copy. The private value is fetched last, so raw_d stays null when the point is
  // unsuitable.
  bool ok = EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) == 1 &&
            point_len == sizeof point && point[0] == 0x04 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_d) == 1;
  // Freed with BN_clear_free, which overwrites the number first, because this is the private key.
  std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_clear_free>> d(raw_d);
  out.pub = {};
  out.pub.BitLen = 8 * kSm2Len;
  out.pri = {};
  out.pri.BitLen = 8 * kSm2Len;
  // Testing ok first keeps a null d away from OpenSSL. BN_bn2binpad fills up with zeros on the
  // left, so a private value that needs just 31 bytes still ends at the right edge of the field.
  // By now out has been reset, so after a throw it no longer holds its earlier contents.
  if (!ok || BN_bn2binpad(d.get(), Sm2Part(out.pri.PrivateKey), kSm2Len) != static_cast<int>(kSm2Len)) {
    throw ToolError("the PEM private key has no SM2 public point or private value");
  }
  std::memcpy(Sm2Part(out.pub.XCoordinate), point + 1, kSm2Len);
  std::memcpy(Sm2Part(out.pub.YCoordinate), point + 1 + kSm2Len, kSm2Len);
}

// The result is r followed by s, always 64 bytes, with leading zeros kept; SignatureDer varies in
// length.
Bytes SignatureRaw(const ECCSIGNATUREBLOB &sig) {
  Bytes raw(2 * kSm2Len);
  std::memcpy(raw.data(), Sm2Part(sig.r), kSm2Len);
  std::memcpy(raw.data() + kSm2Len, Sm2Part(sig.s), kSm2Len);
  return raw;
}

Bytes SignatureDer(const ECCSIGNATUREBLOB &sig) {
  std::unique_ptr<ECDSA_SIG, OpenSslDeleter<ECDSA_SIG, ECDSA_SIG_free>> value(ECDSA_SIG_new());
  BIGNUM *r = BN_bin2bn(Sm2Part(sig.r), kSm2Len, nullptr);
  BIGNUM *s = BN_bin2bn(Sm2Part(sig.s), kSm2Len, nullptr);
  // A successful ECDSA_SIG_set0 hands r and s over to value. They are freed by hand only in this
  // branch, where that has not happened; BN_free accepts null.
  if (!value || !r || !s || ECDSA_SIG_set0(value.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw ToolError("cannot encode the signature as DER");
  }
  int len = i2d_ECDSA_SIG(value.get(), nullptr);
  // std::max keeps a negative error result from turning into an enormous size; the check two lines
  // below then reports it. An integer with its top bit set gains a zero byte, so the longest
  // result is 2 + 35 + 35 = 72 bytes.
  Bytes der(static_cast<size_t>(std::max(len, 0)));
  unsigned char *p = der.data();
  if (len <= 0 || i2d_ECDSA_SIG(value.get(), &p) != len) throw ToolError("cannot encode the signature as DER");
  return der;
}

bool OpenSslSm2Verifies(const std::string &public_pem, const std::string &id, const Bytes &message,
                        const Bytes &der) {
  BioPtr bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;  // owned by md
  bool ok = key && md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) == 1 &&
            EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
  // An unreadable key, a malformed signature and a mismatch all come back as false; the reasons in
  // OpenSSL's error queue are dropped so that they do not show up in a later, unrelated report.
  ERR_clear_error();
  return ok;
}

namespace {

constexpr size_t kC1Len = 1 + 2 * kSm2Len;  // 0x04 || x || y
constexpr size_t kC3Len = 32;               // the SM3 hash

// ECCCIPHERBLOB bytes of the parts of an SM2 ciphertext.
Bytes CipherBlob(const uint8_t *x, const uint8_t *y, const uint8_t *c3, const uint8_t *c2, size_t c2_len) {
  if (c2_len == 0) throw ToolError("the ciphertext holds no encrypted data");
  // Keeps the length within the 32-bit field, with room to spare for C1 and C3.
  if (c2_len > 0xFFFFFFFFu - kC1Len - kC3Len) throw ToolError("the ciphertext is too long");
  Bytes blob(offsetof(ECCCIPHERBLOB, Cipher) + c2_len);
  const ULONG cipher_len = static_cast<ULONG>(c2_len);
  skf::ByteWriter w(blob.data(), blob.size());
  // The writes follow the order of the struct's fields: zeros and x, zeros and y, hash, length,
  // data. With 16 bytes of data that is 64 + 64 + 32 + 4 + 16 = 180 bytes. The final comparison
  // with blob.size() catches a struct layout that differs from this sequence.
  w.Zeros(64 - kSm2Len);
  w.Bytes(x, kSm2Len);
  w.Zeros(64 - kSm2Len);
  w.Bytes(y, kSm2Len);
  w.Bytes(c3, kC3Len);
  w.Bytes(&cipher_len, sizeof cipher_len);
  w.Bytes(c2, c2_len);
  if (!w.ok() || w.written() != blob.size()) throw ToolError("cannot build the ECCCIPHERBLOB");
  return blob;
}

// The raw forms: C1 || C3 || C2 or C1 || C2 || C3.
Bytes CipherBlobOfRaw(const Bytes &in, bool c3_first) {
  skf::ByteReader r(in.data(), in.size());
  uint8_t form = 0;
  const uint8_t *x, *y, *c2, *c3;
  if (in.size() <= kC1Len + kC3Len || !r.U8(&form) || form != 0x04 || !r.Bytes(kSm2Len, &x) ||
      !r.Bytes(kSm2Len, &y)) {
    throw ToolError(fmt::format("not a raw SM2 ciphertext: {} bytes, where C1 (0x04, x, y: 65 bytes), C3 "
                                "(32 bytes) and at least one byte of C2 are needed",
                                in.size()));
  }
  // The size check above guarantees at least one byte of C2, so this cannot wrap around. An input
  // of 113 bytes has 48 left after C1, which makes C2 16 bytes long.
  const size_t c2_len = r.remaining() - kC3Len;
  bool ok = c3_first ? r.Bytes(kC3Len, &c3) && r.Bytes(c2_len, &c2) : r.Bytes(c2_len, &c2) && r.Bytes(kC3Len, &c3);
  if (!ok) throw ToolError("not a raw SM2 ciphertext");
  return CipherBlob(x, y, c3, c2, c2_len);
}

using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, decltype([](ASN1_SEQUENCE_ANY *s) {
                                      sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
                                    })>;

// An INTEGER of the sequence as 32 big-endian bytes, if it is one that fits.
bool CoordinateAt(ASN1_SEQUENCE_ANY *seq, int i, uint8_t out[kSm2Len]) {
  const ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
  if (t == nullptr || t->type != V_ASN1_INTEGER) return false;
  BnPtr v(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
  // DER drops leading zero bytes, and the padding restores them: a 31-byte x comes out with out[0]
  // = 0. A number over 32 bytes makes BN_bn2binpad return -1 and is refused.
  return v && !BN_is_negative(v.get()) && BN_bn2binpad(v.get(), out, kSm2Len) == static_cast<int>(kSm2Len);
}

const ASN1_OCTET_STRING *OctetsAt(ASN1_SEQUENCE_ANY *seq, int i) {
  const ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
  return t != nullptr && t->type == V_ASN1_OCTET_STRING ? t->value.octet_string : nullptr;
}

// The DER form: SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }.
Bytes CipherBlobOfDer(const Bytes &in) {
  const unsigned char *p = in.data();
  SequencePtr seq(in.size() <= LONG_MAX ? d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(in.size())) : nullptr);
  ERR_clear_error();
  uint8_t x[kSm2Len], y[kSm2Len];
  const ASN1_OCTET_STRING *c3 = seq && sk_ASN1_TYPE_num(seq.get()) == 4 ? OctetsAt(seq.get(), 2) : nullptr;
  const ASN1_OCTET_STRING *c2 = c3 ? OctetsAt(seq.get(), 3) : nullptr;
  // c2 is set only when the sequence parsed, has four elements and holds octet strings at places 2
  // and 3. Testing it first keeps a null sequence out of the calls that follow. The comparison of
  // p refuses bytes after the sequence.
  if (!c2 || p != in.data() + in.size() || !CoordinateAt(seq.get(), 0, x) || !CoordinateAt(seq.get(), 1, y) ||
      ASN1_STRING_length(c3) != static_cast<int>(kC3Len)) {
    throw ToolError("not a DER SM2 ciphertext (SEQUENCE of x, y, the 32-byte hash and the data, as openssl "
                    "pkeyutl -encrypt writes it); --form c1c3c2 or c1c2c3 reads the raw forms");
  }
  return CipherBlob(x, y, ASN1_STRING_get0_data(c3), ASN1_STRING_get0_data(c2),
                    static_cast<size_t>(ASN1_STRING_length(c2)));
}

}  // namespace

// The reverse of CipherBlobOfDer. It skips the 32 padding bytes before each coordinate and takes
// the data length from the blob; bytes beyond that length are not read.
Bytes Sm2CipherDer(const uint8_t *blob, size_t blob_len) {
  skf::ByteReader r(blob, blob_len);
  const uint8_t *x, *y, *c3, *c2;
  uint32_t c2_len = 0;
  // The length is held to INT_MAX because ASN1_OCTET_STRING_set takes an int, where a negative
  // value would mean a NUL-terminated string.
  if (!r.Skip(64 - kSm2Len) || !r.Bytes(kSm2Len, &x) || !r.Skip(64 - kSm2Len) || !r.Bytes(kSm2Len, &y) ||
      !r.Bytes(kC3Len, &c3) || !r.U32Le(&c2_len) || c2_len > INT_MAX || !r.Bytes(c2_len, &c2)) {
    throw ToolError("the ECCCIPHERBLOB does not hold the ciphertext it states");
  }
  SequencePtr seq(sk_ASN1_TYPE_new_null());
  // Wraps a value in an ASN1_TYPE and appends it; from ASN1_TYPE_set on, the wrapper owns the
  // value. A null value gives false, so the result of BN_to_ASN1_INTEGER can be passed in
  // unchecked.
  auto push = [&](int type, void *value) {
    ASN1_TYPE *t = value ? ASN1_TYPE_new() : nullptr;
    if (!t) return false;
    ASN1_TYPE_set(t, type, value);
    return sk_ASN1_TYPE_push(seq.get(), t) > 0;
  };
  bool ok = seq != nullptr;
  for (const uint8_t *coordinate : {x, y}) {
    BnPtr v(BN_bin2bn(coordinate, kSm2Len, nullptr));
    ok = ok && v && push(V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v.get(), nullptr));
  }
  // The hash goes before the data, as CipherBlobOfDer expects it at place 2 and the data at place
  // 3.
  for (const auto &[bytes, len] : {std::pair<const uint8_t *, uint32_t>{c3, kC3Len}, {c2, c2_len}}) {
    ASN1_OCTET_STRING *o = ASN1_OCTET_STRING_new();
    ok = ok && o && ASN1_OCTET_STRING_set(o, bytes, static_cast<int>(len)) == 1 && push(V_ASN1_OCTET_STRING, o);
  }
  // Given a null pointer, the encoder allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  unsigned char *der = nullptr;
  int der_len = ok ? i2d_ASN1_SEQUENCE_ANY(seq.get(), &der) : -1;
  if (der_len <= 0) throw ToolError("cannot encode the SM2 ciphertext");
  Bytes out(der, der + der_len);
  OPENSSL_free(der);
  return out;
}

// Tries SM2 first and RSA second, and fills only the matching member, ecc or rsa. For SM2 it also
// sets the sm2 flag, by which a caller can tell them apart.
PublicKeyBlob PublicKeyFromPem(const Bytes &pem) {
  if (pem.size() > INT_MAX) throw ToolError("the key file is too large");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) throw ToolError("the input holds no PEM public key (SubjectPublicKeyInfo)");
  PublicKeyBlob out;
  if (OnSm2Curve(key.get())) {
    uint8_t point[1 + 2 * kSm2Len];
    size_t point_len = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1 ||
        point_len != sizeof point || point[0] != 0x04) {
      throw ToolError("the SM2 public key has no uncompressed point");
    }
    out.sm2 = true;
    out.ecc.BitLen = 8 * kSm2Len;
    std::memcpy(Sm2Part(out.ecc.XCoordinate), point + 1, kSm2Len);
    std::memcpy(Sm2Part(out.ecc.YCoordinate), point + 1 + kSm2Len, kSm2Len);
    return out;
  }
  BIGNUM *raw_n = nullptr, *raw_e = nullptr;
  bool rsa = EVP_PKEY_is_a(key.get(), "RSA") && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &raw_n) == 1 &&
             EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &raw_e) == 1;
  // Takes over both numbers before anything can throw, including a modulus whose exponent could
  // not be read.
  BnPtr n(raw_n), e(raw_e);
  const int bytes = rsa ? BN_num_bytes(n.get()) : 0;
  if (!rsa || bytes > MAX_RSA_MODULUS_LEN || BN_num_bytes(e.get()) > MAX_RSA_EXPONENT_LEN) {
    throw ToolError("the PEM public key is neither an SM2 key nor an RSA key of at most 2048 bits");
  }
  out.rsa.AlgID = SGD_RSA;
  // The length is rounded up to whole bytes: a 2047-bit modulus takes 256 bytes and is stated as
  // 2048 bits. RsaPublicKeyPem needs such a multiple of 8, and the extra leading zero bit does not
  // change the number.
  out.rsa.BitLen = static_cast<ULONG>(8 * bytes);
  // Right-aligned, where RsaPublicKeyPem looks for it. The exponent below is padded to the full
  // width of its field instead.
  BN_bn2binpad(n.get(), out.rsa.Modulus + MAX_RSA_MODULUS_LEN - bytes, bytes);
  BN_bn2binpad(e.get(), out.rsa.PublicExponent, MAX_RSA_EXPONENT_LEN);
  return out;
}

// The comparison is exact. Any other name, including an upper-case spelling, selects DER; no name
// is refused here.
Sm2CipherForm Sm2CipherFormNamed(const std::string &name) {
  if (name == "c1c3c2") return Sm2CipherForm::kC1C3C2;
  if (name == "c1c2c3") return Sm2CipherForm::kC1C2C3;
  return Sm2CipherForm::kDer;
}

Bytes CipherBlobOf(const Bytes &ciphertext, Sm2CipherForm form) {
  switch (form) {
    case Sm2CipherForm::kDer: return CipherBlobOfDer(ciphertext);
    case Sm2CipherForm::kC1C3C2: return CipherBlobOfRaw(ciphertext, true);
    case Sm2CipherForm::kC1C2C3: return CipherBlobOfRaw(ciphertext, false);
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // still warn when a new form is left out of the switch.
  throw ToolError("unknown ciphertext form");
}

// Packs a key pair for import under the container's signature key. A fresh SM4 key encrypts the
// private value, SM2 encrypts that SM4 key for wrap_key, and the pair's public key goes in
// unencrypted. Only the holder of the private key to wrap_key can recover the SM4 key.
Bytes EnvelopeFor(const ECCPUBLICKEYBLOB &wrap_key, const Sm2KeyPairBlobs &pair) {
  PkeyPtr wrap = Sm2PublicKey(wrap_key);
  if (!wrap) throw ToolError("the container's signature public key is not an SM2 key");
  uint8_t sym[16];
  uint8_t encrypted_d[kSm2Len];
  Bytes der;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(wrap.get(), nullptr));
  size_t der_len = 0;
  // With a null output, EVP_PKEY_encrypt only reports how large the ciphertext can become.
  bool ok = RAND_bytes(sym, sizeof sym) == 1 && ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &der_len, sym, sizeof sym) == 1;
  if (ok) {
    der.resize(der_len);
    ok = EVP_PKEY_encrypt(ctx.get(), der.data(), &der_len, sym, sizeof sym) == 1;
    // The real ciphertext can be shorter than that bound, since DER integers vary in length.
    // Without this cut the spare bytes would remain at the end and CipherBlobOfDer would refuse
    // them.
    der.resize(der_len);
  }
  if (ok) Sm4EcbEncrypt(sym, Sm2Part(pair.pri.PrivateKey), kSm2Len, encrypted_d);
  // Comes before the check of ok, so the key is also wiped when the SM2 encryption failed.
  OPENSSL_cleanse(sym, sizeof sym);
  if (!ok) throw ToolError("cannot encrypt the envelope's key with SM2");
  Bytes wrapped = CipherBlobOf(der, Sm2CipherForm::kDer);

  // The size is counted from the offset of the last member, not from sizeof the struct, because
  // the ciphertext in it varies in length.
  Bytes envelope(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size());
  auto *e = reinterpret_cast<ENVELOPEDKEYBLOB *>(envelope.data());
  e->Version = 1;
  e->ulSymmAlgID = SGD_SM4_ECB;
  e->ulBits = 8 * kSm2Len;
  std::memcpy(e->cbEncryptedPriKey + sizeof e->cbEncryptedPriKey - kSm2Len, encrypted_d, kSm2Len);
  e->PubKey = pair.pub;
  // Copied by offset into the buffer, not assigned through the member, as the wrapped blob runs
  // past the member's declared size.
  std::memcpy(envelope.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(), wrapped.size());
  return envelope;
}

std::vector<std::string> SymmetricAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kSymmetric); }
std::vector<std::string> AsymmetricAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kAsymmetric); }
std::vector<std::string> HashAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kHash); }

// Unlike AlgorithmsIn, this needs the whole id to match. An id outside the table is shown as eight
// hex digits, so 7 would read 0x00000007.
std::string AlgorithmName(ULONG id) {
  for (const Algorithm &a : kAlgorithms) {
    if (a.id == id) return a.name;
  }
  return fmt::format("0x{:08X}", id);
}

ULONG ParseRights(const std::string &name) {
  for (const RightsEntry &r : kRights) {
    if (name == r.name) return r.value;
  }
  throw ToolError(fmt::format("unknown access right \"{}\" (admin, user, anyone or never)", name));
}

// Compares the whole value and does not split it into bits, so a combination of rights that has no
// entry of its own is printed as hex with at least two digits.
std::string RightsName(ULONG rights) {
  for (const RightsEntry &r : kRights) {
    if (rights == r.value) return r.name;
  }
  return fmt::format("0x{:02X}", rights);
}

}  // namespace skftool
