// rsa.cpp - the token's RSA through OpenSSL's RSA object, whose private
// operations use the CRT values and blinding.
#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA object interface is the one used here
#include "rsa.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

namespace lumo::token {
namespace {

constexpr unsigned long kExponent = 65537;

// Makes an OpenSSL free function part of the pointer's type, so the smart pointer stores no
// function pointer. Numbers are freed with BN_clear_free, which wipes them first.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;

Bn BnOf(const uint8_t* p, size_t len) {
  // BN_bin2bn takes its length as an int, hence the upper limit. A missing or empty field gives
  // null, which the callers treat as a bad key.
  if (!p || len == 0 || len > INT_MAX) return nullptr;
  return Bn(BN_bin2bn(p, static_cast<int>(len), nullptr));
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// A public exponent an RSA key can have: odd and at least 3.
bool ExponentUsable(const BIGNUM* e) { return BN_is_odd(e) && !BN_is_one(e); }

// The parts of a key before they are handed to its RSA object.
struct Parts {
  // Each number is owned here until an RSA object accepts it; whatever has not moved is freed with
  // the struct.
  Bn n, e, d, p, q, dp, dq, qinv;
};

// d mod (p - 1), d mod (q - 1) and q^-1 mod p, for the parts that lack them.
bool FillCrt(Parts& k, BN_CTX* ctx) {
  // Works on copies because BN_sub_word changes its argument in place. With p = 11, q = 5 and d =
  // 27, dp is 27 mod 10 = 7, dq is 27 mod 4 = 3 and qinv is 9, since 5 * 9 = 45 = 4 * 11 + 1.
  Bn p1(BN_dup(k.p.get())), q1(BN_dup(k.q.get()));
  if (!p1 || !q1 || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1)) return false;
  k.dp.reset(BN_new());
  k.dq.reset(BN_new());
  if (!k.dp || !k.dq || !BN_mod(k.dp.get(), k.d.get(), p1.get(), ctx) || !BN_mod(k.dq.get(), k.d.get(), q1.get(), ctx))
    return false;
  k.qinv.reset(BN_mod_inverse(nullptr, k.q.get(), k.p.get(), ctx));
  return k.qinv != nullptr;
}

// d = e^-1 mod (p - 1)(q - 1).
bool FillD(Parts& k, BN_CTX* ctx) {
  Bn p1(BN_dup(k.p.get())), q1(BN_dup(k.q.get())), phi(BN_new());
  if (!p1 || !q1 || !phi || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
      !BN_mul(phi.get(), p1.get(), q1.get(), ctx))
    return false;
  // With p = 11, q = 5 and e = 3, phi is 40 and d is 27, since 3 * 27 = 81 = 2 * 40 + 1. An e that
  // shares a factor with phi has no inverse, so the result is null.
  k.d.reset(BN_mod_inverse(nullptr, k.e.get(), phi.get(), ctx));
  return k.d != nullptr;
}

// The RSA object of n and e of a key of these bits, with the private parts
// when d is there; the parts move into it.
RsaKey Assemble(Parts& k, uint32_t bits) {
  // BN_num_bits counts from the highest set bit, so an n with a leading zero bit is refused even
  // when its field has the right length.
  if (!RsaBitsSupported(bits) || !k.n || !k.e || BN_num_bits(k.n.get()) != static_cast<int>(bits) ||
      !ExponentUsable(k.e.get()))
    return nullptr;
  RsaKey rsa(RSA_new());
  // The RSA_set0 calls take ownership only when they succeed. Releasing a part before that would
  // leak it on failure; not releasing it afterwards would free it twice. A null d is accepted here
  // and makes a public key.
  if (!rsa || RSA_set0_key(rsa.get(), k.n.get(), k.e.get(), k.d.get()) != 1) return nullptr;
  k.n.release();
  k.e.release();
  if (!k.d) return rsa;
  k.d.release();
  // On failure from here on, the RSA object frees the parts it already took and Parts frees the
  // rest.
  if (RSA_set0_factors(rsa.get(), k.p.get(), k.q.get()) != 1) return nullptr;
  k.p.release();
  k.q.release();
  if (RSA_set0_crt_params(rsa.get(), k.dp.get(), k.dq.get(), k.qinv.get()) != 1) return nullptr;
  k.dp.release();
  k.dq.release();
  k.qinv.release();
  return rsa;
}

// A whole key pair whose parts belong together.
RsaKey Checked(RsaKey rsa) {
  // RSA_check_key returns 0 for a bad key and -1 for an error, so only 1 counts as good. It needs
  // p and q, so public keys do not come through here.
  if (!rsa || RSA_check_key(rsa.get()) != 1) return nullptr;
  return rsa;
}

size_t ModulusLen(const rsa_st* rsa) { return static_cast<size_t>(RSA_size(rsa)); }

// Fills on the left with zeros. A value wider than the field is not reported to the caller, so the
// width has to be known to suffice beforehand.
void PutPadded(const BIGNUM* v, size_t width, uint8_t* out) { BN_bn2binpad(v, out, static_cast<int>(width)); }

SecretBytes Padded(const BIGNUM* v, size_t width) {
  SecretBytes out(width);
  if (BN_num_bytes(v) > static_cast<int>(width)) return SecretBytes();
  PutPadded(v, width, out.data());
  return out;
}

// The exponent 65537 comes out as the three bytes 01 00 01.
SecretBytes Minimal(const BIGNUM* v) { return Padded(v, static_cast<size_t>(BN_num_bytes(v))); }

// Writes the header and n of a key into a file content of at least the
// public layout.
bool PutPublic(const rsa_st* rsa, uint8_t* out) {
  const BIGNUM *n, *e;
  // The get0 calls lend pointers that the RSA object still owns; they must not be freed or outlive
  // it.
  RSA_get0_key(rsa, &n, &e, nullptr);
  uint32_t bits = RsaBits(rsa);
  if (!RsaBitsSupported(bits) || BN_num_bytes(e) > 4) return false;
  // High byte first: 1024 is stored as 04 00 and 2048 as 08 00.
  out[0] = static_cast<uint8_t>(bits >> 8);
  out[1] = static_cast<uint8_t>(bits);
  PutPadded(e, 4, out + 2);
  PutPadded(n, bits / 8, out + kRsaHeaderLen);
  return true;
}

// The bits of a file's header, 0 when it holds no key of a size the token
// keeps or is shorter than its layout.
uint32_t FileBits(const uint8_t* content, size_t len, uint32_t (*layout)(uint32_t)) {
  // Must precede the reads of the two size bytes. The layout function then sets the full minimum:
  // for 1024 bits, 134 bytes for a public file and 390 for a private one. Longer content is
  // accepted and its tail ignored.
  if (len < kRsaHeaderLen) return 0;
  uint32_t bits = (uint32_t{content[0]} << 8) | content[1];
  return RsaBitsSupported(bits) && len >= layout(bits) ? bits : 0;
}

}  // namespace

// Also frees the numbers the object has taken over. Defined here so that rsa.h can do with a
// forward declaration of rsa_st.
void RsaFree::operator()(rsa_st* rsa) const { RSA_free(rsa); }

uint32_t RsaBits(const rsa_st* rsa) { return static_cast<uint32_t>(RSA_bits(rsa)); }

RsaKey RsaGenerate(uint32_t bits) {
  if (!RsaBitsSupported(bits)) return nullptr;
  RsaKey rsa(RSA_new());
  Bn e(BN_new());
  // RSA_generate_key_ex does not take over e, so the local pointer still frees it.
  if (!rsa || !e || !BN_set_word(e.get(), kExponent) ||
      RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr) != 1)
    return nullptr;
  return rsa;
}

