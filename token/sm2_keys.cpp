// sm2_keys.cpp - SM2 key pairs in key files: generation, writing,
// unwrapping from an envelope, reading the public key, signing and
// decrypting. A private key never leaves the token: no call hands out the
// content of a private-key file, and using one needs the right to read it
// and the user right of its application.
//
// Key file contents (big-endian values, the rest of the file zero):
//   public-key file (kind 0x11)   0..31 X, 32..63 Y
//   private-key file (kind 0x12)  0..31 d, 32..63 X, 64..95 Y
// A file whose X (or d) is all zero holds no key yet.
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "answer.h"
#include "entry_points.h"
#include "key_files.h"
#include "session.h"
#include "sm2.h"
#include "sm2_keys.h"
#include "sym_keys.h"

namespace lumo::token {
namespace {

constexpr uint32_t kSm2Bits = 256;
constexpr uint32_t kPublicLayout = 2 * kSm2Len;
constexpr uint32_t kPrivateLayout = 3 * kSm2Len;
constexpr uint32_t kSm4 = 0x70;
constexpr uint32_t kSm1 = 0x50;
constexpr uint32_t kSsf33 = 0x60;

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

uint32_t LayoutOf(uint32_t kind) { return kind == TK_FILE_KIND_SM2_PRIVATE ? kPrivateLayout : kPublicLayout; }

TKSTATUS WritableKeyFile(Device& d, uint32_t file_id, uint32_t kind, FileInfo* out) {
  return token::WritableKeyFile(d, file_id, kind, LayoutOf(kind), out);
}

TKSTATUS CurrentKeyFile(Device& d, uint32_t kind, FileInfo* out) {
  return CurrentWritableKeyFile(d, kind, LayoutOf(kind), out);
}

void StorePublic(Device& d, uint32_t file_id, const Sm2PublicKey& pub) {
  d.store.WriteContent(file_id, 0, pub.x.data(), kSm2Len);
  d.store.WriteContent(file_id, kSm2Len, pub.y.data(), kSm2Len);
}

void StorePrivate(Device& d, uint32_t file_id, const uint8_t* key, const Sm2PublicKey& pub) {
  d.store.WriteContent(file_id, 0, key, kSm2Len);
  d.store.WriteContent(file_id, kSm2Len, pub.x.data(), kSm2Len);
  d.store.WriteContent(file_id, 2 * kSm2Len, pub.y.data(), kSm2Len);
}

// The private key d of 32 bytes with its public key, which must be the
// given one when the caller states it.
bool PairFrom(const uint8_t* key, uint32_t key_len, const Sm2PublicKey* stated, Sm2PublicKey* out) {
  if (!key || key_len != kSm2Len || !Sm2PublicOf(key, out)) return false;
  return !stated || *stated == *out;
}

}  // namespace

TKSTATUS LoadPrivate(Device& d, uint32_t file_id, LoadedKey* out) {
  FileInfo f;
  TKSTATUS status = UsablePrivateKeyFile(d, file_id, TK_FILE_KIND_SM2_PRIVATE, kPrivateLayout, &f);
  if (status != TK_OK) return status;
  d.store.ReadContent(file_id, 0, out->d.data(), kSm2Len);
  d.store.ReadContent(file_id, kSm2Len, out->pub.x.data(), kSm2Len);
  d.store.ReadContent(file_id, 2 * kSm2Len, out->pub.y.data(), kSm2Len);
  // A file whose d is no private key, or not the one of the public key
  // beside it (a damaged database), holds no usable key: signing with d = n
  // never returns, and another d signs what its public key does not verify.
  Sm2PublicKey derived;
  return Sm2PublicOf(out->d.data(), &derived) && derived == out->pub ? TK_OK : TK_DATA_INVALID;
}

namespace {

SecretBytes PrivateContent(Device& d, const FileInfo& f) {
  SecretBytes content(kPrivateLayout);
  d.store.ReadContent(f.file_id, 0, content.data(), kPrivateLayout);
  return content;
}

// d, X and Y of a private-key file's content, checked as LoadPrivate checks
// them, built for OpenSSL.
TKSTATUS BuildPrivate(const SecretBytes& content, BuiltSm2Key* out) {
  LoadedKey key;
  std::copy(content.data(), content.data() + kSm2Len, key.d.data());
  std::copy(content.data() + kSm2Len, content.data() + 2 * kSm2Len, key.pub.x.begin());
  std::copy(content.data() + 2 * kSm2Len, content.data() + 3 * kSm2Len, key.pub.y.begin());
  Sm2PublicKey derived;
  if (!Sm2PublicOf(key.d.data(), &derived) || !(derived == key.pub)) return TK_DATA_INVALID;
  out->key = Sm2PrivateKey::Build(key.d.data(), key.pub);
  return out->key ? TK_OK : TK_FAIL;
}

}  // namespace

TKSTATUS LoadBuiltPrivate(Device& d, uint32_t file_id, Sm2PrivateKey** out) {
  BuiltSm2Key* built = nullptr;
  TKSTATUS status = KeptPrivateKey(d, d.conn.sm2_keys, file_id, TK_FILE_KIND_SM2_PRIVATE, kPrivateLayout,
                                   PrivateContent, BuildPrivate, &built);
  if (status == TK_OK) *out = built->key.get();
  return status;
}

TKSTATUS LoadPublic(Device& d, uint32_t file_id, Sm2PublicKey* out) {
  FileInfo f;
  if (TKSTATUS status = ReadableKeyFile(d, file_id, TK_FILE_KIND_SM2_PUBLIC, kPublicLayout, &f); status != TK_OK)
    return status;
  d.store.ReadContent(file_id, 0, out->x.data(), kSm2Len);
  d.store.ReadContent(file_id, kSm2Len, out->y.data(), kSm2Len);
  return AllZero(out->x.data(), kSm2Len) ? TK_DATA_INVALID : TK_OK;
}

bool PublicFrom(const uint8_t* x, uint32_t x_len, const uint8_t* y, uint32_t y_len, Sm2PublicKey* out) {
  if (!x || !y || x_len != kSm2Len || y_len != kSm2Len) return false;
  std::copy(x, x + kSm2Len, out->x.begin());
  std::copy(y, y + kSm2Len, out->y.begin());
  return Sm2OnCurve(*out);
}

namespace impl {

TKSTATUS GenSM2KeyPair(uint32_t dev, uint32_t bits, uint32_t pub_id, uint32_t pri_id) {
  if (bits != kSm2Bits || pub_id == pri_id) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    FileInfo pub_file, pri_file;
    TKSTATUS status = WritableKeyFile(d, pub_id, TK_FILE_KIND_SM2_PUBLIC, &pub_file);
    if (status == TK_OK) status = WritableKeyFile(d, pri_id, TK_FILE_KIND_SM2_PRIVATE, &pri_file);
    if (status != TK_OK) return status;
    SecretBytes key;
    Sm2PublicKey pub;
    if (!Sm2Generate(&key, &pub)) return TK_FAIL;
    StorePublic(d, pub_id, pub);
    StorePrivate(d, pri_id, key.data(), pub);
    return TK_OK;
  });
}

