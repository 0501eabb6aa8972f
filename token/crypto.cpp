// crypto.cpp - OpenSSL-backed primitives of the software token.
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "store.h"
#include "token_api.h"

namespace lumo::token {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One unpadded pass of a block cipher over whole blocks; out may not overlap in.
bool RunCipher(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
               const uint8_t* in, size_t len, uint8_t* out) {
  // The unique_ptr frees the context on every return path, also when a step below fails.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  int final_len = 0;
  // The steps short-circuit, so a null cipher or a failed allocation gives false before anything
  // is used. With padding off, the final call adds no bytes and fails when a partial block is left
  // over; 32 bytes in must therefore give exactly 32 out, which the last comparison confirms.
  return cipher && ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &out_len, in, static_cast<int>(len)) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + out_len, &final_len) == 1 &&
         static_cast<size_t>(out_len + final_len) == len;
}

}  // namespace

void FillRandom(uint8_t* out, size_t len) {
  // A zero length passes without touching out, which may then be null, as for an empty vector.
  // Failure throws instead of returning, so no caller can go on with an unfilled buffer; the
  // export wrapper turns the exception into TK_FAIL.
  if (len && RAND_bytes(out, static_cast<int>(len)) != 1) throw StoreError("the random generator failed");
}

std::vector<uint8_t> RandomBytes(size_t len) {
  std::vector<uint8_t> bytes(len);
  FillRandom(bytes.data(), len);
  return bytes;
}

std::string HexEncode(const uint8_t* data, size_t len) {
  // One byte more than the digits, because OpenSSL also writes a terminating NUL; the resize below
  // drops it. Bytes 0A FF need 5 characters here and end as "0aff".
  std::string text(2 * len + 1, '\0');
  if (OPENSSL_buf2hexstr_ex(text.data(), text.size(), nullptr, data, len, '\0') != 1) {
    throw StoreError("a name could not be encoded");
  }
  text.resize(2 * len);
  // The store's file names are lower-case; OpenSSL writes upper-case digits.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool HexDecode(const std::string& text, std::vector<uint8_t>* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  // Decoded into a local first, so out keeps its old content when a later digit is bad. "1f" gives
  // 1 << 4 | 15 = 31; empty text succeeds with no bytes.
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  *out = std::move(bytes);
  return true;
}

bool Sm4EncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  return RunCipher(EVP_sm4_ecb(), true, key, nullptr, in, 16, out);
}

// OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away. The
// struct holds nothing but byte arrays, so it can be wiped whole.
PinKeys::~PinKeys() { OPENSSL_cleanse(this, sizeof(*this)); }

void DerivePinKeys(const SecretBytes& pin, const uint8_t challenge[kChallengeLen], PinKeys* out) {
  SecretBytes block(pin.size() + kChallengeLen);
  if (!pin.empty()) std::memcpy(block.data(), pin.data(), pin.size());
  std::memcpy(block.data() + pin.size(), challenge, kChallengeLen);
  uint8_t digest[SHA_DIGEST_LENGTH];
  uint8_t next[SHA_DIGEST_LENGTH];
  WipeOnExit wipe_digest(digest);
  WipeOnExit wipe_next(next);
  SHA1(block.data(), block.size(), digest);
  // Together with the hash above this makes eight SHA-1 passes over PIN || challenge. The caller's
  // side must run the same number, or no proof will match.
  for (int round = 0; round < 7; ++round) {
    SHA1(digest, sizeof(digest), next);
    std::memcpy(digest, next, sizeof(digest));
  }
  // The key is the first 16 of the 20 digest bytes. One more pass gives both IVs as overlapping
  // windows of its result: bytes 0 to 15 for the proof, 4 to 19 for the new PIN.
  std::memcpy(out->key, digest, 16);
  SHA1(digest, sizeof(digest), next);
  std::memcpy(out->proof_iv, next, 16);
  std::memcpy(out->new_pin_iv, next + 4, 16);
}

bool ComputeProof(const PinKeys& keys, uint8_t out[kProofLen]) {
  static const uint8_t kMarker[16] = TK_PIN_PROOF_MARKER;
  return RunCipher(EVP_aes_128_cbc(), true, keys.key, keys.proof_iv, kMarker, sizeof(kMarker), out);
}

bool DecryptNewPin(const PinKeys& keys, const uint8_t* data, size_t len, SecretBytes* out) {
  // An empty input must be refused here, since the padding length is read from position len - 1.
  if (len == 0 || len % 16 != 0) return false;
  SecretBytes plain(len);
  if (!RunCipher(EVP_aes_128_cbc(), false, keys.key, keys.new_pin_iv, data, len, plain.data())) return false;
  // The last byte tells how many padding bytes there are, each holding that same number. A
  // 6-character PIN in one block ends in ten bytes of value 10. As len is at least 16 and pad at
  // most 16, len - pad cannot wrap; a full block of padding yields an empty PIN, which
  // ChangeEncryptedPin rejects.
  uint8_t pad = plain.data()[len - 1];
  if (pad == 0 || pad > 16) return false;
  for (size_t i = len - pad; i < len; ++i)
    if (plain.data()[i] != pad) return false;
  *out = SecretBytes(plain.data(), len - pad);
  return true;
}

}  // namespace lumo::token