RsaKey RsaPublicFromRecord(const TokenRsaKeyRecord& r) {
  // The division rounds down, so 1027 bits would also pass with 128 bytes; Assemble then refuses
  // that size.
  if (r.n_len != r.bits / 8 || r.e_len == 0 || r.e_len > 4) return nullptr;
  Parts k;
  k.n = BnOf(r.n, r.n_len);
  k.e = BnOf(r.e, r.e_len);
  return Assemble(k, r.bits);
}

RsaKey RsaPrivateFromRecord(const TokenRsaKeyRecord& r) {
  const uint32_t k_len = r.bits / 8, h = k_len / 2;
  // d is tested for null here because AllZero reads it directly, while the other pointers are
  // tested in BnOf.
  if (r.n_len != k_len || r.e_len == 0 || r.e_len > 4 || r.d_len != k_len || r.p_len != h || r.q_len != h ||
      r.dp_len != h || r.dq_len != h || r.qinv_len != h || !r.d)
    return nullptr;
  BnCtx ctx(BN_CTX_new());
  Parts k;
  k.n = BnOf(r.n, r.n_len);
  k.e = BnOf(r.e, r.e_len);
  k.p = BnOf(r.p, r.p_len);
  k.q = BnOf(r.q, r.q_len);
  k.dp = BnOf(r.dp, r.dp_len);
  k.dq = BnOf(r.dq, r.dq_len);
  k.qinv = BnOf(r.qinv, r.qinv_len);
  if (!ctx || !k.n || !k.e || !k.p || !k.q || !k.dp || !k.dq || !k.qinv) return nullptr;
  // Has to come after e, p and q are built, since FillD computes from them.
  if (AllZero(r.d, r.d_len)) {
    if (!FillD(k, ctx.get())) return nullptr;
  } else {
    k.d = BnOf(r.d, r.d_len);
    if (!k.d) return nullptr;
  }
  return Checked(Assemble(k, r.bits));
}

