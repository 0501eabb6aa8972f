// Constant-time check of the SM2 private-key operations under valgrind.
//
// The private key is marked undefined (VALGRIND_MAKE_MEM_UNDEFINED) before
// one Sm2Sign or one Sm2Decrypt; memcheck then reports every conditional
// jump, and every address, that depends on the key. Results are marked
// defined again before they are printed. Run:
//   valgrind --error-limit=no sm2_ct_check sign|decrypt
// (scripts/bench.sh --ct does this and prints the counts).
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "engines/sm2.h"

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

int main(int argc, char **argv) {
  const bool decrypt = argc > 1 && std::strcmp(argv[1], "decrypt") == 0;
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
  len = decrypt ? sizeof kMessage : 64;
  ULONG rc = decrypt ? Sm2Decrypt(cipher, sizeof cipher, d, sizeof d, out, &len)
                     : Sm2Sign(kMessage, sizeof kMessage, d, sizeof d, out, &len);
  VALGRIND_MAKE_MEM_DEFINED(&rc, sizeof rc);
  std::printf("%s: code %#x\n", decrypt ? "Sm2Decrypt" : "Sm2Sign", rc);
  return rc == SAR_OK ? 0 : 1;
}
