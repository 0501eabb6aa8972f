// rsa_keys.cpp - RSA key pairs in key files: generation, writing, unwrapping
// from an envelope, reading the public key, signing, decrypting and
// unwrapping session keys. A private key never leaves the token: no call
// hands out the content of a private-key file, and using one needs the right
// to read it and the user right of its application. The file layouts are
// those of rsa.h.
#include <openssl/crypto.h>

#include <algorithm>

#include "answer.h"
#include "entry_points.h"
#include "key_files.h"
#include "rsa.h"
#include "session.h"
#include "sym_keys.h"

namespace lumo::token::impl {
namespace {

constexpr uint32_t kPublicPart = 1;
constexpr uint32_t kPrivatePart = 3;
constexpr uint32_t kSm1 = 0x50;
constexpr uint32_t kSsf33 = 0x60;

// The content of a key file as far as a key can reach: no key layout is
// longer than a 2048-bit private key's, so no more is read (or allocated),
// whatever size the file's row states.
SecretBytes ContentOf(Device& d, const FileInfo& f) {
  const uint32_t len = std::min(f.size, RsaPrivateLayout(2048));
  SecretBytes content(len);
  d.store.ReadContent(f.file_id, 0, content.data(), len);
  return content;
}

void PutContent(Device& d, uint32_t file_id, const uint8_t* content, size_t len) {
  d.store.WriteContent(file_id, 0, content, static_cast<uint32_t>(len));
}

// Stores the two files of a whole key pair.
TKSTATUS StorePair(Device& d, uint32_t pub_id, uint32_t pri_id, const rsa_st* rsa) {
  const uint32_t bits = RsaBits(rsa);
  FileInfo pub_file, pri_file;
  TKSTATUS status = WritableKeyFile(d, pub_id, TK_FILE_KIND_RSA_PUBLIC, RsaPublicLayout(bits), &pub_file);
  if (status == TK_OK) status = WritableKeyFile(d, pri_id, TK_FILE_KIND_RSA_PRIVATE, RsaPrivateLayout(bits), &pri_file);
  if (status != TK_OK) return status;
  std::vector<uint8_t> pub = RsaPublicFile(rsa);
  SecretBytes pri = RsaPrivateFile(rsa);
  if (pub.empty() || pri.empty()) return TK_FAIL;
  PutContent(d, pub_id, pub.data(), pub.size());
  PutContent(d, pri_id, pri.data(), pri.size());
  return TK_OK;
}

// Stores one file's part of a key into the current file.
TKSTATUS StoreCurrent(Device& d, uint32_t kind, uint32_t need, const uint8_t* content, size_t len) {
  FileInfo f;
  if (TKSTATUS status = CurrentWritableKeyFile(d, kind, need, &f); status != TK_OK) return status;
  PutContent(d, f.file_id, content, len);
  return TK_OK;
}

// The private key of a file, for use on the token: the key built before
// when the file still holds what it was built from, else built anew.
TKSTATUS LoadPrivate(Device& d, uint32_t file_id, rsa_st** out) {
  BuiltRsaKey* built = nullptr;
  TKSTATUS status = KeptPrivateKey(d, d.conn.rsa_keys, file_id, TK_FILE_KIND_RSA_PRIVATE, kRsaHeaderLen, ContentOf,
                                   [](const SecretBytes& content, BuiltRsaKey* fresh) {
                                     fresh->key = RsaFromPrivateFile(content.data(), content.size());
                                     return fresh->key ? TK_OK : TK_DATA_INVALID;
                                   },
                                   &built);
  if (status == TK_OK) *out = built->key.get();
  return status;
}

// Decrypts a PKCS #1 v1.5 ciphertext with the private key of a file.
TKSTATUS DecryptWith(Device& d, uint32_t pri_id, const uint8_t* in, uint32_t in_len, SecretBytes* out) {
  rsa_st* key = nullptr;
  if (TKSTATUS status = LoadPrivate(d, pri_id, &key); status != TK_OK) return status;
  return RsaDecrypt(key, in, in_len, out) ? TK_OK : TK_DATA_INVALID;
}

}  // namespace

// The key is made before the token's transaction starts: a 2048-bit key
// takes long enough that holding the token meanwhile would stall other
// processes.
TKSTATUS GenRSAKeyPair(uint32_t dev, uint32_t bits, uint32_t, uint32_t pub_id, uint32_t pri_id) {
  if (!RsaBitsSupported(bits) || pub_id == pri_id) return TK_INVALID_PARAM;
  RsaKey rsa = RsaGenerate(bits);
  if (!rsa) return TK_FAIL;
  return WithDevice(dev, Access::kWrite, [&](Device& d) { return StorePair(d, pub_id, pri_id, rsa.get()); });
}

TKSTATUS ReadRSAPubKey(uint32_t dev, uint8_t* n, uint32_t* n_len, uint8_t* e, uint32_t* e_len) {
  if (!n || !e || !n_len || !e_len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    FileInfo f;
    if (TKSTATUS status = CurrentReadableKeyFile(d, TK_FILE_KIND_RSA_PUBLIC, kRsaHeaderLen, &f); status != TK_OK)
      return status;
    SecretBytes content = ContentOf(d, f);
    RsaKey key = RsaFromPublicFile(content.data(), content.size());
    if (!key) return TK_DATA_INVALID;
    std::vector<uint8_t> modulus, exponent;
    RsaPublicParts(key.get(), &modulus, &exponent);
    if (*n_len < modulus.size() || *e_len < exponent.size()) {
      *n_len = static_cast<uint32_t>(modulus.size());
      *e_len = static_cast<uint32_t>(exponent.size());
      return TK_BUFFER_TOO_SMALL;
    }
    AnswerBytes(modulus, n, n_len);
    return AnswerBytes(exponent, e, e_len);
  });
}