RsaKey RsaPrivateFromDer(const uint8_t* der, size_t len) {
  // d2i_RSAPrivateKey takes its length as a long, which has 32 bits on Windows.
  if (!der || len > LONG_MAX) return nullptr;
  // The parser moves this pointer past the structure it read; bytes after that are not looked at.
  const unsigned char* p = der;
  RsaKey rsa(d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(len)));
  if (!rsa || !RsaBitsSupported(RsaBits(rsa.get())) || RSA_get0_p(rsa.get()) == nullptr) return nullptr;
  return Checked(std::move(rsa));
}

std::vector<uint8_t> RsaPublicFile(const rsa_st* rsa) {
  std::vector<uint8_t> out(RsaPublicLayout(RsaBits(rsa)));
  if (!PutPublic(rsa, out.data())) return {};
  return out;
}

SecretBytes RsaPrivateFile(const rsa_st* rsa) {
  const uint32_t bits = RsaBits(rsa), k = bits / 8;
  const BIGNUM *d, *p, *q;
  RSA_get0_key(rsa, nullptr, nullptr, &d);
  RSA_get0_factors(rsa, &p, &q);
  // PutPadded does not report a prime too wide for its half-length field, so the widths are
  // settled before anything is written.
  if (!RsaBitsSupported(bits) || !d || !p || !q || BN_num_bytes(p) > static_cast<int>(k / 2) ||
      BN_num_bytes(q) > static_cast<int>(k / 2))
    return SecretBytes();
  SecretBytes out(RsaPrivateLayout(bits));
  if (!PutPublic(rsa, out.data())) return SecretBytes();
  // For 1024 bits, d starts at byte 134, p at 262 and q at 326, and the file ends at 390.
  // RsaFromPrivateFile reads the same offsets.
  PutPadded(d, k, out.data() + kRsaHeaderLen + k);
  PutPadded(p, k / 2, out.data() + kRsaHeaderLen + 2 * k);
  PutPadded(q, k / 2, out.data() + kRsaHeaderLen + 2 * k + k / 2);
  return out;
}

