// SKF_EncryptInit, SKF_Encrypt, SKF_EncryptUpdate, SKF_EncryptFinal (also
// exported as SKF_DecryptFinal), SKF_DecryptInit, SKF_Decrypt and
// SKF_DecryptUpdate. SM4 runs in the module's engine, DES, triple DES and
// AES-256 through OpenSSL's EVP; SM1 and SSF33 keys are computed by the
// token, with the chaining IV kept and advanced here.
#include "sessions/cipher.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "engines/evp_cipher.h"
#include "engines/sm4.h"
#include "engines/wipe.h"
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

bool Decrypting(const KeyEntry &k) { return k.direction == CipherDirection::kDecrypt; }
uint32_t DirectionCode(const KeyEntry &k) { return static_cast<uint32_t>(k.direction); }
bool PadsOnEncrypt(const KeyEntry &k) { return !Decrypting(k) && k.padding == kPaddingBlock; }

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
    SecureWipe(out, written);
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
  uint32_t status = TokenCall<&TokenApi::SymCryptUpdate>(k.token_id, DirectionCode(k), k.key_index, iv_arg, k.iv_len, in,
                                                         len, out, &out_len);
  if (status != TK_OK) return Translate(status);
  if (out_len != len) {  // whole blocks in give as many bytes out
    SecureWipe(out, len);
    return SAR_FAIL;
  }
  if (k.mode == kModeCbc && k.iv_len != 0) std::memcpy(iv, (Decrypting(k) ? in : out) + len - k.iv_len, k.iv_len);
  return SAR_OK;
}

// The cap a step is given: the room of its buffer, at most what a length holds.
uint32_t CapOf(uint64_t room) { return room > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room); }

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
    SecureWipe(first, sizeof first);
    return rc == SAR_OK ? HostTransform(k, in + (bs - n), s - bs, out + bs, iv) : rc;
  }
  std::vector<uint8_t> joined(s);
  std::memcpy(joined.data(), k.pending, n);
  std::memcpy(joined.data() + n, in, s - n);
  uint32_t rc = on_host ? HostTransform(k, joined.data(), s, out, iv) : TokenTransform(k, joined.data(), s, out, iv);
  SecureWipe(joined.data(), joined.size());
  return rc;
}

// Removes block padding from a decrypted final block: its last byte p says
// how many bytes go, and each of those p bytes must be p. A p of 0, above
// the block size or above what is there is refused, as is any other pad
// byte that differs.
uint32_t Unpad(const uint8_t *block, uint32_t len, uint32_t bs, uint32_t *out_len) {
  if (len == 0) return SAR_INDATAERR;
  const uint32_t p = block[len - 1];
  if (p == 0 || p > bs || p > len) return SAR_INDATAERR;
  uint8_t differs = 0;
  for (uint32_t i = len - p; i < len; ++i) differs |= static_cast<uint8_t>(block[i] ^ p);
  if (differs != 0) return SAR_INDATAERR;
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
  uint32_t status = TokenCall<&TokenApi::SymCryptFinal>(k.token_id, DirectionCode(k), k.key_index, 0u, iv_arg, k.iv_len,
                                                        block, n, result, result_len);
  if (status != TK_OK) return Translate(status);
  return *result_len <= kCipherFinalMax ? SAR_OK : SAR_FAIL;
}

// The final's first step: the last block, which is the pending input,
// padded when encrypting with padding. What cannot be finished is refused.
uint32_t BuildLastBlock(const KeyEntry &k, uint8_t *block, uint32_t *block_len) {
  const uint32_t bs = k.cipher().block_len;
  uint32_t n = k.pending_len;
  if (n > bs) return SAR_INDATAERR;
  if (k.padding == kPaddingNone) {
    if (k.mode != kModeOfb && n != 0 && n != bs) return SAR_INDATAERR;
  } else if (Decrypting(k) && k.cipher().on_host && k.mode != kModeOfb && n != bs) {
    return SAR_INDATAERR;  // a padded message ends in a whole block
  }
  std::memcpy(block, k.pending, n);
  if (PadsOnEncrypt(k)) {
    std::memset(block + n, static_cast<int>(bs - n), bs - n);
    n = bs;
  }
  *block_len = n;
  return SAR_OK;
}

