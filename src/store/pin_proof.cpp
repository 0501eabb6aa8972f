/*
 * Proves a PIN to the token without passing the PIN itself in the verify call. The PIN and a
 * random challenge from the token are hashed into an AES key and two IVs; a fixed marker block
 * enciphered from the first IV is the proof, and a replacement PIN, if there is one, is enciphered
 * from the second. VerifyPinProof runs the exchange in order: challenge, proof, then the token's
 * verdict.
 */
#include "store/pin_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <skf.h>

#include <cstring>

#include "engines/evp_cipher.h"
#include "frame/call_frame.h"

namespace skf {
namespace {

constexpr uint8_t kMarkerBlock[16] = TK_PIN_PROOF_MARKER;
constexpr int kChainedRounds = 8;

// Key and IVs derived from a PIN and a challenge; wiped on every path.
struct ProofKeys {
  uint8_t key[16] = {};
  uint8_t iv1[16] = {};
  uint8_t iv2[16] = {};
  ~ProofKeys() { OPENSSL_cleanse(this, sizeof *this); }
};

// Eight chained SHA-1 rounds over PIN || challenge, the first 16 bytes of
// the digest as key; a ninth round gives IV1 (bytes 0..15) and IV2 (4..19).
void DeriveKeys(const char *pin, size_t pin_len, const uint8_t *challenge, ProofKeys *keys) {
  // Sized for the longest PIN plus the challenge; pin_len is not checked here, so the caller must
  // have bounded it by kProofPinMax, as Compute does.
  uint8_t block[kProofPinMax + kChallengeSize] = {};
  uint8_t d[SHA_DIGEST_LENGTH] = {};
  uint8_t e[SHA_DIGEST_LENGTH] = {};
  std::memcpy(block, pin, pin_len);
  std::memcpy(block + pin_len, challenge, kChallengeSize);
  SHA1(block, pin_len + kChallengeSize, d);
  // Starts at 1 because the hash over the block was the first round; seven more make eight.
  for (int round = 1; round < kChainedRounds; ++round) SHA1(d, sizeof d, d);
  SHA1(d, sizeof d, e);
  std::memcpy(keys->key, d, 16);
  std::memcpy(keys->iv1, e, 16);
  std::memcpy(keys->iv2, e + 4, 16);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(d, sizeof d);
  OPENSSL_cleanse(e, sizeof e);
}

uint32_t Aes128CbcEncrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out) {
  ULONG out_len = 0;
  return EvpBlockEncrypt(EVP_aes_128_cbc(), key, iv, in, len, out, &out_len) == SAR_OK ? SAR_OK : SAR_FAIL;
}

// new_pin (m <= 63 characters) padded PKCS#7-style to the next multiple of
// 16 and enciphered from IV2.
uint32_t EncipherNewPin(const ProofKeys &keys, const char *new_pin, size_t m, PinProof *out) {
  uint8_t padded[kEncipheredPinMax] = {};
  // The pad is 1 to 16, never 0: 6 characters give pad 10 and total 16, 16 give pad 16 and total
  // 32, and 63 give pad 1 and total 64.
  size_t pad = 16 - m % 16;
  size_t total = m + pad;
  std::memcpy(padded, new_pin, m);
  std::memset(padded + m, static_cast<int>(pad), pad);
  uint32_t rv = Aes128CbcEncrypt(keys.key, keys.iv2, padded, static_cast<uint32_t>(total), out->new_pin);
  OPENSSL_cleanse(padded, sizeof padded);
  if (rv == SAR_OK) out->new_pin_len = static_cast<uint32_t>(total);
  return rv;
}

// The flag separates a caller without a new PIN from one that passed null for it, which gets
// SAR_INVALIDPARAMERR.
uint32_t Compute(const char *pin, const uint8_t *challenge, bool with_new_pin, const char *new_pin,
                 PinProof *out) {
  if (pin == nullptr || challenge == nullptr || out == nullptr || (with_new_pin && new_pin == nullptr)) {
    return SAR_INVALIDPARAMERR;
  }
  // Scanning one byte past the maximum tells a PIN that just fits from one that is too long,
  // without reading further. An empty PIN passes with n = 0.
  size_t n = strnlen(pin, kProofPinMax + 1);
  size_t m = with_new_pin ? strnlen(new_pin, kProofNewPinMax + 1) : 0;
  if (n > kProofPinMax || m > kProofNewPinMax) return SAR_PIN_LEN_RANGE;
  ProofKeys keys;
  DeriveKeys(pin, n, challenge, &keys);
  uint32_t rv = Aes128CbcEncrypt(keys.key, keys.iv1, kMarkerBlock, sizeof kMarkerBlock, out->proof);
  if (rv == SAR_OK && with_new_pin) rv = EncipherNewPin(keys, new_pin, m, out);
  return rv;
}

}  // namespace

PinProof::~PinProof() { OPENSSL_cleanse(this, sizeof *this); }

uint32_t ComputePinProof(const char *pin, const uint8_t *challenge, PinProof *out) {
  return Compute(pin, challenge, false, nullptr, out);
}

uint32_t ComputePinProof(const char *pin, const uint8_t *challenge, const char *new_pin, PinProof *out) {
  return Compute(pin, challenge, true, new_pin, out);
}

bool TokenPinType(uint32_t pin_type, uint32_t *token_pin_type) {
  if (pin_type == ADMIN_TYPE) {
    *token_pin_type = TK_PIN_TYPE_ADMIN;
  } else if (pin_type == USER_TYPE) {
    *token_pin_type = TK_PIN_TYPE_USER;
  } else {
    return false;
  }
  return true;
}

uint32_t FetchChallenge(uint32_t token_id, uint8_t (&challenge)[kChallengeSize]) {
  return Translate(TokenCall<&TokenApi::GenRandom>(token_id, challenge, static_cast<uint32_t>(kChallengeSize)));
}

uint32_t VerifyPinProof(uint32_t token_id, uint32_t pin_type, const char *pin, ULONG *retry) {
  uint32_t token_pin_type = 0;
  if (!TokenPinType(pin_type, &token_pin_type)) return SAR_INVALIDPARAMERR;
  uint8_t challenge[kChallengeSize] = {};
  uint32_t rv = FetchChallenge(token_id, challenge);
  if (rv != SAR_OK) return rv;
  PinProof proof;
  rv = ComputePinProof(pin, challenge, &proof);
  if (rv != SAR_OK) return rv;
  // The count is handed back whether or not the token accepts the proof, so a refused PIN can
  // still report it; the earlier returns leave *retry untouched.
  uint32_t tries = 0;
  uint32_t status = TokenCall<&TokenApi::VerifyEncryptedPin>(token_id, token_pin_type, kPinProofConstant,
                                                              proof.proof, static_cast<uint32_t>(kPinProofSize),
                                                              &tries);
  *retry = tries;
  return Translate(status);
}

}  // namespace skf