TKSTATUS ReadSM2PubKey(uint32_t dev, uint8_t* x, uint32_t* x_len, uint8_t* y, uint32_t* y_len) {
  if (!x || !y || !x_len || !y_len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    if (!d.conn.current_file) return TK_FILE_NOT_FOUND;
    Sm2PublicKey pub;
    if (TKSTATUS status = LoadPublic(d, *d.conn.current_file, &pub); status != TK_OK) return status;
    if (*x_len < kSm2Len || *y_len < kSm2Len) {
      *x_len = *y_len = kSm2Len;
      return TK_BUFFER_TOO_SMALL;
    }
    std::copy(pub.x.begin(), pub.x.end(), x);
    std::copy(pub.y.begin(), pub.y.end(), y);
    *x_len = *y_len = kSm2Len;
    return TK_OK;
  });
}

TKSTATUS WriteSM2PubKey(uint32_t dev, const TokenSm2KeyRecord* record) {
  Sm2PublicKey pub;
  if (!record || record->bits != kSm2Bits || !PublicFrom(record->x, record->x_len, record->y, record->y_len, &pub))
    return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    FileInfo f;
    if (TKSTATUS status = CurrentKeyFile(d, TK_FILE_KIND_SM2_PUBLIC, &f); status != TK_OK) return status;
    StorePublic(d, f.file_id, pub);
    return TK_OK;
  });
}

TKSTATUS WriteSM2PriKey(uint32_t dev, const TokenSm2KeyRecord* record) {
  if (!record || record->bits != kSm2Bits) return TK_INVALID_PARAM;
  Sm2PublicKey stated, pub;
  bool has_public = record->x && record->y;
  if (has_public && !PublicFrom(record->x, record->x_len, record->y, record->y_len, &stated)) return TK_INVALID_PARAM;
  if (!PairFrom(record->d, record->d_len, has_public ? &stated : nullptr, &pub)) return TK_DATA_INVALID;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    FileInfo f;
    if (TKSTATUS status = CurrentKeyFile(d, TK_FILE_KIND_SM2_PRIVATE, &f); status != TK_OK) return status;
    StorePrivate(d, f.file_id, record->d, pub);
    return TK_OK;
  });
}

