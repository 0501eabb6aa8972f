/*
 * Converts keys, certificates, signatures and SM2 ciphertexts between fixed-size SKF blobs and the
 * hex, PEM, DER and raw forms kept in files, and maps algorithm and access-right values to names.
 * Input is parsed by OpenSSL or an skfclient helper, whose null, false or empty result usually
 * becomes a ToolError here. Private keys are written straight into a holder owned by the caller,
 * and its destructor wipes them. EnvelopeFor joins the pieces: SM2 encryption of a fresh key,
 * Sm4EcbEncrypt for the private key and CipherBlobOf for the wrapped key. OpenSSL's error queue
 * outlives a call, so several functions clear it.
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

#include "client/openssl_forms.h"
#include "common/bytes.h"
#include "common/openssl_ptr.h"
#include "sar.h"

namespace skftool {
namespace {

using skf::BioPtr;
using skf::BnPtr;
using skf::OpenSslDeleter;
using skf::PkeyCtxPtr;
using skfclient::PkeyPtr;

// Gives 0 to 15, or -1 for a character that is no hex digit, which FromHex tests for. 'B' becomes
// 'b', then 'b' - 'a' + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The inner cast matters: std::tolower has undefined behaviour for a negative value, which a
  // byte above 0x7F is where char is signed.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string BioText(BIO *bio) {
  char *data = nullptr;
  // data points into the BIO's own buffer, which has no terminating NUL, so the length is needed
  // and the text is copied out before the caller frees the BIO.
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

using skfclient::kSm2Len;
using skfclient::Sm2Part;

// Tells apart identifiers that may share bits, so that a mask for one kind of algorithm does not
// list names of another.
enum class AlgKind { kSymmetric, kAsymmetric, kHash };

struct Algorithm {
  ULONG id;
  const char *name;
  AlgKind kind;
};

// The order here is the order in which capability lists come out. An entry added here is picked up
// by both AlgorithmsIn and AlgorithmName.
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
    // An identifier can have several bits, so all of them must be set: for an identifier 0x101,
    // mask 0x103 matches but mask 0x001 does not, though a plain nonzero test of mask & id would
    // accept it.
    if (a.kind == kind && (mask & a.id) == a.id) names.emplace_back(a.name);
  }
  return names;
}

struct RightsEntry {
  ULONG value;
  const char *name;
};
// Serves ParseRights and RightsName alike. The error text in ParseRights spells out the names by
// hand, so a new entry needs a change there too.
constexpr std::array kRights{
    RightsEntry{SECURE_ADM_ACCOUNT, "admin"},
    RightsEntry{SECURE_USER_ACCOUNT, "user"},
    RightsEntry{SECURE_ANYONE_ACCOUNT, "anyone"},
    RightsEntry{SECURE_NEVER_ACCOUNT, "never"},
};

}  // namespace

std::string ToHex(const uint8_t *data, size_t len) {
  // Two digits a byte and one place for the NUL that OpenSSL writes. The '\0' passed as separator
  // means no separator: bytes 0A FF need 5 places, written becomes 5, and the result is cut to the
  // 4 characters "0AFF". Empty input and a failed conversion both give an empty string.
  std::string hex(2 * len + 1, '\0');
  size_t written = 0;
  if (len == 0 || OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), &written, data, len, '\0') != 1) return {};
  hex.resize(written - 1);  // the count includes the terminating NUL
  return hex;
}

Bytes FromHex(const std::string &text) {
  Bytes out;
  out.reserve(text.size() / 2);  // no reallocation leaves a copy of a key behind
  // The first digit of a pair waits here for its partner; -1 means that none is waiting. Empty
  // text therefore passes through and gives no bytes.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') {
      // A separator may stand only between whole bytes: "0a:1f" is read as two bytes, while "0:a1"
      // is refused at the colon.
      if (high >= 0) throw ToolError(fmt::format("odd hex digit before a separator in \"{}\"", text));
      continue;
    }
    int v = HexValue(c);
    if (v < 0) throw ToolError(fmt::format("not a hex string: \"{}\"", text));
    if (high < 0) {
      high = v;
    } else {
      // For "1F", high is 1 and v is 15, so 1 << 4 | 15 gives 31.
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
  // The error code comes in as a parameter, so calls made while the message is built cannot change
  // it by setting errno.
  throw ToolError(fmt::format("cannot {} {}: {}", what, path, std::strerror(error)));
}

}  // namespace

Bytes ReadInput(const std::string &path) {
  if (path.empty() || path == "-") {
    return Bytes(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // Streams are not bound to set errno, so it is cleared first; a value left by an earlier call
  // would otherwise be reported as the reason. If it is still 0 after a failure, EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) FileFailure("read", path, errno ? errno : EIO);
  Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) FileFailure("read", path, errno ? errno : EIO);
  return data;
}

void WriteOutput(const std::string &path, const Bytes &data) {
  if (path.empty() || path == "-") {
    std::cout.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    // Flushing brings out a write error, such as a full disk, while it can still be reported by
    // the test below.
    std::cout.flush();
    // The path argument is a phrase here, so that the message reads "cannot write to standard
    // output: ...".
    if (!std::cout) FileFailure("write", "to standard output", errno ? errno : EIO);
    return;
  }
  errno = 0;
  // An existing file is emptied as soon as it is opened, so a write that fails later does not
  // leave the old content in place.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) FileFailure("write", path, errno ? errno : EIO);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing writes out the buffered bytes and sets the stream's fail state on an error. Left to
  // the destructor, that error would go unnoticed.
  out.close();
  if (!out) FileFailure("write", path, errno ? errno : EIO);
}

namespace {

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;

bool IsPem(const Bytes &file) {
  static const std::string kPemStart = "-----BEGIN";
  // PEM files may carry readable text before the BEGIN line, so the marker is looked for in the
  // first 4096 bytes and not just at the start. Input whose marker comes later is handled as DER.
  std::string head(file.begin(), file.begin() + static_cast<long>(std::min(file.size(), size_t{4096})));
  return head.find(kPemStart) != std::string::npos;
}

// One DER certificate, all of the bytes: a ToolError otherwise.
void CheckDerCertificate(const Bytes &der) {
  // d2i_X509 moves this pointer past the bytes it has parsed, so it must be a copy of the start
  // address.
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) throw ToolError("the input is not an X.509 certificate (DER or PEM); --raw imports any bytes");
  // Where p stops short of the end, the rest is not part of the certificate: 900 bytes of input
  // with an 800-byte certificate are refused with "100 bytes follow".
  if (p != der.data() + der.size())
    throw ToolError(fmt::format("{} bytes follow the certificate; give one certificate (or --raw)",
                                der.data() + der.size() - p));
}

}  // namespace

Bytes CertificateDer(const Bytes &file) {
  if (!IsPem(file)) {
    CheckDerCertificate(file);
    // DER input is returned byte for byte once it has been checked; only PEM input is encoded anew
    // below.
    return file;
  }
  BioPtr bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw ToolError("the PEM input holds no X.509 certificate; --raw imports any bytes");
  // Reading goes on where the first certificate ended. The reader skips PEM blocks of other types,
  // so a private key in the same file does not count as a second certificate.
  X509Ptr second(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // the end of the input is not a failure
  if (second) throw ToolError("the PEM input holds more than one certificate; give one");
  // The call without a buffer only measures. The second call writes and moves its pointer forward,
  // which is why it gets the separate variable out.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) throw ToolError("the certificate cannot be encoded as DER");
  Bytes der(static_cast<size_t>(len));
  unsigned char *out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

std::string CertificatePem(const Bytes &der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The bytes are wrapped in Base64 without being parsed, so whether they are a certificate is for
  // the caller to know.
  if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) {
    throw ToolError("cannot encode the certificate as PEM");
  }
  return BioText(bio.get());
}

std::string RsaPublicKeyPem(const RSAPUBLICKEYBLOB &blob) {
  return skfclient::PublicKeyPem(skfclient::RsaPublicKeyOf(blob).get());
}

std::string EccPublicKeyPem(const ECCPUBLICKEYBLOB &blob) {
  // The temporary key object lives until the end of the full expression, so the raw pointer stays
  // valid while the PEM text is made.
  return skfclient::PublicKeyPem(skfclient::Sm2PublicKeyOf(blob).get());
}

void Sm4EcbEncrypt(const uint8_t key[16], const uint8_t *in, size_t len, uint8_t *out) {
  std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  // The conditions run from left to right and stop at the first failure, so a wrong length throws
  // before anything is written. Padding must be off: with it, 32 bytes of input would give 48
  // bytes of output and overrun a buffer of len bytes.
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

using skfclient::OnSm2Curve;

// The private key of an unencrypted PEM file; nothing prompts for a passphrase.
PkeyPtr PrivateKeyOfPem(const Bytes &pem) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "up to the first NUL", so a
  // size that does not fit must not reach the cast.
  if (pem.size() > INT_MAX) throw ToolError("the key file is too large");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  // The ToolError reports the failure; entries left in OpenSSL's queue could be mistaken for
  // errors of a later call.
  ERR_clear_error();
  if (!key) throw ToolError("the input holds no unencrypted PEM private key");
  return key;
}

// An RSA parameter right-aligned in its blob field; false when it does not fit.
template <size_t N>
bool RsaField(EVP_PKEY *key, const char *name, BYTE (&field)[N]) {
  BIGNUM *raw = nullptr;
  // With raw null, OpenSSL allocates the number and the caller owns it. It may be a private part
  // of the key, so the deleter clears it as it frees it.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_clear_free>> bn(raw);
  // Fills the front with zeros and returns -1 when the number is too long for the field. In a
  // four-byte field the exponent 65537 becomes 00 01 00 01.
  return BN_bn2binpad(bn.get(), field, static_cast<int>(N)) == static_cast<int>(N);
}

}  // namespace

// False says only that the key is of another type; Sm2PrivateKeyFromPem makes its own check of the
// curve. The PEM is parsed here and again by the conversion that follows.
bool IsRsaPrivateKeyPem(const Bytes &pem) { return EVP_PKEY_is_a(PrivateKeyOfPem(pem).get(), "RSA") == 1; }

RsaKeyPairBlob::~RsaKeyPairBlob() { OPENSSL_cleanse(&pri, sizeof pri); }

RSAPUBLICKEYBLOB RsaKeyPairBlob::Public() const {
  RSAPUBLICKEYBLOB pub{};
  pub.AlgID = pri.AlgID;
  pub.BitLen = pri.BitLen;
  // Values are right-aligned in both structures, so whole fields are copied, leading zeros
  // included. The copy length is that of the public field, which the private field must not be
  // shorter than.
  std::memcpy(pub.Modulus, pri.Modulus, sizeof pub.Modulus);
  std::memcpy(pub.PublicExponent, pri.PublicExponent, sizeof pub.PublicExponent);
  return pub;
}

void RsaPrivateKeyFromPem(const Bytes &pem, RsaKeyPairBlob &out) {
  PkeyPtr key = PrivateKeyOfPem(pem);
  const int bits = EVP_PKEY_get_bits(key.get());
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1 || (bits != 1024 && bits != 2048))
    throw ToolError("the PEM private key is not an RSA key of 1024 or 2048 bits");
  // The blob is filled in place, with no local copy of the key to wipe. If a field fails partway,
  // the caller's object holds part of a key until its destructor clears it.
  RSAPRIVATEKEYBLOB &b = out.pri;
  b = {};
  b.AlgID = SGD_RSA;
  b.BitLen = static_cast<ULONG>(bits);
  // The chain stops at the first parameter that is missing or too long. The factors, exponents and
  // coefficient belong together by number: exponent 1 is d mod (factor 1 - 1), so swapping the
  // primes alone would break the key.
  const bool ok = RsaField(key.get(), OSSL_PKEY_PARAM_RSA_N, b.Modulus) &&
                  RsaField(key.get(), OSSL_PKEY_PARAM_RSA_E, b.PublicExponent) &&
                  RsaField(key.get(), OSSL_PKEY_PARAM_RSA_D, b.PrivateExponent) &&
                  RsaField(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, b.Prime1) &&
                  RsaField(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, b.Prime2) &&
                  RsaField(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, b.Prime1Exponent) &&
                  RsaField(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, b.Prime2Exponent) &&
                  RsaField(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.Coefficient);
  if (!ok) throw ToolError("the PEM RSA key lacks a parameter or has one that does not fit its size");
}

void Sm2PrivateKeyFromPem(const Bytes &pem, Sm2KeyPairBlobs &out) {
  PkeyPtr key = PrivateKeyOfPem(pem);
  if (!OnSm2Curve(key.get())) throw ToolError("the PEM private key is not an SM2 key");
  // Room for an uncompressed point: the byte 0x04, then x and y of 32 bytes each, 65 in all. A
  // compressed point has 33 bytes and fails the length test below.
  uint8_t point[1 + 2 * kSm2Len];
  size_t point_len = 0;
  BIGNUM *raw_d = nullptr;
  bool ok = EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) == 1 &&
            point_len == sizeof point && point[0] == 0x04 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_d) == 1;
  // Takes ownership before anything below can throw. If an earlier step failed, raw_d is still
  // null and there is nothing to free.
  std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_clear_free>> d(raw_d);
  out.pub = {};
  out.pub.BitLen = 8 * kSm2Len;
  out.pri = {};
  out.pri.BitLen = 8 * kSm2Len;
  // ok is tested first, so that BN_bn2binpad is not called with a null number. It also restores
  // leading zeros, without which a short private value would be stored shifted.
  if (!ok || BN_bn2binpad(d.get(), Sm2Part(out.pri.PrivateKey), kSm2Len) != static_cast<int>(kSm2Len)) {
    throw ToolError("the PEM private key has no SM2 public point or private value");
  }
  // x takes bytes 1 to 32 of the point and y bytes 33 to 64; byte 0 is the 0x04 marker.
  std::memcpy(Sm2Part(out.pub.XCoordinate), point + 1, kSm2Len);
  std::memcpy(Sm2Part(out.pub.YCoordinate), point + 1 + kSm2Len, kSm2Len);
}

Bytes SignatureRaw(const ECCSIGNATUREBLOB &sig) { return skfclient::Sm2SignatureRaw(sig); }

Bytes SignatureDer(const ECCSIGNATUREBLOB &sig) {
  Bytes der = skfclient::Sm2SignatureDer(sig);
  // The skfclient helpers report failure as an empty vector. This wrapper and those for
  // ciphertexts turn it into a ToolError, so callers need not test for an empty result.
  if (der.empty()) throw ToolError("cannot encode the signature as DER");
  return der;
}

bool OpenSslSm2Verifies(const std::string &public_pem, const std::string &id, const Bytes &message,
                        const Bytes &der) {
  BioPtr bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;  // owned by md
  // The signer's ID has to be set between the init call, which supplies pctx, and the
  // verification, because SM2 hashes the ID ahead of the message. EVP_DigestVerify can also return
  // 0 or a negative value, hence the comparison with 1; a bad key, a malformed signature and a
  // mismatch all give false.
  bool ok = key && md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) == 1 &&
            EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

namespace {

constexpr size_t kC1Len = 1 + 2 * kSm2Len;  // 0x04 || x || y
constexpr size_t kC3Len = 32;               // the SM3 hash

// The raw forms: C1 || C3 || C2 or C1 || C2 || C3.
Bytes CipherBlobOfRaw(const Bytes &in, bool c3_first) {
  Bytes blob = skfclient::Sm2CipherBlobOfRaw(in, c3_first);
  if (blob.empty()) {
    // By the lengths in this message the shortest ciphertext has 65 + 32 + 1 = 98 bytes.
    throw ToolError(fmt::format("not a raw SM2 ciphertext: {} bytes, where C1 (0x04, x, y: 65 bytes), C3 "
                                "(32 bytes) and at least one byte of C2 are needed",
                                in.size()));
  }
  return blob;
}

// The DER form: SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }.
Bytes CipherBlobOfDer(const Bytes &in) {
  Bytes blob = skfclient::Sm2CipherBlobOfDer(in);
  if (blob.empty()) {
    throw ToolError("not a DER SM2 ciphertext (SEQUENCE of x, y, the 32-byte hash and the data, as openssl "
                    "pkeyutl -encrypt writes it); --form c1c3c2 or c1c2c3 reads the raw forms");
  }
  return blob;
}

}  // namespace

Bytes Sm2CipherDer(const uint8_t *blob, size_t blob_len) {
  Bytes der = skfclient::Sm2CipherDerOfBlob(blob, blob_len);
  if (der.empty()) throw ToolError("the ECCCIPHERBLOB does not hold the ciphertext it states");
  return der;
}

PublicKeyBlob PublicKeyFromPem(const Bytes &pem) {
  if (pem.size() > INT_MAX) throw ToolError("the key file is too large");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) throw ToolError("the input holds no PEM public key (SubjectPublicKeyInfo)");
  PublicKeyBlob out;
  // This flag says which of the two blobs is filled; the other stays zeroed and must not be read
  // as a key.
  out.sm2 = OnSm2Curve(key.get());
  if (out.sm2 ? !skfclient::EccBlobOf(key.get(), &out.ecc) : !skfclient::RsaBlobOf(key.get(), &out.rsa)) {
    throw ToolError(out.sm2 ? "the SM2 public key has no uncompressed point"
                            : "the PEM public key is neither an SM2 key nor an RSA key of at most 2048 bits");
  }
  return out;
}

namespace {

std::string AsnTimeText(const ASN1_TIME *t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A missing or unprintable time gives an empty string and not an exception, so the other facts
  // of the certificate can still be shown.
  if (!bio || t == nullptr || ASN1_TIME_print(bio.get(), t) != 1) return {};
  return BioText(bio.get());
}

std::string KeyKind(EVP_PKEY *key) {
  // SM2 comes first because such a key also has a named group and would otherwise be described as
  // an EC key. Keys without a group, such as Ed25519, end up with their OpenSSL type name.
  if (OnSm2Curve(key)) return "SM2";
  const int bits = EVP_PKEY_get_bits(key);
  if (EVP_PKEY_is_a(key, "RSA")) return fmt::format("RSA {}", bits);
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1) return fmt::format("EC {}", group);
  const char *name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

}  // namespace

CertificateFacts DescribeCertificate(const Bytes &der) {
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert) throw ToolError("the stored certificate is not an X.509 certificate");
  CertificateFacts facts;
  char subject[512] = {};
  // Writes at most 511 characters and a NUL, so a longer subject is cut off.
  X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
  facts.subject = subject;
  facts.not_before = AsnTimeText(X509_get0_notBefore(cert.get()));
  facts.not_after = AsnTimeText(X509_get0_notAfter(cert.get()));
  // The key belongs to cert: it must not be freed here, nor used once cert is gone.
  EVP_PKEY *key = X509_get0_pubkey(cert.get());
  ERR_clear_error();
  if (key == nullptr) {
    // An unreadable key is not an error: subject and validity are still returned, with has_blob
    // left false.
    facts.key_kind = "unreadable";
    return facts;
  }
  facts.key_kind = KeyKind(key);
  facts.key.sm2 = OnSm2Curve(key);
  // A key that fits neither blob, such as RSA 4096, leaves has_blob false although key_kind names
  // it. Callers must look at has_blob before they use key.
  facts.has_blob = facts.key.sm2 ? skfclient::EccBlobOf(key, &facts.key.ecc) : skfclient::RsaBlobOf(key, &facts.key.rsa);
  return facts;
}

bool SameKey(const PublicKeyBlob &key, const Bytes &blob) {
  if (key.sm2) {
    if (blob.size() != sizeof(ECCPUBLICKEYBLOB)) return false;
    ECCPUBLICKEYBLOB held{};
    // Copying into a local structure avoids reading fields through a pointer into the byte vector,
    // which may not be aligned for them.
    std::memcpy(&held, blob.data(), sizeof held);
    // Only the 32-byte coordinates count; BitLen and the remaining bytes of the fields are
    // ignored. The RSA comparison below takes in BitLen and the whole fields, so there the leading
    // padding must match as well.
    return std::memcmp(Sm2Part(held.XCoordinate), Sm2Part(key.ecc.XCoordinate), kSm2Len) == 0 &&
           std::memcmp(Sm2Part(held.YCoordinate), Sm2Part(key.ecc.YCoordinate), kSm2Len) == 0;
  }
  if (blob.size() != sizeof(RSAPUBLICKEYBLOB)) return false;
  RSAPUBLICKEYBLOB held{};
  std::memcpy(&held, blob.data(), sizeof held);
  return held.BitLen == key.rsa.BitLen && std::memcmp(held.Modulus, key.rsa.Modulus, sizeof held.Modulus) == 0 &&
         std::memcmp(held.PublicExponent, key.rsa.PublicExponent, sizeof held.PublicExponent) == 0;
}

std::string BlobKind(const Bytes &blob) {
  // The size alone decides, which works as long as the two structures differ in size. The content
  // is not examined, and the RSA bit count is whatever the blob states.
  if (blob.size() == sizeof(ECCPUBLICKEYBLOB)) return "SM2";
  if (blob.size() == sizeof(RSAPUBLICKEYBLOB)) {
    RSAPUBLICKEYBLOB rsa{};
    std::memcpy(&rsa, blob.data(), sizeof rsa);
    return fmt::format("RSA {}", Unpacked(rsa.BitLen));
  }
  return "unknown";
}

Sm2CipherForm Sm2CipherFormNamed(const std::string &name) {
  // The comparison is case-sensitive and no name is refused: "C1C3C2" in capitals selects DER.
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
  // Reached only with a value outside the enumeration. As the switch has no default, a compiler
  // can warn when a new form is not handled.
  throw ToolError("unknown ciphertext form");
}

Bytes EnvelopeFor(const ECCPUBLICKEYBLOB &wrap_key, const Sm2KeyPairBlobs &pair) {
  skfclient::PkeyPtr wrap = skfclient::Sm2PublicKeyOf(wrap_key);
  if (!wrap) throw ToolError("the container's signature public key is not an SM2 key");
  uint8_t sym[16];
  uint8_t encrypted_d[kSm2Len];
  Bytes der;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(wrap.get(), nullptr));
  size_t der_len = 0;
  bool ok = RAND_bytes(sym, sizeof sym) == 1 && ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &der_len, sym, sizeof sym) == 1;
  if (ok) {
    der.resize(der_len);
    ok = EVP_PKEY_encrypt(ctx.get(), der.data(), &der_len, sym, sizeof sym) == 1;
    // The real ciphertext can be shorter than the bound, since DER integers vary in length.
    // Leftover bytes would otherwise follow the SEQUENCE that CipherBlobOf parses.
    der.resize(der_len);
  }
  if (ok) Sm4EcbEncrypt(sym, Sm2Part(pair.pri.PrivateKey), kSm2Len, encrypted_d);
  // Wiped before ok is tested, so that the key does not stay on the stack when the SM2 step has
  // failed.
  OPENSSL_cleanse(sym, sizeof sym);
  if (!ok) throw ToolError("cannot encrypt the envelope's key with SM2");
  Bytes wrapped = CipherBlobOf(der, Sm2CipherForm::kDer);

  // The cipher blob comes last and varies in length, so the size is its offset plus the actual
  // bytes: 164 + 16 = 180 for the wrapped 16-byte key. Using sizeof for the structure would not
  // allow for that. The vector starts zeroed, which leaves unwritten bytes at 0.
  Bytes envelope(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size());
  auto *e = reinterpret_cast<ENVELOPEDKEYBLOB *>(envelope.data());
  e->Version = 1;
  e->ulSymmAlgID = SGD_SM4_ECB;
  e->ulBits = 8 * kSm2Len;
  // Right-aligns the 32 encrypted bytes: in a 64-byte field they take offsets 32 to 63, and the
  // zeros before them stay.
  std::memcpy(e->cbEncryptedPriKey + sizeof e->cbEncryptedPriKey - kSm2Len, encrypted_d, kSm2Len);
  e->PubKey = pair.pub;
  std::memcpy(envelope.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(), wrapped.size());
  return envelope;
}

std::vector<std::string> SymmetricAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kSymmetric); }
std::vector<std::string> AsymmetricAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kAsymmetric); }
std::vector<std::string> HashAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kHash); }

std::string AlgorithmName(ULONG id) {
  for (const Algorithm &a : kAlgorithms) {
    // One identifier is compared as a whole here, not bit by bit as in AlgorithmsIn. An unlisted
    // 0x12 is shown as "0x00000012".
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

std::string RightsName(ULONG rights) {
  for (const RightsEntry &r : kRights) {
    // Only an exact value has a name; a combination of rights that equals no entry is shown in
    // hex, as an unlisted 5 is shown as "0x05". ParseRights does not accept that hex form back.
    if (rights == r.value) return r.name;
  }
  return fmt::format("0x{:02X}", rights);
}

}  // namespace skftool
