// SM2 engine on the recommended 256-bit curve: encryption, decryption,
// signing of a digest, verification and the signer-identity value Z.
//
// Calling protocol: Sm2CurveSetup, one operation, Sm2CurveRelease, on one
// thread, inside a shared holding of the engine lock. Sm2Call (or
// Sm2CurveScope) does exactly that. The set-up state belongs to the calling
// thread: outside its own setup/release a thread's current group is null
// and every operation answers SAR_NOTINITIALIZEERR before it checks anything
// else. Operations share nothing they change, so any number of threads run
// them at once.
//
// Output lengths are in/out: a null output buffer stores the needed length
// and returns 0 without doing the work; a stated length below the needed one
// stores the needed length and returns SAR_BUFFER_TOO_SMALL.
#ifndef SKF_ENGINES_SM2_H
#define SKF_ENGINES_SM2_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <skf.h>

#include <mutex>
#include <shared_mutex>

#include "frame/sm2_sizes.h"

using skf::kSm2CipherOverhead;
using skf::kSm2CoordLen;
using skf::kSm2PointLen;
using skf::kSm2SignatureLen;
inline constexpr ULONG kSm2MaxIdLen = 8191;      // its bit length fits in 16 bits

// Makes the curve group current on this thread (0), or SAR_UNKNOWNERR if it
// cannot be built. The group is built once and then never changes.
ULONG Sm2CurveSetup();
// Clears this thread's current group; always 0.
ULONG Sm2CurveRelease();
// This thread's current group, null outside setup/release.
const EC_GROUP *Sm2CurrentGroup();

// out = C1 (65) || C2 (msg_len) || C3 (32); needed length msg_len + 97.
ULONG Sm2Encrypt(const BYTE *point, ULONG point_len, const BYTE *msg, ULONG msg_len, BYTE *out, ULONG *out_len);
// Needed length cipher_len - 97. A failed check value gives SAR_INDATAERR.
ULONG Sm2Decrypt(const BYTE *cipher, ULONG cipher_len, const BYTE *key, ULONG key_len, BYTE *out,
                 ULONG *out_len);
// out = r || s (64 bytes) over the ready digest e.
ULONG Sm2Sign(const BYTE *digest, ULONG digest_len, const BYTE *key, ULONG key_len, BYTE *out, ULONG *out_len);
// 0 if signature (r || s, 64 bytes) matches, SAR_INDATAERR if it does not.
ULONG Sm2Verify(const BYTE *digest, ULONG digest_len, const BYTE *signature, const BYTE *point, ULONG point_len);
// Z = SM3(ENTL || id || a || b || Gx || Gy || xA || yA), 32 bytes.
ULONG Sm2ComputeZ(const BYTE *id, ULONG id_len, const BYTE *point, ULONG point_len, BYTE z[32]);

// True when the private key d (key_len big-endian bytes, at most 32) lies
// in [1, n - 2], the range of SM2 private keys: 0 and multiples of n give
// no key, n - 1 cannot sign (1 + d has no inverse) and larger values would
// stand for another key. Needs no curve set-up and takes time independent
// of the key's value. Every use of a caller's private key checks it first.
bool Sm2PrivateKeyInRange(const BYTE *key, ULONG key_len);

// Sets an OpenSSL point from an encoding: 02/03 || X (compressed),
// 04/06/07 || X || Y; points off the curve are refused. The operations
// decode with the engine's own arithmetic under the same rules.
ULONG Sm2DecodePoint(const BYTE *in, ULONG len, BN_CTX *ctx, EC_POINT *point);
// Writes 04 || X || Y (65 bytes) and sets *out_len to 65.
ULONG Sm2EncodePoint(const EC_POINT *point, BN_CTX *ctx, BYTE out[kSm2PointLen], ULONG *out_len);
// count hexadecimal characters (even) to count / 2 bytes; a character that
// is not hexadecimal stops with SAR_INDATAERR, the bytes before it written.
ULONG Sm2HexToBytes(ULONG count, BYTE *out, const char *hex);

// Draws the per-operation secret k in [0, n - 1] (0 is drawn again). The
// default draws from OpenSSL's private generator; tests supply a fixed k to
// reproduce published examples. Returning false fails the operation with
// SAR_UNKNOWNERR.
struct Sm2NonceSource {
  bool (*draw)(BIGNUM *k, const BIGNUM *order, void *arg);
  void *arg;
};
ULONG Sm2EncryptWithNonce(const Sm2NonceSource &nonce, const BYTE *point, ULONG point_len, const BYTE *msg,
                          ULONG msg_len, BYTE *out, ULONG *out_len);
ULONG Sm2SignWithNonce(const Sm2NonceSource &nonce, const BYTE *digest, ULONG digest_len, const BYTE *key,
                       ULONG key_len, BYTE *out, ULONG *out_len);

// The engine lock. Every operation holds it shared, so operations run
// concurrently; holding it exclusively waits until no operation is under way
// and keeps new ones out. Taken inside a device's API lock, never the other
// way round.
std::shared_mutex &Sm2EngineLock();

// Holds the engine lock (shared) and this thread's current group for one
// operation.
class Sm2CurveScope {
 public:
  Sm2CurveScope() : lock_(Sm2EngineLock()), status_(Sm2CurveSetup()) {}
  ~Sm2CurveScope() { Sm2CurveRelease(); }
  Sm2CurveScope(const Sm2CurveScope &) = delete;
  Sm2CurveScope &operator=(const Sm2CurveScope &) = delete;
  ULONG status() const { return status_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  ULONG status_;
};

// Runs op() (one engine operation, returning its code) under the calling
// protocol. A failed set-up answers setup_failure, or the set-up's own code
// when setup_failure is 0.
template <typename Op>
ULONG Sm2Call(Op &&op, ULONG setup_failure = 0) {
  Sm2CurveScope scope;
  if (scope.status() != SAR_OK) return setup_failure != 0 ? setup_failure : scope.status();
  return op();
}

#endif  // SKF_ENGINES_SM2_H
