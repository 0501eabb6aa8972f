// SKF_EncryptInit, SKF_Encrypt, SKF_EncryptUpdate, SKF_EncryptFinal (also
// exported as SKF_DecryptFinal), SKF_DecryptInit, SKF_Decrypt and
// SKF_DecryptUpdate. SM4 runs in the module's engine, DES, triple DES and
// AES-256 through OpenSSL's EVP; SM1 and SSF33 keys are computed by the
// token, with the chaining IV kept and advanced here.
#include "sessions/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "engines/evp_cipher.h"
#include "engines/sm4.h"
#include "frame/call_frame.h"

namespace skf {
namespace {

struct EvpCiphers {
  uint32_t code;
  const EVP_CIPHER *(*ecb)();
  const EVP_CIPHER *(*cbc)();
};

constexpr EvpCiphers kEvpCiphers[] = {
    {kSymDes, EVP_des_ecb, EVP_des_cbc},
    {kSymTripleDes, EVP_des_ede3, EVP_des_ede3_cbc},
    {kSymAes256, EVP_aes_256_ecb, EVP_aes_256_cbc},
};

const EVP_CIPHER *EvpCipherOf(uint32_t code, uint32_t mode) {
  for (const EvpCiphers &c : kEvpCiphers) {
    if (c.code == code) return mode == kModeEcb ? c.ecb() : mode == kModeCbc ? c.cbc() : nullptr;
  }
  return nullptr;
}

bool Decrypting(const KeyEntry &k) { return k.direction == kDirectionDecrypt; }

// SM4 over len bytes (whole blocks, or any length in OFB), advancing iv as
// the mode chains.
uint32_t Sm4Transform(const KeyEntry &k, const uint8_t *in, uint32_t len, uint8_t *out, uint8_t *iv) {
  const bool decrypt = Decrypting(k);
  switch (k.mode) {
    case kModeEcb:
      return decrypt ? Sm4EcbDecrypt(k.sm4, in, len, out) : Sm4EcbEncrypt(k.sm4, len, in, out);
    case kModeCbc: {
      uint8_t next[kSm4BlockLen];
      if (decrypt) std::memcpy(next, in + len - kSm4BlockLen, kSm4BlockLen);  // before an in-place run overwrites it
      uint32_t rc = decrypt ? Sm4CbcDecrypt(k.sm4, in, iv, len, out) : Sm4CbcEncrypt(k.sm4, in, out, iv, len);
      if (!decrypt) std::memcpy(next, out + len - kSm4BlockLen, kSm4BlockLen);
      if (rc == SAR_OK) std::memcpy(iv, next, kSm4BlockLen);
      return rc;
    }
    case kModeOfb:
      return Sm4OfbCrypt(k.sm4, iv, in, len, out, iv);
    default:
      return SAR_INVALIDPARAMERR;
  }
}

// DES, triple DES or AES-256 in ECB or CBC over whole blocks.
uint32_t EvpTransform(const KeyEntry &k, const uint8_t *in, uint32_t len, uint8_t *out, uint8_t *iv) {
  const EVP_CIPHER *cipher = EvpCipherOf(k.code, k.mode);
  if (cipher == nullptr) return SAR_INVALIDPARAMERR;
  const uint32_t bs = k.cipher().block_len;
  const bool cbc = k.mode == kModeCbc;
  uint8_t next[kMaxCipherBlockLen];
  if (cbc && Decrypting(k)) std::memcpy(next, in + len - bs, bs);
  ULONG written = 0;
  uint32_t rc = Decrypting(k) ? EvpBlockDecrypt(cipher, k.key, cbc ? iv : nullptr, in, len, out, &written)
                              : EvpBlockEncrypt(cipher, k.key, cbc ? iv : nullptr, in, len, out, &written);
  if (rc != SAR_OK) return rc;
  if (written != len) {
    OPENSSL_cleanse(out, written);
    return SAR_FAIL;
  }
  if (cbc && !Decrypting(k)) std::memcpy(next, out + len - bs, bs);
  if (cbc) std::memcpy(iv, next, bs);
  return SAR_OK;
}

uint32_t HostTransform(const KeyEntry &k, const uint8_t *in, uint32_t len, uint8_t *out, uint8_t *iv) {
  if (len == 0) return SAR_OK;
  return k.code == kSymSm4 ? Sm4Transform(k, in, len, out, iv) : EvpTransform(k, in, len, out, iv);
}

// The token's update over whole blocks, all in one call; after CBC the IV
// becomes the last ciphertext block.
uint32_t TokenTransform(const KeyEntry &k, const uint8_t *in, uint32_t len, uint8_t *out, uint8_t *iv) {
  if (k.mode == kModeOfb) return SAR_INVALIDPARAMERR;
  uint8_t iv_arg[kMaxCipherBlockLen];
  std::memcpy(iv_arg, iv, sizeof iv_arg);
  uint32_t out_len = len;
  uint32_t status = TokenCall<&TokenApi::SymCryptUpdate>(k.token_id, k.direction, k.key_index, iv_arg, k.iv_len, in,
                                                         len, out, &out_len);
  if (status != TK_OK) return Translate(status);
  if (out_len != len) {  // whole blocks in give as many bytes out
    OPENSSL_cleanse(out, len);
    return SAR_FAIL;
  }
  if (k.mode == kModeCbc && k.iv_len != 0) std::memcpy(iv, (Decrypting(k) ? in : out) + len - k.iv_len, k.iv_len);
  return SAR_OK;
}

bool Overlap(const uint8_t *a, uint64_t a_len, const uint8_t *b, uint64_t b_len) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + b_len && y < x + a_len;
}

// Transforms the first s bytes of pending ‖ in into out, advancing iv. The
// data is read where it lies, except where the pending bytes shift the
// output against an overlapping input, or the token wants one buffer.
uint32_t TransformJoined(const KeyEntry &k, const uint8_t *in, uint32_t s, uint8_t *out, uint8_t *iv) {
  const uint32_t n = k.pending_len;
  const uint32_t bs = k.cipher().block_len;
  const bool on_host = k.cipher().on_host;
  if (n == 0 && on_host && (in == out || !Overlap(in, s, out, s))) return HostTransform(k, in, s, out, iv);
  if (n != 0 && on_host && !Overlap(in, s - n, out, s)) {
    uint8_t first[kMaxCipherBlockLen];
    std::memcpy(first, k.pending, n);
    std::memcpy(first + n, in, bs - n);
    uint32_t rc = HostTransform(k, first, bs, out, iv);
    OPENSSL_cleanse(first, sizeof first);
    return rc == SAR_OK ? HostTransform(k, in + (bs - n), s - bs, out + bs, iv) : rc;
  }
  std::vector<uint8_t> joined(s);
  std::memcpy(joined.data(), k.pending, n);
  std::memcpy(joined.data() + n, in, s - n);
  uint32_t rc = on_host ? HostTransform(k, joined.data(), s, out, iv) : TokenTransform(k, joined.data(), s, out, iv);
  OPENSSL_cleanse(joined.data(), joined.size());
  return rc;
}

// Removes block padding from a decrypted final block: its last byte p says
// how many bytes go; p above the block size, or above what is there, is
// refused.
uint32_t Unpad(const uint8_t *block, uint32_t len, uint32_t bs, uint32_t *out_len) {
  if (len == 0) return SAR_INDATAERR;
  uint32_t p = block[len - 1];
  if (p > bs || p > len) return SAR_INDATAERR;
  *out_len = len - p;
  return SAR_OK;
}

// The final block's transform into result (room for kCipherFinalMax).
uint32_t TransformFinal(const KeyEntry &k, const uint8_t *block, uint32_t n, uint8_t *result, uint32_t *result_len,
                        uint8_t *iv) {
  if (k.cipher().on_host) {
    *result_len = n;
    return HostTransform(k, block, n, result, iv);
  }
  if (k.mode == kModeOfb) return SAR_INVALIDPARAMERR;
  uint8_t iv_arg[kMaxCipherBlockLen];
  std::memcpy(iv_arg, iv, sizeof iv_arg);
  *result_len = kCipherFinalMax;
  uint32_t status = TokenCall<&TokenApi::SymCryptFinal>(k.token_id, k.direction, k.key_index, 0u, iv_arg, k.iv_len,
                                                        block, n, result, result_len);
  if (status != TK_OK) return Translate(status);
  return *result_len <= kCipherFinalMax ? SAR_OK : SAR_FAIL;
}

}  // namespace

