// Constant-time check of the SM2 private-key operations under valgrind.
//
// The private key is marked undefined (VALGRIND_MAKE_MEM_UNDEFINED) before
// one Sm2Sign, one Sm2Decrypt or one variable-base multiplication [d]P (the
// step of key agreement); memcheck then reports every conditional jump, and
// every address, that depends on the key. Results are marked defined again
// before they are printed. Run:
//   valgrind --error-limit=no sm2_ct_check sign|decrypt|agree
// (scripts/bench.sh --ct does this and prints the counts).
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "engines/sm2.h"
#include "engines/sm2_point.h"

namespace {

const BYTE kMessage[32] = {1, 2, 3};

// The public point of d, computed before d is marked.
bool PublicPoint(const BYTE d[32], BYTE point[kSm2PointLen]) {
  std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, void (*)(BIGNUM *)> key(BN_bin2bn(d, 32, nullptr), BN_clear_free);
  std::unique_ptr<EC_POINT, void (*)(EC_POINT *)> p(EC_POINT_new(Sm2CurrentGroup()), EC_POINT_free);
  ULONG len = 0;
  return ctx && key && p && EC_POINT_mul(Sm2CurrentGroup(), p.get(), key.get(), nullptr, nullptr, ctx.get()) == 1 &&
         Sm2EncodePoint(p.get(), ctx.get(), point, &len) == SAR_OK;
}

}  // namespace

// [d]P for the public point, its x coordinate printed.
int Agree(const BYTE d[32], const BYTE point[kSm2PointLen]) {
  sm2::AffinePoint p;
  sm2::FeFromBytes(p.x, point + 1);
  sm2::FeFromBytes(p.y, point + 33);
  sm2::Scalar k;
  sm2::ScFromBytes(k, d, 32);
  sm2::JacobianPoint shared;
  sm2::ScalarMul(shared, p, k);
  sm2::AffinePoint a;
  uint64_t finite = sm2::ToAffine(a, shared);
  BYTE x[32];
  sm2::FeToBytes(x, a.x);
  VALGRIND_MAKE_MEM_DEFINED(&finite, sizeof finite);
  VALGRIND_MAKE_MEM_DEFINED(x, sizeof x);
  std::printf("ScalarMul: code %d (x[0] %#x)\n", finite != 0 ? 0 : 1, x[0]);
  return finite != 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  const bool decrypt = argc > 1 && std::strcmp(argv[1], "decrypt") == 0;
  const bool agree = argc > 1 && std::strcmp(argv[1], "agree") == 0;
  Sm2CurveScope scope;
  BYTE d[32];
  for (int i = 0; i < 32; ++i) d[i] = static_cast<BYTE>(0x3A + 7 * i);
  BYTE point[kSm2PointLen], cipher[sizeof kMessage + kSm2CipherOverhead], out[64];
  ULONG len = sizeof cipher;
  if (scope.status() != SAR_OK || !PublicPoint(d, point) ||
      Sm2Encrypt(point, sizeof point, kMessage, sizeof kMessage, cipher, &len) != SAR_OK) {
    std::puts("set-up failed");
    return 1;
  }
  VALGRIND_MAKE_MEM_UNDEFINED(d, sizeof d);
  if (agree) return Agree(d, point);
  len = decrypt ? sizeof kMessage : 64;
  ULONG rc = decrypt ? Sm2Decrypt(cipher, sizeof cipher, d, sizeof d, out, &len)
                     : Sm2Sign(kMessage, sizeof kMessage, d, sizeof d, out, &len);
  VALGRIND_MAKE_MEM_DEFINED(&rc, sizeof rc);
  std::printf("%s: code %#x\n", decrypt ? "Sm2Decrypt" : "Sm2Sign", rc);
  return rc == SAR_OK ? 0 : 1;
}
