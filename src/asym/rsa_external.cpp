// SKF_RSAVerify, SKF_ExtRSAPubKeyOperation and SKF_ExtRSAPriKeyOperation:
// RSA computed on the host with keys passed in as blobs. The device handle
// only chooses the API lock; one that names no connected device leaves the
// call unlocked.
#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA object interface is the one used here
#include "asym/rsa_external.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <climits>
#include <initializer_list>
#include <cstring>
#include <memory>

#include "device/device_frame.h"
#include "frame/bytes.h"
#include "frame/call_frame.h"

namespace skf {
namespace {

struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct RsaFree {
  void operator()(RSA *r) const { RSA_free(r); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The value of the last n bytes of a field as a number; null when n
// exceeds the field or the number cannot be allocated.
Bn FieldValue(const uint8_t *field, size_t field_len, size_t n) {
  const uint8_t *value = RightAlignedValue(field, field_len, n);
  if (value == nullptr) return nullptr;
  return Bn(BN_bin2bn(value, static_cast<int>(n), nullptr));
}

// The exponent from its first non-zero byte on; four zero bytes give 0.
Bn ExponentValue(const uint8_t (&field)[MAX_RSA_EXPONENT_LEN]) {
  size_t skip = 0;
  while (skip < sizeof field && field[skip] == 0) ++skip;
  return Bn(BN_bin2bn(field + skip, static_cast<int>(sizeof field - skip), nullptr));
}

// An exponent that can belong to an RSA key: odd and at least 3. 0 maps
// every input to 1, 1 maps it to itself, and an even one has no inverse.
bool PublicExponentUsable(const BIGNUM *e) { return BN_is_odd(e) && !BN_is_one(e); }

// The modulus length of the key sizes the external functions accept.
bool RsaKeyBytes(ULONG bit_len, size_t *k) {
  if (!RsaBitLenAccepted(bit_len)) return false;
  *k = bit_len / 8;
  return true;
}

// The checks both external operations make: the device, blob, input and
// length pointers present and a key size they accept, whose modulus length
// goes to *k.
template <typename Blob>
bool ExternalOperationArgs(DEVHANDLE dev, const Blob *blob, const BYTE *in, const ULONG *out_len, size_t *k) {
  return dev != nullptr && blob != nullptr && in != nullptr && out_len != nullptr && RsaKeyBytes(blob->BitLen, k);
}

// A k-byte PKCS #1 v1.5 signature block carrying exactly this data:
// 00 01, at least eight FF, 00, the data.
bool IsSignatureBlockFor(const uint8_t *block, size_t block_len, const uint8_t *data, size_t data_len) {
  if (block_len < data_len + 11) return false;
  uint8_t expected[kRsaMaxModulusLen];
  size_t padding = block_len - 3 - data_len;
  expected[0] = 0x00;
  expected[1] = 0x01;
  std::memset(expected + 2, 0xFF, padding);
  expected[2 + padding] = 0x00;
  std::memcpy(expected + 3 + padding, data, data_len);
  return CRYPTO_memcmp(expected, block, block_len) == 0;
}

// m = m2 + q * (qInv * (m1 - m2) mod p), with m1 = c^dP mod p and
// m2 = c^dQ mod q. Returns false when any step fails (even or zero primes).
bool CrtExponentiate(BN_CTX *ctx, const BIGNUM *c, BIGNUM *p, BIGNUM *q, BIGNUM *dp, BIGNUM *dq,
                     const BIGNUM *qinv, BIGNUM *m) {
  for (BIGNUM *secret : {p, q, dp, dq}) BN_set_flags(secret, BN_FLG_CONSTTIME);
  Bn m1(BN_new()), m2(BN_new()), t(BN_new());
  if (!m1 || !m2 || !t) return false;
  return BN_nnmod(t.get(), c, p, ctx) && BN_mod_exp_mont_consttime(m1.get(), t.get(), dp, p, ctx, nullptr) &&
         BN_nnmod(t.get(), c, q, ctx) && BN_mod_exp_mont_consttime(m2.get(), t.get(), dq, q, ctx, nullptr) &&
         BN_mod_sub(t.get(), m1.get(), m2.get(), p, ctx) && BN_mod_mul(t.get(), t.get(), qinv, p, ctx) &&
         BN_mul(m, t.get(), q, ctx) && BN_add(m, m, m2.get());
}

// True when m is below n and m^e mod n gives c back: the CRT result is the
// one of the key's modulus and public exponent. Catches components that do
// not belong together and faults during the computation, whose result
// would give away a factor of n.
bool CrtResultHolds(BN_CTX *ctx, const BIGNUM *m, const BIGNUM *e, const BIGNUM *n, const BIGNUM *c) {
  if (BN_cmp(m, n) >= 0) return false;
  Bn back(BN_new());
  return back && BN_mod_exp(back.get(), m, e, n, ctx) && BN_cmp(back.get(), c) == 0;
}

// The numbers of a private-key blob of k-byte modulus: n and d the last k
// bytes of their fields, the CRT values the last k / 2 bytes of theirs, e
// from its first non-zero byte. ok() is false when one could not be had.
struct PrivateNumbers {
  Bn n, e, d, p, q, dp, dq, qinv;
  bool ok() const { return n && e && d && p && q && dp && dq && qinv; }
};
PrivateNumbers NumbersOf(const RSAPRIVATEKEYBLOB &blob, size_t k) {
  const size_t h = k / 2;
  return {FieldValue(blob.Modulus, sizeof blob.Modulus, k),
          ExponentValue(blob.PublicExponent),
          FieldValue(blob.PrivateExponent, sizeof blob.PrivateExponent, k),
          FieldValue(blob.Prime1, sizeof blob.Prime1, h),
          FieldValue(blob.Prime2, sizeof blob.Prime2, h),
          FieldValue(blob.Prime1Exponent, sizeof blob.Prime1Exponent, h),
          FieldValue(blob.Prime2Exponent, sizeof blob.Prime2Exponent, h),
          FieldValue(blob.Coefficient, sizeof blob.Coefficient, h)};
}

// Both external operations: the API lock, then the checks of
// ExternalOperationArgs, then the work with the modulus length.
template <typename Blob, typename Work>
ULONG ExternalOperation(DEVHANDLE dev, const Blob *blob, const BYTE *in, const ULONG *out_len, Work &&work) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(dev);
    size_t k;
    if (!ExternalOperationArgs(dev, blob, in, out_len, &k)) return SAR_INVALIDPARAMERR;
    return work(k);
  });
}

}  // namespace