uint32_t CipherSessionInit(HANDLE handle, KeyEntry &k, uint32_t direction, const uint8_t *iv, uint32_t iv_len,
                           uint32_t padding) {
  const uint32_t bs = k.cipher().block_len;
  if (k.mode == kModeEcb) {
    iv_len = 0;
  } else if (iv_len != bs || iv == nullptr) {
    KeyEntryRemove(handle);
    return SAR_INVALIDPARAMERR;
  }
  k.direction = direction;
  k.padding = padding;
  k.iv_len = iv_len;
  OPENSSL_cleanse(k.iv, sizeof k.iv);
  if (iv_len != 0) std::memcpy(k.iv, iv, iv_len);
  OPENSSL_cleanse(k.pending, sizeof k.pending);
  k.pending_len = 0;
  k.DiscardStored();  // a result of the previous message is not this one's
  if (!k.cipher().on_host) {
    uint32_t status = TokenCall<&TokenApi::SymCryptInit>(k.token_id, k.key_index, k.mode, direction,
                                                         static_cast<const uint8_t *>(k.iv), k.iv_len);
    if (status != TK_OK) {
      KeyEntryRemove(handle);
      return Translate(status);
    }
  }
  return SAR_OK;
}

uint64_t CipherUpdateBound(const KeyEntry &k, uint32_t len) { return uint64_t{k.pending_len} + len; }

