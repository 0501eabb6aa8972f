// The SM2 engine's own curve arithmetic against OpenSSL's on fuzz-chosen
// inputs: field products, inverses and square roots, the three scalar
// multiplications, and the engine's point decoding against OpenSSL's (by
// Z, which decodes and re-encodes the point). Any disagreement aborts.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engines/sm2.h"
#include "engines/sm2_point.h"
#include "support/openssl_owned.h"
#include "fuzz_input.h"

namespace skf::fuzz {
namespace {

using namespace skf::support;  // BnFree, PointFree, CtxFree, Bn, Point

// Holds the OpenSSL side's curve, its prime p and a scratch context. The member initialisers run
// in declaration order before the constructor body, which needs all three.
struct Reference {
  EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *p = BN_new();
  Reference() { EC_GROUP_get_curve(group, p, nullptr, nullptr, ctx); }
};

// Built on first use and kept for later runs, so the curve is not set up for each input. The one
// BN_CTX is shared by the helpers, which suits a single thread only.
Reference &Ref() {
  static Reference ref;
  return ref;
}

Bn Num(const uint8_t *b, size_t n) { return Bn(BN_bin2bn(b, static_cast<int>(n), nullptr)); }

// The 32 bytes of a value reduced modulo m.
void Reduced(const uint8_t in[32], const BIGNUM *m, uint8_t out[32]) {
  // The result lies in [0, m) and is padded with leading zeros to 32 bytes: m + 5 becomes 31 zero
  // bytes and a 5.
  Bn v = Num(in, 32);
  BN_nnmod(v.get(), v.get(), m, Ref().ctx);
  BN_bn2binpad(v.get(), out, 32);
}

// The inputs are not reduced first, so values at or above p also test how the engine brings them
// into range. Both sides are compared as 32 big-endian bytes, which requires the engine to output
// the fully reduced value.
void CheckField(const uint8_t a[32], const uint8_t b[32]) {
  Reference &ref = Ref();
  sm2::Fe fa, fb, r;
  sm2::FeFromBytes(fa, a);
  sm2::FeFromBytes(fb, b);
  Bn x = Num(a, 32), y = Num(b, 32), want(BN_new());
  uint8_t got[32], expect[32];
  sm2::FeMul(r, fa, fb);
  sm2::FeToBytes(got, r);
  BN_mod_mul(want.get(), x.get(), y.get(), ref.p, ref.ctx);
  BN_bn2binpad(want.get(), expect, 32);
  SKF_FUZZ_CHECK(std::memcmp(got, expect, 32) == 0);
  sm2::FeSub(r, fa, fb);
  sm2::FeToBytes(got, r);
  // BN_mod_sub gives a non-negative result, so 1 - 2 is expected as p - 1.
  BN_mod_sub(want.get(), x.get(), y.get(), ref.p, ref.ctx);
  BN_bn2binpad(want.get(), expect, 32);
  SKF_FUZZ_CHECK(std::memcmp(got, expect, 32) == 0);
  sm2::FeInv(r, fa);
  sm2::FeToBytes(got, r);
  BN_nnmod(want.get(), x.get(), ref.p, ref.ctx);
  // Zero, which includes an input equal to p, has no inverse and BN_mod_inverse would fail on it.
  // The engine is held to answering zero there.
  if (BN_is_zero(want.get())) {
    std::memset(expect, 0, 32);
  } else {
    BN_mod_inverse(want.get(), want.get(), ref.p, ref.ctx);
    BN_bn2binpad(want.get(), expect, 32);
  }
  SKF_FUZZ_CHECK(std::memcmp(got, expect, 32) == 0);
  // A square root, when there is one, squares back; otherwise OpenSSL
  // finds none either.
  sm2::Fe root, square;
  // The candidate is a root only if its square gives the input back. The roots themselves are not
  // compared, because r and p - r are both valid and the two sides may choose differently; only
  // whether one exists must agree.
  sm2::FeSqrtCandidate(root, fa);
  sm2::FeSqr(square, root);
  const bool ours = sm2::FeMaskEqual(square, fa) != 0;
  BN_nnmod(want.get(), x.get(), ref.p, ref.ctx);
  const bool theirs = BN_mod_sqrt(want.get(), want.get(), ref.p, ref.ctx) != nullptr;
  SKF_FUZZ_CHECK(ours == theirs);
}

// [k]G + [t]P through OpenSSL as 64 bytes x || y (all zero for infinity).
void RefMul(const BIGNUM *k, const EC_POINT *p, const BIGNUM *t, uint8_t out[64]) {
  Reference &ref = Ref();
  std::unique_ptr<EC_POINT, PointFree> r(EC_POINT_new(ref.group));
  // A null k leaves out the generator term, and a null p with a null t leaves out the point term,
  // so this one call serves all three multiplications.
  SKF_FUZZ_CHECK(EC_POINT_mul(ref.group, r.get(), k, p, t, ref.ctx) == 1);
  std::memset(out, 0, 64);
  // Infinity has no affine coordinates to fetch, so the zeros set above stand as its encoding.
  if (EC_POINT_is_at_infinity(ref.group, r.get())) return;
  Bn x(BN_new()), y(BN_new());
  SKF_FUZZ_CHECK(EC_POINT_get_affine_coordinates(ref.group, r.get(), x.get(), y.get(), ref.ctx) == 1);
  BN_bn2binpad(x.get(), out, 32);
  BN_bn2binpad(y.get(), out + 32, 32);
}

// For a result at infinity, such as k = 0, the comparison with RefMul holds only if ToAffine
// yields zero for both coordinates.
void Ours(const sm2::JacobianPoint &j, uint8_t out[64]) {
  sm2::AffinePoint a;
  sm2::ToAffine(a, j);
  sm2::FeToBytes(out, a.x);
  sm2::FeToBytes(out + 32, a.y);
}

void CheckScalarMuls(const uint8_t k_in[32], const uint8_t t_in[32]) {
  Reference &ref = Ref();
  const BIGNUM *n = EC_GROUP_get0_order(ref.group);
  uint8_t k_bytes[32], t_bytes[32], got[64], expect[64];
  Reduced(k_in, n, k_bytes);
  Reduced(t_in, n, t_bytes);
  sm2::Scalar k, t;
  // The engine gets the raw bytes while OpenSSL gets the reduced copies, so the engine's own
  // reduction modulo the order n is tested too: a k_in of n + 1 must act as 1.
  sm2::ScFromBytes(k, k_in, 32);
  sm2::ScFromBytes(t, t_in, 32);
  Bn bk = Num(k_bytes, 32), bt = Num(t_bytes, 32);
  sm2::JacobianPoint r;
  sm2::BaseMul(r, k);
  Ours(r, got);
  RefMul(bk.get(), nullptr, nullptr, expect);
  SKF_FUZZ_CHECK(std::memcmp(got, expect, 64) == 0);
  // With t = 0, P would be infinity, which is no usable affine input for the multiplications
  // below.
  if (BN_is_zero(bt.get())) return;
  // P = [t]G, then [k]P and [k]G + [t]P.
  sm2::JacobianPoint pj;
  sm2::BaseMul(pj, t);
  sm2::AffinePoint p;
  sm2::ToAffine(p, pj);
  std::unique_ptr<EC_POINT, PointFree> ref_p(EC_POINT_new(ref.group));
  // OpenSSL computes its own P instead of taking the engine's, so an engine error in P shows up as
  // a mismatch rather than entering both sides.
  SKF_FUZZ_CHECK(EC_POINT_mul(ref.group, ref_p.get(), bt.get(), nullptr, nullptr, ref.ctx) == 1);
  sm2::ScalarMul(r, p, k);
  Ours(r, got);
  RefMul(nullptr, ref_p.get(), bk.get(), expect);
  SKF_FUZZ_CHECK(std::memcmp(got, expect, 64) == 0);
  // With k = 3 and t = 2, P is 2G, the product before this was 6G, and this sum is 3G + 4G = 7G.
  sm2::DoubleMulPublic(r, k, t, p);
  Ours(r, got);
  RefMul(bk.get(), ref_p.get(), bt.get(), expect);
  SKF_FUZZ_CHECK(std::memcmp(got, expect, 64) == 0);
}

// The engine's decoding (through Z) accepts exactly what OpenSSL's does, and
// reads the same point.
void CheckDecoding(const std::vector<uint8_t> &enc) {
  static const uint8_t kId[] = {'f', 'u', 'z', 'z'};
  const ULONG len = static_cast<ULONG>(enc.size());
  uint8_t z[32], z_ref[32];
  const ULONG rc = Sm2ComputeZ(kId, sizeof kId, enc.data(), len, z);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(Sm2CurrentGroup()));
  const ULONG ref_rc = Sm2DecodePoint(enc.data(), len, ctx.get(), p.get());
  // Only acceptance has to agree; the error codes may differ. After a refusal there is no point to
  // compare.
  SKF_FUZZ_CHECK((rc == SAR_OK) == (ref_rc == SAR_OK));
  if (rc != SAR_OK) return;
  uint8_t again[kSm2PointLen];
  ULONG again_len = 0;
  SKF_FUZZ_CHECK(Sm2EncodePoint(p.get(), ctx.get(), again, &again_len) == SAR_OK);
  SKF_FUZZ_CHECK(Sm2ComputeZ(kId, sizeof kId, again, again_len, z_ref) == SAR_OK);
  // Z is a hash over the id and the point's coordinates, so with the same id on both sides, equal
  // values show that both decoders read the same point, whatever form the input encoding had.
  SKF_FUZZ_CHECK(std::memcmp(z, z_ref, 32) == 0);
}

}  // namespace
}  // namespace skf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace skf::fuzz;
  FuzzInput in(data, size);
  Sm2Call([&] {
    // The first byte modulo 3 picks the check, so an empty input runs the field check on two
    // zeros.
    switch (in.U8() % 3) {
      case 0: {
        uint8_t a[32], b[32];
        in.Fill(a, 32);
        in.Fill(b, 32);
        CheckField(a, b);
        break;
      }
      case 1: {
        uint8_t k[32], t[32];
        in.Fill(k, 32);
        in.Fill(t, 32);
        CheckScalarMuls(k, t);
        break;
      }
      default: {
        const uint8_t form = in.U8();
        // The leading byte is drawn apart from the length, so any form can meet any size from 1 to
        // 65 bytes. A length byte of 32 gives 33 bytes, the size of a compressed point, and 64
        // gives 65, that of an uncompressed one.
        std::vector<uint8_t> enc(1 + in.U8() % 65);
        enc[0] = form;
        in.Fill(enc.data() + 1, enc.size() - 1);
        CheckDecoding(enc);
        break;
      }
    }
    return SAR_OK;
  });
  return 0;
}