uint32_t RsaPublicKeyOperation(const RSAPUBLICKEYBLOB &blob, RsaPadding padding, const uint8_t *in, size_t in_len,
                               uint8_t *out, size_t out_cap, uint32_t *out_len) {
  Bn n = FieldValue(blob.Modulus, sizeof blob.Modulus, blob.BitLen / 8);
  Bn e = ExponentValue(blob.PublicExponent);
  std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
  if (!n || !e || !rsa || in_len > INT_MAX || !PublicExponentUsable(e.get()) || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) {
    return SAR_RSADECERR;
  }
  n.release();  // owned by the RSA object now
  e.release();
  if (static_cast<size_t>(RSA_size(rsa.get())) > out_cap) return SAR_RSADECERR;
  int written = RSA_public_encrypt(static_cast<int>(in_len), in, out, rsa.get(), static_cast<int>(padding));
  if (written < 0) return SAR_RSADECERR;
  *out_len = static_cast<uint32_t>(written);
  return SAR_OK;
}

uint32_t RsaPrivateKeyOperation(const RSAPRIVATEKEYBLOB &blob, const uint8_t *in, size_t in_len, uint8_t *out,
                                size_t out_cap, uint32_t *out_len) {
  size_t k = blob.BitLen / 8;
  size_t h = k / 2;
  if (k == 0 || k > sizeof blob.Modulus || h > sizeof blob.Prime1 || in_len != k || out_cap < k) {
    return SAR_RSADECERR;
  }
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  PrivateNumbers v = NumbersOf(blob, k);
  Bn c(BN_bin2bn(in, static_cast<int>(in_len), nullptr));
  Bn m(BN_new());
  if (!ctx || !v.ok() || !c || !m) return SAR_MEMORYERR;
  if (BN_cmp(c.get(), v.n.get()) >= 0) return SAR_RSADECERR;
  if (!CrtExponentiate(ctx.get(), c.get(), v.p.get(), v.q.get(), v.dp.get(), v.dq.get(), v.qinv.get(), m.get()) ||
      !CrtResultHolds(ctx.get(), m.get(), v.e.get(), v.n.get(), c.get()) ||
      BN_bn2binpad(m.get(), out, static_cast<int>(k)) != static_cast<int>(k)) {
    return SAR_RSADECERR;
  }
  *out_len = static_cast<uint32_t>(k);
  return SAR_OK;
}

