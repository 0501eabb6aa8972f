#include "codec.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "sar.h"

namespace skftool {
namespace {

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string BioText(BIO *bio) {
  char *data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Builds a public key of the given type from OpenSSL parameters and writes
// it as a PEM SubjectPublicKeyInfo.
std::string PublicKeyPem(const char *key_type, OSSL_PARAM_BLD *builder) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, key_type, nullptr));
  EVP_PKEY *raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return {};
  }
  PkeyPtr key(raw);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  return BioText(bio.get());
}

enum class AlgKind { kSymmetric, kAsymmetric, kHash };

struct Algorithm {
  ULONG id;
  const char *name;
  AlgKind kind;
};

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
    if (a.kind == kind && (mask & a.id) == a.id) names.emplace_back(a.name);
  }
  return names;
}

struct RightsEntry {
  ULONG value;
  const char *name;
};
constexpr std::array kRights{
    RightsEntry{SECURE_ADM_ACCOUNT, "admin"},
    RightsEntry{SECURE_USER_ACCOUNT, "user"},
    RightsEntry{SECURE_ANYONE_ACCOUNT, "anyone"},
    RightsEntry{SECURE_NEVER_ACCOUNT, "never"},
};

}  // namespace

std::string ToHex(const uint8_t *data, size_t len) {
  std::string hex(2 * len + 1, '\0');
  size_t written = 0;
  if (len == 0 || OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), &written, data, len, '\0') != 1) return {};
  hex.resize(written - 1);  // the count includes the terminating NUL
  return hex;
}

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
    std::cout.flush();
    if (!std::cout) FileFailure("write", "to standard output", errno ? errno : EIO);
    return;
  }
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) FileFailure("write", path, errno ? errno : EIO);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) FileFailure("write", path, errno ? errno : EIO);
}

namespace {

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;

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
  if (p != der.data() + der.size())
    throw ToolError(fmt::format("{} bytes follow the certificate; give one certificate (or --raw)",
                                der.data() + der.size() - p));
}

}  // namespace

Bytes CertificateDer(const Bytes &file) {
  if (!IsPem(file)) {
    CheckDerCertificate(file);
    return file;
  }
  BioPtr bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw ToolError("the PEM input holds no X.509 certificate; --raw imports any bytes");
  X509Ptr second(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // the end of the input is not a failure
  if (second) throw ToolError("the PEM input holds more than one certificate; give one");
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) throw ToolError("the certificate cannot be encoded as DER");
  Bytes der(static_cast<size_t>(len));
  unsigned char *out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

std::string CertificatePem(const Bytes &der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) {
    throw ToolError("cannot encode the certificate as PEM");
  }
  return BioText(bio.get());
}

std::string RsaPublicKeyPem(const RSAPUBLICKEYBLOB &blob) {
  size_t n_len = blob.BitLen / 8;
  if (blob.BitLen % 8 != 0 || n_len == 0 || n_len > sizeof blob.Modulus) return {};
  BnPtr n(BN_bin2bn(blob.Modulus + sizeof blob.Modulus - n_len, static_cast<int>(n_len), nullptr));
  BnPtr e(BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr));
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return {};
  }
  return PublicKeyPem("RSA", builder.get());
}

std::string EccPublicKeyPem(const ECCPUBLICKEYBLOB &blob) {
  constexpr size_t kCoordinate = 32;  // SM2 on its 256-bit curve
  if (blob.BitLen != 8 * kCoordinate) return {};
  Bytes point{0x04};
  point.insert(point.end(), blob.XCoordinate + sizeof blob.XCoordinate - kCoordinate,
               blob.XCoordinate + sizeof blob.XCoordinate);
  point.insert(point.end(), blob.YCoordinate + sizeof blob.YCoordinate - kCoordinate,
               blob.YCoordinate + sizeof blob.YCoordinate);
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return {};
  }
  return PublicKeyPem("SM2", builder.get());
}

std::vector<std::string> SymmetricAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kSymmetric); }
std::vector<std::string> AsymmetricAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kAsymmetric); }
std::vector<std::string> HashAlgorithms(ULONG mask) { return AlgorithmsIn(mask, AlgKind::kHash); }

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

std::string RightsName(ULONG rights) {
  for (const RightsEntry &r : kRights) {
    if (rights == r.value) return r.name;
  }
  return fmt::format("0x{:02X}", rights);
}

}  // namespace skftool