TKSTATUS SM2ImportSymKey(uint32_t dev, uint32_t alg, uint32_t, const uint8_t* cipher, uint32_t len, uint32_t pri_id,
                         uint32_t, uint32_t, uint32_t* key_index) {
  if (alg == kSm1 || alg == kSsf33) return TK_NOT_SUPPORTED;
  if (!cipher || len < kSm2CipherOverhead || !key_index) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    LoadedKey key;
    if (TKSTATUS status = LoadPrivate(d, pri_id, &key); status != TK_OK) return status;
    SecretBytes plain;
    if (!Sm2DecryptString(key.d.data(), key.pub, cipher, len, &plain)) return TK_DATA_INVALID;
    if (TKSTATUS status = CheckSymKey(alg, plain.size()); status != TK_OK) return status;
    return KeepSymKey(d.conn, alg, plain.data(), plain.size(), key_index);
  });
}

// The symmetric key under key_index has done its work once the private key
// it unwrapped is stored (or refused): it is released either way, so that
// imports do not use up the connection's key indexes.
TKSTATUS ImportSM2KeyPair(uint32_t dev, uint32_t key_index, uint32_t pub_id, uint32_t pri_id, const uint8_t* x,
                          uint32_t x_len, const uint8_t* y, uint32_t y_len, const uint8_t* d_enc, uint32_t d_len) {
  if (pub_id == pri_id || !d_enc || d_len != kSm2Len) return TK_INVALID_PARAM;
  Sm2PublicKey stated;
  if (!PublicFrom(x, x_len, y, y_len, &stated)) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kWrite, [&](Device& d) -> TKSTATUS {
    const SymKey* wrapping = FindSymKey(d.conn, key_index);
    if (!wrapping) return TK_INVALID_PARAM;
    SymKey wrap_key = *wrapping;
    DestroySymKey(d.conn, key_index);
    if (wrap_key.alg != kSm4) return TK_NOT_SUPPORTED;
    FileInfo pub_file, pri_file;
    TKSTATUS status = WritableKeyFile(d, pub_id, TK_FILE_KIND_SM2_PUBLIC, &pub_file);
    if (status == TK_OK) status = WritableKeyFile(d, pri_id, TK_FILE_KIND_SM2_PRIVATE, &pri_file);
    if (status != TK_OK) return status;
    uint8_t key[kSm2Len];
    WipeOnExit wipe(key);
    Sm2PublicKey pub;
    if (!EcbDecrypt(wrap_key, d_enc, kSm2Len, key) || !PairFrom(key, kSm2Len, &stated, &pub)) return TK_DATA_INVALID;
    StorePublic(d, pub_id, pub);
    StorePrivate(d, pri_id, key, pub);
    return TK_OK;
  });
}

TKSTATUS SM2Sign(uint32_t dev, uint32_t pri_id, const uint16_t*, uint32_t, uint32_t, uint32_t, const uint8_t* data,
                 uint32_t len, uint8_t* sig, uint32_t* sig_len) {
  if (!data || len == 0 || !sig_len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    Sm2PrivateKey* key = nullptr;
    if (TKSTATUS status = LoadBuiltPrivate(d, pri_id, &key); status != TK_OK) return status;
    uint8_t rs[2 * kSm2Len];
    if (!key->Sign(data, len, rs)) return TK_FAIL;
    return AnswerBytes(rs, sizeof rs, sig, sig_len);
  });
}

TKSTATUS SM2Decrypt(uint32_t dev, uint32_t pri_id, const uint8_t* cipher, uint32_t cipher_len, uint8_t* plain,
                    uint32_t* plain_len) {
  if (!cipher || cipher_len < kSm2CipherOverhead || !plain_len) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) -> TKSTATUS {
    Sm2PrivateKey* key = nullptr;
    if (TKSTATUS status = LoadBuiltPrivate(d, pri_id, &key); status != TK_OK) return status;
    SecretBytes out;
    if (!key->Decrypt(cipher, cipher_len, &out)) return TK_DATA_INVALID;
    return AnswerBytes(out.data(), out.size(), plain, plain_len);
  });
}

}  // namespace impl
}  // namespace lumo::token