uint32_t CipherSessionUpdate(KeyEntry &k, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
  if (k.direction == 0) return SAR_NOTINITIALIZEERR;
  const uint32_t bs = k.cipher().block_len;
  const uint64_t t = CipherUpdateBound(k, len);
  if (t > UINT32_MAX) return SAR_INDATALENERR;
  uint32_t s = static_cast<uint32_t>(t - t % bs);
  if (s == t && s != 0 && Decrypting(k) && k.padding == kPaddingBlock) s -= bs;  // the last block waits for the final
  // The bytes kept for later, taken before an in-place run overwrites them.
  uint8_t keep[kMaxCipherBlockLen];
  const uint32_t keep_len = static_cast<uint32_t>(t - s);
  for (uint32_t i = 0; i < keep_len; ++i) {
    uint32_t at = s + i;
    keep[i] = at < k.pending_len ? k.pending[at] : in[at - k.pending_len];
  }
  uint8_t iv[kMaxCipherBlockLen];
  std::memcpy(iv, k.iv, sizeof iv);
  uint32_t rc = s == 0 ? SAR_OK : TransformJoined(k, in, s, out, iv);
  if (rc == SAR_OK) {
    std::memcpy(k.pending, keep, keep_len);
    k.pending_len = keep_len;
    std::memcpy(k.iv, iv, sizeof iv);
    *out_len = s;
  } else {
    OPENSSL_cleanse(out, s);  // nothing of a failed run stays behind
  }
  OPENSSL_cleanse(keep, sizeof keep);
  OPENSSL_cleanse(iv, sizeof iv);
  return rc;
}