// The final's last step: removes the padding of a decrypted message, copies
// the result out and moves the key on (pending input emptied; only OFB moves
// the chaining value, to iv, in the final step). Nothing changes when it
// refuses.
uint32_t UnpadAndCommit(KeyEntry &k, const uint8_t *result, uint32_t result_len, const uint8_t *iv, uint8_t *out,
                        uint32_t out_cap, uint32_t *out_len) {
  const uint32_t bs = k.cipher().block_len;
  if (Decrypting(k) && k.padding == kPaddingBlock) {
    if (!k.cipher().on_host && result_len != bs) return SAR_INDATAERR;
    if (uint32_t rc = Unpad(result, result_len, bs, &result_len); rc != SAR_OK) return rc;
  }
  if (result_len > out_cap) {
    *out_len = result_len;
    return SAR_BUFFER_TOO_SMALL;
  }
  if (result_len != 0) std::memcpy(out, result, result_len);
  *out_len = result_len;
  SecureWipe(k.pending, sizeof k.pending);
  k.pending_len = 0;
  if (k.mode == kModeOfb) std::memcpy(k.iv, iv, sizeof k.iv);
  return SAR_OK;
}

}  // namespace

uint32_t CipherSessionInit(HANDLE handle, KeyEntry &k, CipherDirection direction, const uint8_t *iv,
                           uint32_t iv_len, uint32_t padding) {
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
  SecureWipe(k.iv, sizeof k.iv);
  if (iv_len != 0) std::memcpy(k.iv, iv, iv_len);
  SecureWipe(k.pending, sizeof k.pending);
  k.pending_len = 0;
  k.DiscardStored();  // a result of the previous message is not this one's
  if (!k.cipher().on_host) {
    uint32_t status = TokenCall<&TokenApi::SymCryptInit>(k.token_id, k.key_index, k.mode, DirectionCode(k),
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
  if (k.direction == CipherDirection::kNotInitialised) return SAR_NOTINITIALIZEERR;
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
    SecureWipe(out, s);  // nothing of a failed run stays behind
  }
  SecureWipe(keep, sizeof keep);
  SecureWipe(iv, sizeof iv);
  return rc;
}

uint32_t CipherSessionFinal(KeyEntry &k, uint8_t *out, uint32_t out_cap, uint32_t *out_len) {
  if (k.direction == CipherDirection::kNotInitialised) return SAR_NOTINITIALIZEERR;
  uint8_t block[kMaxCipherBlockLen];
  uint32_t block_len = 0;
  uint8_t result[kCipherFinalMax];
  uint32_t result_len = 0;
  uint8_t iv[kMaxCipherBlockLen];
  std::memcpy(iv, k.iv, sizeof iv);
  uint32_t rc = BuildLastBlock(k, block, &block_len);
  if (rc == SAR_OK) rc = TransformFinal(k, block, block_len, result, &result_len, iv);
  if (rc == SAR_OK) rc = UnpadAndCommit(k, result, result_len, iv, out, out_cap, out_len);
  SecureWipe(block, sizeof block);
  SecureWipe(result, sizeof result);
  SecureWipe(iv, sizeof iv);
  return rc;
}

CipherChain::~CipherChain() {
  SecureWipe(pending, sizeof pending);
  SecureWipe(iv, sizeof iv);
}

StoredResult::StoredResult(CipherCall call, size_t room) : kind(call), bytes(room == 0 ? 1 : room) {}

StoredResult::~StoredResult() {
  if (!bytes.empty()) SecureWipe(bytes.data(), bytes.size());
}

CipherChain ChainOf(const KeyEntry &k) {
  CipherChain chain;
  std::memcpy(chain.pending, k.pending, sizeof chain.pending);
  chain.pending_len = k.pending_len;
  std::memcpy(chain.iv, k.iv, sizeof chain.iv);
  return chain;
}

void RestoreChain(KeyEntry &k, const CipherChain &chain) {
  std::memcpy(k.pending, chain.pending, sizeof k.pending);
  k.pending_len = chain.pending_len;
  std::memcpy(k.iv, chain.iv, sizeof k.iv);
}

uint32_t CipherSessionWhole(KeyEntry &k, const uint8_t *in, uint32_t len, uint8_t *out, uint64_t out_cap,
                            uint32_t *out_len) {
  ChainGuard guard(k);
  uint32_t head = 0, tail = 0;
  uint32_t rc = CipherSessionUpdate(k, in, len, out, &head);
  if (rc == SAR_OK) {
    rc = CipherSessionFinal(k, out + head, CapOf(out_cap - head), &tail);
    if (rc == SAR_BUFFER_TOO_SMALL) tail += head;  // the whole length needed
  }
  if (rc != SAR_OK) {
    SecureWipe(out, head);
    if (rc == SAR_BUFFER_TOO_SMALL) *out_len = tail;
    return rc;
  }
  guard.Commit();
  *out_len = head + tail;
  return SAR_OK;
}

namespace {

bool ValidPadding(ULONG padding) { return padding == kPaddingNone || padding == kPaddingBlock; }

ULONG Init(HANDLE key, const BLOCKCIPHERPARAM &param, CipherDirection direction) {
  return WithKey(key, [&](KeyEntry &k) -> ULONG {
    if (!ValidPadding(param.PaddingType)) return SAR_INVALIDPARAMERR;
    return CipherSessionInit(key, k, direction, param.IV, param.IVLen, param.PaddingType);
  });
}

// The most each kind of call writes, so that a buffer of that size takes
// the result directly. On the host the final writes the pending input, or
// one block when encrypting with padding; a token's final up to 64 bytes.
uint64_t FinalBound(const KeyEntry &k) {
  if (!k.cipher().on_host) return kCipherFinalMax;
  return PadsOnEncrypt(k) ? k.cipher().block_len : k.pending_len;
}

uint64_t OneCallBound(const KeyEntry &k, uint32_t len) {
  const uint64_t total = CipherUpdateBound(k, len);
  if (!k.cipher().on_host) return total + kCipherFinalMax;
  const uint32_t bs = k.cipher().block_len;
  return PadsOnEncrypt(k) ? (total / bs + 1) * bs : total;
}

// SKF_Encrypt refuses unpadded ECB or CBC data (with what an earlier update
// left pending) that is not a whole number of blocks before anything runs.
uint32_t CheckEncryptLength(const KeyEntry &k, uint32_t len) {
  const uint64_t total = CipherUpdateBound(k, len);
  const bool whole_blocks = total % k.cipher().block_len == 0;
  return k.padding == kPaddingNone && k.mode != kModeOfb && !whole_blocks ? SAR_INDATALENERR : SAR_OK;
}

// Hands the stored result to the caller under the size rule; once a buffer
// takes it, the key's chain moves on past it and the result is gone.
ULONG HandOutStored(KeyEntry &k, BYTE *out, ULONG *out_len) {
  const std::vector<uint8_t> &bytes = k.stored->bytes;
  const ULONG rc = AnswerWithSize(bytes.data(), static_cast<ULONG>(bytes.size()), out, out_len);
  if (out != nullptr && rc == SAR_OK) {
    RestoreChain(k, k.stored->after);
    k.DiscardStored();
  }
  return rc;
}

// The one rule of every cipher call with an output: a result stored by an
// earlier call of the same kind is handed out and this call's input is not
// processed (a stored result of another kind is dropped, leaving the key
// where it was before that result was computed). Otherwise run(out, cap,
// &written) computes the result: straight into the caller's buffer when it
// can take the most the call writes (bound), else into a working buffer
// whose result is stored, so that a size query or a buffer too small is
// answered from it and the work is never done twice.
template <typename Run>
ULONG CallWithStoredResult(KeyEntry &k, CipherCall kind, uint64_t bound, BYTE *out, ULONG *out_len, Run &&run) {
  if (k.stored && k.stored->kind != kind) k.DiscardStored();
  if (!k.stored) {
    uint32_t written = 0;
    if (out != nullptr && *out_len >= bound) {
      const uint32_t rc = run(out, uint64_t{*out_len}, &written);
      if (rc == SAR_OK) *out_len = written;
      return rc;
    }
    if (bound > UINT32_MAX) return SAR_INDATALENERR;  // no length could report it
    StoredResult &stored = k.stored.emplace(kind, static_cast<size_t>(bound));
    const CipherChain before = ChainOf(k);
    const uint32_t rc = run(stored.bytes.data(), bound, &written);
    if (rc != SAR_OK) {
      k.DiscardStored();
      return rc;
    }
    SecureWipe(stored.bytes.data() + written, stored.bytes.size() - written);
    stored.bytes.resize(written);
    stored.after = ChainOf(k);
    RestoreChain(k, before);
  }
  return HandOutStored(k, out, out_len);
}

ULONG Update(HANDLE key, const BYTE *in, ULONG len, BYTE *out, ULONG *out_len) {
  if (key == nullptr || in == nullptr || len == 0 || out_len == nullptr) return SAR_INVALIDPARAMERR;
  return WithKey(key, [&](KeyEntry &k) -> ULONG {
    return CallWithStoredResult(k, CipherCall::kUpdate, CipherUpdateBound(k, len), out, out_len,
                                [&](uint8_t *o, uint64_t, uint32_t *written) {
                                  return CipherSessionUpdate(k, in, len, o, written);
                                });
  });
}

// SKF_Encrypt and SKF_Decrypt: a whole message in one call, in the
// direction of the last Init.
ULONG OneCall(HANDLE key, const BYTE *in, ULONG len, BYTE *out, ULONG *out_len, bool check_length) {
  if (key == nullptr || in == nullptr || len == 0 || out_len == nullptr) return SAR_INVALIDPARAMERR;
  return WithKey(key, [&](KeyEntry &k) -> ULONG {
    return CallWithStoredResult(k, CipherCall::kOneCall, OneCallBound(k, len), out, out_len,
                                [&](uint8_t *o, uint64_t cap, uint32_t *written) {
                                  if (check_length) {
                                    if (uint32_t rc = CheckEncryptLength(k, len); rc != SAR_OK) return rc;
                                  }
                                  return CipherSessionWhole(k, in, len, o, cap, written);
                                });
  });
}

}  // namespace

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return ExportCall([&]() -> ULONG { return Init(hKey, EncryptParam, CipherDirection::kEncrypt); });
}

ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return ExportCall([&]() -> ULONG {
    if (hKey == nullptr) return SAR_INVALIDPARAMERR;
    return Init(hKey, DecryptParam, CipherDirection::kDecrypt);
  });
}

ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
  return ExportCall([&]() -> ULONG { return OneCall(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, true); });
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
  return ExportCall([&]() -> ULONG { return OneCall(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, false); });
}

// One function for both directions: the direction of the last Init decides.
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
  return ExportCall([&]() -> ULONG {
    if (hKey == nullptr || pulEncryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithKey(hKey, [&](KeyEntry &k) -> ULONG {
      return CallWithStoredResult(k, CipherCall::kFinal, FinalBound(k), pbEncryptedData, pulEncryptedDataLen,
                                  [&](uint8_t *o, uint64_t cap, uint32_t *written) {
                                    return CipherSessionFinal(k, o, CapOf(cap), written);
                                  });
    });
  });
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen)
    SKF_EXPORT_ALIAS(SKF_EncryptFinal, 12);

}  // extern "C"