namespace {

// d = e^-1 mod (p - 1)(q - 1); false when there is none.
bool InverseOfExponent(const BIGNUM *e, const BIGNUM *p, const BIGNUM *q, BIGNUM *d) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bn p1(BN_dup(p)), q1(BN_dup(q)), phi(BN_new());
  return ctx && p1 && q1 && phi && BN_sub_word(p1.get(), 1) && BN_sub_word(q1.get(), 1) &&
         BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) && BN_mod_inverse(d, e, phi.get(), ctx.get()) != nullptr;
}

}  // namespace

bool RsaPrivateKeyWhole(const RSAPRIVATEKEYBLOB &blob) {
  if (!RsaBitLenAccepted(blob.BitLen)) return false;
  PrivateNumbers v = NumbersOf(blob, blob.BitLen / 8);
  std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
  if (!v.ok() || !rsa || !PublicExponentUsable(v.e.get())) return false;
  // A blob without d (all zero) leaves it to the token, which takes the
  // inverse of e modulo (p - 1)(q - 1); the key is checked with that d.
  if (BN_is_zero(v.d.get()) && !InverseOfExponent(v.e.get(), v.p.get(), v.q.get(), v.d.get())) return false;
  // Each set0 takes its numbers over only when it succeeds.
  if (RSA_set0_key(rsa.get(), v.n.get(), v.e.get(), v.d.get()) != 1) return false;
  v.n.release(), v.e.release(), v.d.release();
  if (RSA_set0_factors(rsa.get(), v.p.get(), v.q.get()) != 1) return false;
  v.p.release(), v.q.release();
  if (RSA_set0_crt_params(rsa.get(), v.dp.get(), v.dq.get(), v.qinv.get()) != 1) return false;
  v.dp.release(), v.dq.release(), v.qinv.release();
  return RSA_check_key(rsa.get()) == 1;
}

}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                           BYTE *pbSignature, ULONG ulSignLen) {
  return ExportCall([&]() -> ULONG {
    if (hDev == nullptr || pRSAPubKeyBlob == nullptr || pbData == nullptr || pbSignature == nullptr ||
        ulDataLen == 0 || ulSignLen == 0) {
      return SAR_INVALIDPARAMERR;
    }
    DeviceFrame f;
    f.Lock(hDev);
    size_t k;
    if (!RsaKeyBytes(pRSAPubKeyBlob->BitLen, &k) || ulDataLen > k - 11) return SAR_INVALIDPARAMERR;
    uint8_t block[kRsaMaxModulusLen];
    uint32_t block_len = 0;
    if (RsaPublicKeyOperation(*pRSAPubKeyBlob, RsaPadding::kNone, pbSignature, ulSignLen, block, sizeof block,
                              &block_len) != SAR_OK) {
      return SAR_FAIL;
    }
    return IsSignatureBlockFor(block, block_len, pbData, ulDataLen) ? SAR_OK : SAR_RSADECERR;
  });
}

ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                       ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  return ExternalOperation(hDev, pRSAPubKeyBlob, pbInput, pulOutputLen, [&](size_t k) -> ULONG {
    if (ulInputLen == 0 || (ulInputLen != k && ulInputLen > k - 11)) return SAR_INVALIDPARAMERR;
    RsaPadding padding = ulInputLen == k ? RsaPadding::kNone : RsaPadding::kPkcs1;
    uint8_t result[kRsaMaxModulusLen];
    uint32_t result_len = 0;
    if (RsaPublicKeyOperation(*pRSAPubKeyBlob, padding, pbInput, ulInputLen, result, sizeof result, &result_len) !=
        SAR_OK) {
      return SAR_FAIL;
    }
    return AnswerWithSize(result, result_len, pbOutput, pulOutputLen);
  });
}

ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                       ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  return ExternalOperation(hDev, pRSAPriKeyBlob, pbInput, pulOutputLen, [&](size_t) -> ULONG {
    uint8_t result[kRsaMaxModulusLen];
    uint32_t result_len = 0;
    uint32_t rc = RsaPrivateKeyOperation(*pRSAPriKeyBlob, pbInput, ulInputLen, result, sizeof result, &result_len);
    if (rc == SAR_OK) rc = AnswerWithSize(result, result_len, pbOutput, pulOutputLen);
    OPENSSL_cleanse(result, sizeof result);
    return rc;
  });
}

}  // extern "C"