RsaKey RsaFromPublicFile(const uint8_t* content, size_t len) {
  uint32_t bits = FileBits(content, len, RsaPublicLayout);
  if (bits == 0) return nullptr;
  Parts k;
  k.e = BnOf(content + 2, 4);
  k.n = BnOf(content + kRsaHeaderLen, bits / 8);
  return Assemble(k, bits);
}

RsaKey RsaFromPrivateFile(const uint8_t* content, size_t len) {
  uint32_t bits = FileBits(content, len, RsaPrivateLayout);
  if (bits == 0) return nullptr;
  const size_t k_len = bits / 8;
  const uint8_t* at = content + kRsaHeaderLen;
  BnCtx ctx(BN_CTX_new());
  Parts k;
  k.e = BnOf(content + 2, 4);
  k.n = BnOf(at, k_len);
  k.d = BnOf(at + k_len, k_len);
  k.p = BnOf(at + 2 * k_len, k_len / 2);
  k.q = BnOf(at + 2 * k_len + k_len / 2, k_len / 2);
  if (!ctx || !k.n || !k.e || !k.d || !k.p || !k.q || BN_is_zero(k.d.get())) return nullptr;
  // Set before FillCrt so that OpenSSL can choose its constant-time routines for arithmetic on
  // these values.
  for (BIGNUM* secret : {k.d.get(), k.p.get(), k.q.get()}) BN_set_flags(secret, BN_FLG_CONSTTIME);
  // The file holds no CRT values, so they are worked out again on each load.
  if (!FillCrt(k, ctx.get())) return nullptr;
  return Assemble(k, bits);
}

void RsaPublicParts(const rsa_st* rsa, std::vector<uint8_t>* n, std::vector<uint8_t>* e) {
  const BIGNUM *bn_n, *bn_e;
  RSA_get0_key(rsa, &bn_n, &bn_e, nullptr);
  n->assign(ModulusLen(rsa), 0);
  PutPadded(bn_n, n->size(), n->data());
  e->assign(static_cast<size_t>(BN_num_bytes(bn_e)), 0);
  BN_bn2bin(bn_e, e->data());
}

std::vector<SecretBytes> RsaComponents(const rsa_st* rsa) {
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
  const size_t k = ModulusLen(rsa), h = k / 2;
  // A public key has none of these parts and gives an empty list.
  if (!d || !p || !dp) return {};
  return {Padded(n, k), Minimal(e), Padded(d, k), Padded(p, h), Padded(q, h), Padded(dp, h), Padded(dq, h),
          Padded(qinv, h)};
}

bool RsaSign(rsa_st* rsa, const uint8_t* data, size_t len, std::vector<uint8_t>* signature) {
  const size_t k = ModulusLen(rsa);
  // The padding takes at least 11 bytes: 00 01, eight FF bytes and a closing 00. A 1024-bit key
  // therefore signs at most 117 bytes. The data is padded as given, with no hashing and no
  // algorithm identifier added.
  if (!data || len == 0 || len + 11 > k) return false;
  signature->assign(k, 0);
  int n = RSA_private_encrypt(static_cast<int>(len), data, signature->data(), rsa, RSA_PKCS1_PADDING);
  if (n <= 0) return false;
  signature->resize(static_cast<size_t>(n));
  return true;
}

bool RsaDecrypt(rsa_st* rsa, const uint8_t* cipher, size_t len, SecretBytes* message) {
  const size_t k = ModulusLen(rsa);
  if (!cipher || len != k) return false;
  // A full modulus length is room enough for any message, whose size is known only after
  // decryption.
  SecretBytes block(k);
  int n = RSA_private_decrypt(static_cast<int>(len), cipher, block.data(), rsa, RSA_PKCS1_PADDING);
  // Zero is a success with an empty message; only a negative result is a failure, and it leaves
  // the caller's message untouched.
  if (n < 0) return false;
  *message = SecretBytes(block.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace lumo::token