uint32_t CipherSessionFinal(KeyEntry &k, uint8_t *out, uint32_t out_cap, uint32_t *out_len) {
  if (k.direction == 0) return SAR_NOTINITIALIZEERR;
  const SymCipher &cipher = k.cipher();
  const uint32_t bs = cipher.block_len;
  uint32_t n = k.pending_len;
  if (n > bs) return SAR_INDATAERR;
  if (k.padding == kPaddingNone && k.mode != kModeOfb && n != 0 && n != bs) return SAR_INDATAERR;
  if (cipher.on_host && k.padding == kPaddingNone && n == 0) {
    *out_len = 0;
    return SAR_OK;
  }
  uint8_t block[kMaxCipherBlockLen];
  std::memcpy(block, k.pending, n);
  if (!Decrypting(k) && k.padding == kPaddingBlock) {
    std::memset(block + n, static_cast<int>(bs - n), bs - n);
    n = bs;
  }
  if (cipher.on_host && Decrypting(k) && k.mode != kModeOfb && n != bs) return SAR_INDATAERR;
  uint8_t result[kCipherFinalMax];
  uint32_t result_len = 0;
  uint8_t iv[kMaxCipherBlockLen];
  std::memcpy(iv, k.iv, sizeof iv);
  uint32_t rc = TransformFinal(k, block, n, result, &result_len, iv);
  if (rc == SAR_OK && Decrypting(k) && k.padding == kPaddingBlock) {
    rc = !cipher.on_host && result_len != bs ? SAR_INDATAERR : Unpad(result, result_len, bs, &result_len);
  }
  if (rc == SAR_OK && result_len > out_cap) {
    *out_len = result_len;
    rc = SAR_BUFFER_TOO_SMALL;
  }
  if (rc == SAR_OK) {
    if (result_len) std::memcpy(out, result, result_len);
    *out_len = result_len;
    OPENSSL_cleanse(k.pending, sizeof k.pending);
    k.pending_len = 0;
    if (k.mode == kModeOfb) std::memcpy(k.iv, iv, sizeof iv);  // only OFB moves on in the final step
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(result, sizeof result);
  OPENSSL_cleanse(iv, sizeof iv);
  return rc;
}

CipherChain::CipherChain(const KeyEntry &k) : pending_len(k.pending_len) {
  std::memcpy(pending, k.pending, sizeof pending);
  std::memcpy(iv, k.iv, sizeof iv);
}

CipherChain::~CipherChain() {
  OPENSSL_cleanse(pending, sizeof pending);
  OPENSSL_cleanse(iv, sizeof iv);
}

void CipherChain::RestoreTo(KeyEntry &k) const {
  std::memcpy(k.pending, pending, sizeof pending);
  k.pending_len = pending_len;
  std::memcpy(k.iv, iv, sizeof iv);
}

uint32_t CipherSessionWhole(KeyEntry &k, const uint8_t *in, uint32_t len, uint8_t *out, uint64_t out_cap,
                            ULONG *out_len) {
  const CipherChain before(k);
  uint32_t head = 0, tail = 0;
  uint32_t rc = CipherSessionUpdate(k, in, len, out, &head);
  if (rc == SAR_OK) {
    uint64_t room = out_cap - head;
    rc = CipherSessionFinal(k, out + head, room > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room), &tail);
    if (rc == SAR_BUFFER_TOO_SMALL) tail += head;  // the whole length needed
  }
  if (rc != SAR_OK) {
    OPENSSL_cleanse(out, head);
    before.RestoreTo(k);
    if (rc == SAR_BUFFER_TOO_SMALL) *out_len = tail;
    return rc;
  }
  *out_len = head + tail;
  return SAR_OK;
}

