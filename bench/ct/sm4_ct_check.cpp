// Constant-time check of SM4 under valgrind.
//
// The key (and, for the block work, the data) is marked undefined
// (VALGRIND_MAKE_MEM_UNDEFINED) before one operation; memcheck then reports
// every conditional jump, and every address, that depends on them. Results
// are marked defined again before they are printed. Operations:
//   schedule     the key schedule (a session key's round keys)
//   ecb-64       ECB over 64 bytes: one group of four blocks
//   cbc-ct       CBC encryption over 64 bytes, one-block work on the
//                AES-instruction rounds (UseConstantTimeOneBlock)
//   cbc-table    the same on the table rounds, the default: reported
//                key- and data-dependent addresses are expected here
// Run: valgrind --error-limit=no sm4_ct_check OPERATION
// (scripts/bench.sh --ct does this and prints the counts).
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engines/sm4.h"
#include "engines/sm4_blocks.h"

int main(int argc, char **argv) {
  const std::string op = argc > 1 ? argv[1] : "schedule";
  if (skf::sm4::BestImpl() == skf::sm4::Impl::kPortable) {
    std::printf("%s: no AES-NI here, so the table rounds run\n", op.c_str());
    return 0;
  }
  BYTE key[16], iv[16] = {}, data[64], out[64];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<BYTE>(0x5C + 11 * i);
  for (int i = 0; i < 64; ++i) data[i] = static_cast<BYTE>(3 * i);
  Sm4Key rk{};
  ULONG rc = SAR_OK;
  VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
  if (op == "schedule") {
    Sm4KeyExpand(key, &rk);
    VALGRIND_MAKE_MEM_DEFINED(&rk, sizeof rk);
    std::printf("schedule: rk[31] %#x\n", rk.encrypt[31]);
    return 0;
  }
  VALGRIND_MAKE_MEM_UNDEFINED(data, sizeof data);
  Sm4KeyExpand(key, &rk);
  if (op == "ecb-64") {
    rc = Sm4EcbEncrypt(rk, sizeof data, data, out);
  } else {
    skf::sm4::UseConstantTimeOneBlock(op == "cbc-ct");
    rc = Sm4CbcEncrypt(rk, data, out, iv, sizeof data);
  }
  VALGRIND_MAKE_MEM_DEFINED(out, sizeof out);
  std::printf("%s: code %lu (out[0] %#x)\n", op.c_str(), static_cast<unsigned long>(rc), out[0]);
  return rc == SAR_OK ? 0 : 1;
}
