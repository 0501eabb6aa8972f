// The SM2 engine's parsers of outside bytes inside its calling protocol:
// point encodings, ciphertext strings, signatures over a digest, the
// signer identity, and hexadecimal text. The first byte picks the
// operation; its arguments follow from the input.
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engines/sm2.h"
#include "fuzz_input.h"

namespace skf::fuzz {
namespace {

struct CtxFree {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};

// Bytes of Size() length in a block of exactly that size.
CallerBuffer Data(FuzzInput &in) {
  uint32_t n = in.Size() % kMaxCallerBuffer;
  CallerBuffer buf(n);
  in.Fill(buf.data(), n);
  return buf;
}

// A point encoding: mostly the lengths the engine knows, with any bytes.
CallerBuffer PointBytes(FuzzInput &in) {
  static constexpr uint32_t kLengths[] = {kSm2PointLen, kSm2CoordLen + 1};
  uint8_t pick = in.U8();
  if (pick >= 2 * std::size(kLengths)) return Data(in);
  CallerBuffer buf(kLengths[pick % std::size(kLengths)]);
  in.Fill(buf.data(), buf.size());
  return buf;
}

// A decoded uncompressed point encodes back to the bytes it came from.
ULONG DecodePoint(FuzzInput &in) {
  CallerBuffer encoding = PointBytes(in);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(Sm2CurrentGroup()));
  if (!ctx || !point) return SAR_MEMORYERR;
  ULONG rc = Sm2DecodePoint(encoding.data(), encoding.size(), ctx.get(), point.get());
  if (rc != SAR_OK) return rc;
  BYTE again[kSm2PointLen];
  ULONG again_len = 0;
  SKF_FUZZ_CHECK(Sm2EncodePoint(point.get(), ctx.get(), again, &again_len) == SAR_OK);
  if (encoding.size() == kSm2PointLen && encoding.data()[0] == 0x04) {
    SKF_FUZZ_CHECK(std::memcmp(again, encoding.data(), kSm2PointLen) == 0);
  }
  return rc;
}

ULONG Decrypt(FuzzInput &in) {
  CallerBuffer key(kSm2CoordLen);
  in.Fill(key.data(), key.size());
  CallerBuffer cipher = Data(in);
  ULONG needed = 0;
  Sm2Decrypt(cipher.data(), cipher.size(), key.data(), key.size(), nullptr, &needed);
  CallerBuffer plain(OfferedSize(in, needed));
  ULONG len = plain.size();
  ULONG rc = Sm2Decrypt(cipher.data(), cipher.size(), key.data(), key.size(), plain.data(), &len);
  if (rc == SAR_OK) SKF_FUZZ_CHECK(len <= plain.size() && size_t{len} + kSm2CipherOverhead == cipher.size());
  return rc;
}

ULONG Verify(FuzzInput &in) {
  CallerBuffer digest = Data(in);
  CallerBuffer signature(kSm2SignatureLen);
  in.Fill(signature.data(), signature.size());
  CallerBuffer point = PointBytes(in);
  return Sm2Verify(digest.data(), digest.size(), signature.data(), point.data(), point.size());
}

ULONG ComputeZ(FuzzInput &in) {
  CallerBuffer id = Data(in);
  CallerBuffer point = PointBytes(in);
  BYTE z[32];
  return Sm2ComputeZ(id.data(), id.size(), point.data(), point.size(), z);
}

// Hexadecimal text of an even length, its bytes into a block of half that.
ULONG HexToBytes(FuzzInput &in) {
  CallerBuffer hex = Data(in);
  ULONG count = hex.size() & ~1u;
  CallerBuffer out(count / 2);
  return Sm2HexToBytes(count, out.data(), hex.chars());
}

using Operation = ULONG (*)(FuzzInput &);
constexpr Operation kOperations[] = {DecodePoint, Decrypt, Verify, ComputeZ, HexToBytes};

}  // namespace
}  // namespace skf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace skf::fuzz;
  FuzzInput in(data, size);
  Operation op = kOperations[in.U8() % std::size(kOperations)];
  Sm2Call([&] { return op(in); });
  return 0;
}