namespace {

bool ValidPadding(ULONG padding) { return padding == kPaddingNone || padding == kPaddingBlock; }

ULONG Init(HANDLE key, const BLOCKCIPHERPARAM &param, uint32_t direction) {
  return WithKey(key, [&](KeyEntry &k) -> ULONG {
    if (!ValidPadding(param.PaddingType)) return SAR_INVALIDPARAMERR;
    return CipherSessionInit(key, k, direction, param.IV, param.IVLen, param.PaddingType);
  });
}

// The length SKF_Encrypt writes for len more bytes, or SAR_INDATALENERR
// when unpadded ECB or CBC data is not a whole number of blocks.
uint32_t EncryptedLength(const KeyEntry &k, uint32_t len, uint64_t *needed) {
  const uint32_t bs = k.cipher().block_len;
  const uint64_t total = CipherUpdateBound(k, len);  // with what an earlier update left pending
  if (k.padding == kPaddingBlock) {
    *needed = (total / bs + 1) * bs;
  } else {
    if (k.mode != kModeOfb && total % bs != 0) return SAR_INDATALENERR;
    *needed = total;
  }
  return *needed > UINT32_MAX ? SAR_INDATALENERR : SAR_OK;
}

// Hands out a result stored by an earlier call that could not deliver it:
// true when there was one (and *rc is the answer); the input of this call
// is then not processed.
bool HandOutStored(KeyEntry &k, BYTE *out, ULONG *out_len, ULONG *rc) {
  if (out == nullptr || k.stored.empty()) return false;
  *rc = AnswerWithSize(k.stored.data(), static_cast<ULONG>(k.stored.size()), out, out_len);
  if (*rc == SAR_OK) k.DiscardStored();
  return true;
}

// A result the caller's buffer cannot take (none, or too small) is kept for
// the next call; else it is copied out.
ULONG DeliverOrStore(KeyEntry &k, std::vector<uint8_t> &result, uint32_t len, BYTE *out, ULONG *out_len) {
  ULONG rc = AnswerWithSize(result.data(), len, out, out_len);
  if (out == nullptr || rc == SAR_BUFFER_TOO_SMALL) {
    k.DiscardStored();
    k.stored.assign(result.begin(), result.begin() + len);
  }
  OPENSSL_cleanse(result.data(), result.size());
  return rc;
}

ULONG Update(HANDLE key, const BYTE *in, ULONG len, BYTE *out, ULONG *out_len) {
  if (key == nullptr || in == nullptr || len == 0 || out_len == nullptr) return SAR_INVALIDPARAMERR;
  return WithKey(key, [&](KeyEntry &k) -> ULONG {
    ULONG rc;
    if (HandOutStored(k, out, out_len, &rc)) return rc;
    const uint64_t bound = CipherUpdateBound(k, len);
    uint32_t produced = 0;
    if (out != nullptr && *out_len >= bound) {
      rc = CipherSessionUpdate(k, in, len, out, &produced);
      if (rc == SAR_OK) *out_len = produced;
      return rc;
    }
    std::vector<uint8_t> result(bound);
    rc = CipherSessionUpdate(k, in, len, result.data(), &produced);
    return rc == SAR_OK ? DeliverOrStore(k, result, produced, out, out_len) : rc;
  });
}

}  // namespace

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return ExportCall([&]() -> ULONG { return Init(hKey, EncryptParam, kDirectionEncrypt); });
}

ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return ExportCall([&]() -> ULONG {
    if (hKey == nullptr) return SAR_INVALIDPARAMERR;
    return Init(hKey, DecryptParam, kDirectionDecrypt);
  });
}

ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
  return ExportCall([&]() -> ULONG {
    if (hKey == nullptr || pbData == nullptr || ulDataLen == 0 || pulEncryptedLen == nullptr) {
      return SAR_INVALIDPARAMERR;
    }
    return WithKey(hKey, [&](KeyEntry &k) -> ULONG {
      uint64_t needed;
      if (uint32_t rc = EncryptedLength(k, ulDataLen, &needed); rc != SAR_OK) return rc;
      if (pbEncryptedData == nullptr || *pulEncryptedLen < needed) {
        *pulEncryptedLen = static_cast<ULONG>(needed);
        return pbEncryptedData == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
      }
      return CipherSessionWhole(k, pbData, ulDataLen, pbEncryptedData, *pulEncryptedLen, pulEncryptedLen);
    });
  });
}

ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                               ULONG *pulEncryptedLen) {
  return ExportCall([&]() -> ULONG { return Update(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen); });
}

ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                               ULONG *pulDataLen) {
  return ExportCall([&]() -> ULONG { return Update(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen); });
}

ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
  return ExportCall([&]() -> ULONG {
    if (hKey == nullptr || pbEncryptedData == nullptr || ulEncryptedLen == 0 || pulDataLen == nullptr) {
      return SAR_INVALIDPARAMERR;
    }
    return WithKey(hKey, [&](KeyEntry &k) -> ULONG {
      ULONG rc;
      if (HandOutStored(k, pbData, pulDataLen, &rc)) return rc;
      // The result is at most the pending and new input, plus what a token's final adds.
      const uint64_t bound = CipherUpdateBound(k, ulEncryptedLen) + (k.cipher().on_host ? 0 : kCipherFinalMax);
      if (pbData != nullptr && *pulDataLen >= bound) {
        return CipherSessionWhole(k, pbEncryptedData, ulEncryptedLen, pbData, *pulDataLen, pulDataLen);
      }
      std::vector<uint8_t> result(bound);
      ULONG total = 0;
      rc = CipherSessionWhole(k, pbEncryptedData, ulEncryptedLen, result.data(), bound, &total);
      return rc == SAR_OK ? DeliverOrStore(k, result, total, pbData, pulDataLen) : rc;
    });
  });
}

// One function for both directions: the direction of the last Init decides.
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
  return ExportCall([&]() -> ULONG {
    if (hKey == nullptr || pulEncryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithKey(hKey, [&](KeyEntry &k) -> ULONG {
      if (pbEncryptedData == nullptr) {
        *pulEncryptedDataLen = kMaxCipherBlockLen;
        return SAR_OK;
      }
      uint32_t len = *pulEncryptedDataLen;  // written back unchanged when the final leaves it
      const ULONG rc = CipherSessionFinal(k, pbEncryptedData, len, &len);
      *pulEncryptedDataLen = len;
      return rc;
    });
  });
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen)
    SKF_EXPORT_ALIAS(SKF_EncryptFinal, 12);

}  // extern "C"