TKSTATUS WriteRSAPubKey(uint32_t dev, const TokenRsaKeyRecord* record) {
  if (!record || record->one != 1 || record->part != kPublicPart) return TK_INVALID_PARAM;
  RsaKey key = RsaPublicFromRecord(*record);
  if (!key) return TK_INVALID_PARAM;
  std::vector<uint8_t> content = RsaPublicFile(key.get());
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    return StoreCurrent(d, TK_FILE_KIND_RSA_PUBLIC, static_cast<uint32_t>(content.size()), content.data(),
                        content.size());
  });
}

// The pair is checked whole (primes, exponents, CRT values) before the
// token's transaction starts.
TKSTATUS WriteRSAPriKey(uint32_t dev, const TokenRsaKeyRecord* record) {
  if (!record || record->one != 1 || record->part != kPrivatePart) return TK_INVALID_PARAM;
  RsaKey key = RsaPrivateFromRecord(*record);
  if (!key) return TK_DATA_INVALID;
  SecretBytes content = RsaPrivateFile(key.get());
  if (content.empty()) return TK_DATA_INVALID;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    return StoreCurrent(d, TK_FILE_KIND_RSA_PRIVATE, static_cast<uint32_t>(content.size()), content.data(),
                        content.size());
  });
}

TKSTATUS RSAImportSymKey(uint32_t dev, uint32_t alg, uint32_t, const uint8_t* wrapped, uint32_t len, uint32_t pri_id,
                         uint32_t, uint32_t, uint32_t* key_index) {
  if (alg == kSm1 || alg == kSsf33) return TK_NOT_SUPPORTED;
  if (!wrapped || len == 0 || !key_index) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    SecretBytes plain;
    if (TKSTATUS status = DecryptWith(d, pri_id, wrapped, len, &plain); status != TK_OK) return status;
    if (TKSTATUS status = CheckSymKey(alg, plain.size()); status != TK_OK) return status;
    return KeepSymKey(d.conn, alg, plain.data(), plain.size(), key_index);
  });
}

// The key pair arrives as a PKCS #1 RSAPrivateKey in DER, padded to whole
// blocks and encrypted in ECB mode with the key under key_index. That key
// has done its work once the pair is stored (or refused): it is released
// either way, so that imports do not use up the connection's key indexes.
TKSTATUS ImportRSAKeyPair(uint32_t dev, uint32_t key_index, uint32_t pub_id, uint32_t pri_id, const uint8_t* data,
                          uint32_t len) {
  if (pub_id == pri_id || !data || len == 0) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kWrite, [&](Device& d) -> TKSTATUS {
    const SymKey* wrapping = FindSymKey(d.conn, key_index);
    if (!wrapping) return TK_INVALID_PARAM;
    SymKey wrap_key = *wrapping;
    DestroySymKey(d.conn, key_index);
    if (wrap_key.alg == kSm1 || wrap_key.alg == kSsf33) return TK_NOT_SUPPORTED;
    SecretBytes der(len);
    if (!EcbDecrypt(wrap_key, data, len, der.data())) return TK_DATA_INVALID;
    RsaKey rsa = RsaPrivateFromDer(der.data(), der.size());
    if (!rsa) return TK_DATA_INVALID;
    return StorePair(d, pub_id, pri_id, rsa.get());
  });
}

TKSTATUS RSASign(uint32_t dev, uint32_t pri_id, uint32_t, const uint8_t* data, uint32_t len, uint8_t* sig,
                 uint32_t* sig_len, uint32_t, uint32_t) {
  if (!data || len == 0 || !sig_len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    rsa_st* key = nullptr;
    if (TKSTATUS status = LoadPrivate(d, pri_id, &key); status != TK_OK) return status;
    std::vector<uint8_t> signature;
    if (!RsaSign(key, data, len, &signature)) return TK_DATA_LEN_INVALID;
    return AnswerBytes(signature, sig, sig_len);
  });
}

TKSTATUS RSADecrypt(uint32_t dev, uint32_t pri_id, uint32_t, const uint8_t* in, uint32_t in_len, uint8_t* out,
                    uint32_t* out_len, uint32_t, uint32_t) {
  if (!in || in_len == 0 || !out_len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    SecretBytes plain;
    if (TKSTATUS status = DecryptWith(d, pri_id, in, in_len, &plain); status != TK_OK) return status;
    return AnswerBytes(plain.data(), plain.size(), out, out_len);
  });
}

}  // namespace lumo::token::impl
