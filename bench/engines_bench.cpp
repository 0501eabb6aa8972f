// Host engines beside OpenSSL 3's EVP doing the same work. Every engine
// benchmark "Engine/<what>" has a partner "OpenSSL/<what>"; scripts/bench.sh
// prints the ratio of their times.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "engines/sm2.h"
#include "engines/sm3.h"
#include "engines/sm4.h"
#include "engines/sm4_blocks.h"

namespace {

using bench::Bytes;
using bench::Random;

// Registers one run for each size. The body reads the size back as state.range(0), so the same
// function serves every length.
void Sizes(benchmark::internal::Benchmark *b, std::initializer_list<int64_t> sizes) {
  for (auto s : sizes) b->Arg(s);
}
void HashSizes(benchmark::internal::Benchmark *b) { Sizes(b, {64, 8 << 10, 1 << 20}); }
// Every length is a multiple of the 16-byte SM4 block, from a single block up to 1048576 bytes. A
// length such as 20 would not suit the ECB and CBC runs, which go without padding.
void CipherSizes(benchmark::internal::Benchmark *b) { Sizes(b, {16, 64, 8 << 10, 1 << 20}); }

// ---- SM3 -----------------------------------------------------------------

void EngineSm3(benchmark::State &state) { bench::EngineSm3Loop(state, Random(state.range(0))); }
void OpensslSm3(benchmark::State &state) { bench::OpensslSm3Loop(state, Random(state.range(0))); }

BENCHMARK(EngineSm3)->Name("Engine/SM3")->Apply(HashSizes);
BENCHMARK(OpensslSm3)->Name("OpenSSL/SM3")->Apply(HashSizes);

// ---- SM4 -----------------------------------------------------------------

enum class Op { kEcbEncrypt, kCbcEncrypt, kCbcDecrypt, kOfb };

constexpr auto kBest = skf::sm4::Impl::kVaes256;  // a cap: the best the processor runs
constexpr auto kAesni = skf::sm4::Impl::kAesni128;
constexpr auto kPortable = skf::sm4::Impl::kPortable;

// The cap and the one-block choice outlast this call, so the values they replace are kept and put
// back after the loop. Without that, a run capped at kPortable would slow the benchmarks that
// follow it.
void EngineSm4(benchmark::State &state, Op op, skf::sm4::Impl cap, bool constant_time_one_block = false) {
  const skf::sm4::Impl previous = skf::sm4::LimitImpl(cap);
  const bool previous_one_block = skf::sm4::UseConstantTimeOneBlock(constant_time_one_block);
  // These are drawn before the timed loop, in the order key, iv, input, from the one generator
  // that Random shares, so the bytes also depend on what was drawn earlier.
  const Bytes key = Random(16), iv = Random(16), in = Random(state.range(0));
  Bytes out(in.size());
  const auto len = static_cast<ULONG>(in.size());
  for (auto _ : state) {
    switch (op) {
      // Each call gets the raw key, so deriving the round keys is part of the time. The argument
      // order differs between modes: CBC encryption takes the output before the iv, while
      // decryption takes it last. The iv is const, so every iteration starts from the same one.
      case Op::kEcbEncrypt: Sm4EcbEncrypt(key.data(), len, in.data(), out.data()); break;
      case Op::kCbcEncrypt: Sm4CbcEncrypt(key.data(), in.data(), out.data(), iv.data(), len); break;
      case Op::kCbcDecrypt: Sm4CbcDecrypt(key.data(), in.data(), iv.data(), len, out.data()); break;
      case Op::kOfb: Sm4OfbCrypt(key.data(), iv.data(), in.data(), len, out.data(), nullptr); break;
    }
    // Makes the output buffer visible to the compiler as used, so the work that fills it cannot be
    // dropped.
    benchmark::DoNotOptimize(out.data());
  }
  skf::sm4::LimitImpl(previous);
  skf::sm4::UseConstantTimeOneBlock(previous_one_block);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One complete EVP run per iteration (the key set, update, final) on one
// context made once with the fetched cipher, as one engine call derives its
// round keys and runs the whole buffer.
void OpensslSm4(benchmark::State &state, Op op) {
  // Both CBC directions share one cipher object; the encrypt flag below tells them apart.
  const EVP_CIPHER *cipher = bench::Sm4Cipher(op == Op::kEcbEncrypt ? "SM4-ECB" : op == Op::kOfb ? "SM4-OFB" : "SM4-CBC");
  const int encrypt = op == Op::kCbcDecrypt ? 0 : 1;
  const Bytes key = Random(16), iv = Random(16), in = Random(state.range(0));
  // One spare block, because EVP asks for room beyond the input length in an update.
  Bytes out(in.size() + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Binds the cipher and direction only. The init inside the loop passes a null cipher, which
  // keeps this one and sets just the key and iv.
  EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt);
  int n = 0, f = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), encrypt);
    // With padding on, encrypting 64 bytes would give 80, and decrypting these random bytes would
    // almost surely fail the padding check in the final call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    // Continues after the n bytes already written. With whole blocks and no padding nothing is
    // left over, so f becomes 0.
    EVP_CipherFinal_ex(ctx, out.data() + n, &f);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(EngineSm4, ecb, Op::kEcbEncrypt, kBest)->Name("Engine/SM4-ECB")->Apply(CipherSizes);
BENCHMARK_CAPTURE(OpensslSm4, ecb, Op::kEcbEncrypt)->Name("OpenSSL/SM4-ECB")->Apply(CipherSizes);
BENCHMARK_CAPTURE(EngineSm4, cbc_enc, Op::kCbcEncrypt, kBest)->Name("Engine/SM4-CBC-encrypt")->Apply(CipherSizes);
BENCHMARK_CAPTURE(OpensslSm4, cbc_enc, Op::kCbcEncrypt)->Name("OpenSSL/SM4-CBC-encrypt")->Apply(CipherSizes);
BENCHMARK_CAPTURE(EngineSm4, cbc_dec, Op::kCbcDecrypt, kBest)->Name("Engine/SM4-CBC-decrypt")->Apply(CipherSizes);
BENCHMARK_CAPTURE(OpensslSm4, cbc_dec, Op::kCbcDecrypt)->Name("OpenSSL/SM4-CBC-decrypt")->Apply(CipherSizes);
BENCHMARK_CAPTURE(EngineSm4, ofb, Op::kOfb, kBest)->Name("Engine/SM4-OFB")->Apply(CipherSizes);
BENCHMARK_CAPTURE(OpensslSm4, ofb, Op::kOfb)->Name("OpenSSL/SM4-OFB")->Apply(CipherSizes);
// The one-block work (every block of CBC encryption and OFB, a short ECB
// message's blocks after its last group of four) on the AES-instruction
// rounds, with no load that depends on data or key, beside the table rounds
// above: what the constant-time form costs.
BENCHMARK_CAPTURE(EngineSm4, ecb_ct, Op::kEcbEncrypt, kBest, true)->Name("CT-one-block/SM4-ECB")->Arg(16);
// Each block of CBC encryption needs the ciphertext of the block before it, so no length can use
// the group-of-four path, and the whole range of sizes is worth measuring.
BENCHMARK_CAPTURE(EngineSm4, cbc_enc_ct, Op::kCbcEncrypt, kBest, true)
    ->Name("CT-one-block/SM4-CBC-encrypt")
    ->Apply(CipherSizes);
BENCHMARK_CAPTURE(EngineSm4, ofb_ct, Op::kOfb, kBest, true)->Name("CT-one-block/SM4-OFB")->Apply(CipherSizes);
// The slower block routines alone, as on machines without VAES or AES-NI.
BENCHMARK_CAPTURE(EngineSm4, ecb_aesni, Op::kEcbEncrypt, kAesni)->Name("AES-NI-128/SM4-ECB")->Apply(CipherSizes);
// CBC decryption needs only ciphertext that is already at hand, so blocks can be worked side by
// side and the width of the block routine matters.
BENCHMARK_CAPTURE(EngineSm4, cbc_dec_aesni, Op::kCbcDecrypt, kAesni)
    ->Name("AES-NI-128/SM4-CBC-decrypt")
    ->Apply(CipherSizes);
BENCHMARK_CAPTURE(EngineSm4, ecb_portable, Op::kEcbEncrypt, kPortable)->Name("Portable/SM4-ECB")->Apply(CipherSizes);
BENCHMARK_CAPTURE(EngineSm4, cbc_dec_portable, Op::kCbcDecrypt, kPortable)
    ->Name("Portable/SM4-CBC-decrypt")
    ->Apply(CipherSizes);

// ---- SM2 -----------------------------------------------------------------

struct Sm2Key {
  EVP_PKEY *pkey = nullptr;
  // The raw forms the engine takes: a 32-byte big-endian scalar, and an uncompressed point of one
  // format byte plus two 32-byte coordinates, 65 in all.
  Bytes d = Bytes(32), point = Bytes(65);
  // OpenSSL generates the pair and the raw values are exported from it, so the engine and OpenSSL
  // work with the same key.
  Sm2Key() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &bn);
    // Pads on the left to a fixed width. A scalar with only 31 significant bytes gets one leading
    // zero; unpadded it would sit one byte too early in d.
    BN_bn2binpad(bn, d.data(), 32);
    BN_clear_free(bn);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
  }
  ~Sm2Key() { EVP_PKEY_free(pkey); }
};

// Built on the first call and shared by all the SM2 benchmarks, so a signature or ciphertext
// prepared in one place matches the key used in another.
const Sm2Key &Key() {
  static const Sm2Key key;
  return key;
}

// Random bytes stand in for a digest, so no hashing enters the signing and verifying figures.
const Bytes kDigest = Random(32);
const Bytes kMessage = Random(32);

// Each engine iteration runs the whole calling protocol (shared lock,
// set-up, one operation, release), as the library's callers do.
void EngineSm2Sign(benchmark::State &state) {
  uint8_t sig[64];
  for (auto _ : state) {
    // Set afresh each time, since the call receives it by pointer and could change it.
    ULONG len = 64;
    Sm2Call([&] { return Sm2Sign(kDigest.data(), 32, Key().d.data(), 32, sig, &len); });
    benchmark::DoNotOptimize(sig);
  }
}

// Prepares the raw 64-byte signature ahead of the verify loop, so that signing is not timed there.
Bytes EngineSignature() {
  Bytes sig(64);
  ULONG len = 64;
  Sm2Call([&] { return Sm2Sign(kDigest.data(), 32, Key().d.data(), 32, sig.data(), &len); });
  return sig;
}

void EngineSm2Verify(benchmark::State &state) {
  const Bytes sig = EngineSignature();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Sm2Call([&] { return Sm2Verify(kDigest.data(), 32, sig.data(), Key().point.data(), 65); }));
  }
}

void EngineSm2Encrypt(benchmark::State &state) {
  // An SM2 ciphertext adds a 65-byte point and a 32-byte SM3 hash to the message: 32 + 97 = 129
  // bytes.
  Bytes out(kMessage.size() + 97);
  for (auto _ : state) {
    ULONG len = static_cast<ULONG>(out.size());
    Sm2Call([&] { return Sm2Encrypt(Key().point.data(), 65, kMessage.data(), 32, out.data(), &len); });
    benchmark::DoNotOptimize(out.data());
  }
}

void EngineSm2Decrypt(benchmark::State &state) {
  Bytes cipher(kMessage.size() + 97), plain(kMessage.size());
  ULONG len = static_cast<ULONG>(cipher.size());
  Sm2Call([&] { return Sm2Encrypt(Key().point.data(), 65, kMessage.data(), 32, cipher.data(), &len); });
  for (auto _ : state) {
    ULONG plain_len = static_cast<ULONG>(plain.size());
    // The literal 129 is the ciphertext length for a 32-byte message, so it has to change together
    // with the size of kMessage.
    Sm2Call([&] { return Sm2Decrypt(cipher.data(), 129, Key().d.data(), 32, plain.data(), &plain_len); });
    benchmark::DoNotOptimize(plain.data());
  }
}

void EngineSm2ComputeZ(benchmark::State &state) {
  // The same sixteen characters as the id in OpensslSm2ComputeZ, so both sides hash equal input.
  const Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  uint8_t z[32];
  for (auto _ : state) {
    Sm2Call([&] { return Sm2ComputeZ(id.data(), 16, Key().point.data(), 65, z); });
    benchmark::DoNotOptimize(z);
  }
}

using PkeyInit = int (*)(EVP_PKEY_CTX *);
using PkeyOp = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);

// One EVP_PKEY operation per iteration on a context made and initialised
// once, as an application signing many digests with one key keeps it.
void OpensslPkey(benchmark::State &state, PkeyInit init, PkeyOp op, const Bytes &in) {
  Bytes out(512);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(Key().pkey, nullptr);
  // init fixes which operation the context performs, so init and op must be a matching pair, such
  // as EVP_PKEY_sign_init with EVP_PKEY_sign.
  init(ctx);
  for (auto _ : state) {
    // The call reads len as the buffer's capacity and overwrites it with the length produced. DER
    // signatures vary in length, so a value left from a 70-byte result would be too small for a
    // following 71-byte one.
    size_t len = out.size();
    op(ctx, out.data(), &len, in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

Bytes OpensslOutput(PkeyInit init, PkeyOp op, const Bytes &in) {
  Bytes out(512);
  size_t len = out.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(Key().pkey, nullptr);
  init(ctx);
  op(ctx, out.data(), &len, in.data(), in.size());
  EVP_PKEY_CTX_free(ctx);
  // Cuts the buffer to the length written, so callers can pass size() on as the exact DER length.
  out.resize(len);
  return out;
}

void OpensslSm2Sign(benchmark::State &state) { OpensslPkey(state, EVP_PKEY_sign_init, EVP_PKEY_sign, kDigest); }
void OpensslSm2Encrypt(benchmark::State &state) {
  OpensslPkey(state, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, kMessage);
}
void OpensslSm2Decrypt(benchmark::State &state) {
  // OpenSSL's SM2 ciphertext is DER, not the engine's raw layout, so the decrypt loop is fed
  // OpenSSL's own output.
  const Bytes der = OpensslOutput(EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, kMessage);
  OpensslPkey(state, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, der);
}

// Has its own loop because verification takes two inputs, signature and digest, and writes no
// output, which does not fit PkeyOp.
void OpensslSm2Verify(benchmark::State &state) {
  const Bytes der = OpensslOutput(EVP_PKEY_sign_init, EVP_PKEY_sign, kDigest);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(Key().pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, der.data(), der.size(), kDigest.data(), 32));
  }
  EVP_PKEY_CTX_free(ctx);
}

// Z through EVP: the digest-sign set-up with an ID computes Z (and nothing
// else that costs) before any data is signed.
void OpensslSm2ComputeZ(benchmark::State &state) {
  const char id[] = "1234567812345678";
  for (auto _ : state) {
    // Both contexts are made and freed in every iteration, unlike the other OpenSSL loops here, so
    // their cost is part of this figure.
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(Key().pkey, nullptr);
    // The ID must be on the key context before the verify init below uses it. The length 16 leaves
    // out the string's terminator.
    EVP_PKEY_CTX_set1_id(ctx, id, 16);
    // The digest context only borrows ctx, which is why both are freed separately.
    EVP_MD_CTX_set_pkey_ctx(md, ctx);
    EVP_DigestVerifyInit(md, nullptr, bench::Sm3Md(), nullptr, Key().pkey);
    EVP_DigestVerifyUpdate(md, kMessage.data(), 0);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(ctx);
  }
}

// OpenSSL's ECDSA on P-256 (its dedicated constant-time curve code) over
// the same digest: the ceiling the SM2 figures are read against.
EVP_PKEY *P256Key() {
  static EVP_PKEY *const key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return key;
}

void P256Sign(benchmark::State &state) {
  Bytes out(128);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(P256Key(), nullptr);
  EVP_PKEY_sign_init(ctx);
  for (auto _ : state) {
    size_t len = out.size();
    EVP_PKEY_sign(ctx, out.data(), &len, kDigest.data(), kDigest.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

void P256Verify(benchmark::State &state) {
  Bytes der(128);
  size_t der_len = der.size();
  EVP_PKEY_CTX *sign = EVP_PKEY_CTX_new(P256Key(), nullptr);
  EVP_PKEY_sign_init(sign);
  EVP_PKEY_sign(sign, der.data(), &der_len, kDigest.data(), kDigest.size());
  EVP_PKEY_CTX_free(sign);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(P256Key(), nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    // Passes der_len, which signing has reduced from the capacity of 128 to the true length; der
    // itself is never trimmed.
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, der.data(), der_len, kDigest.data(), kDigest.size()));
  }
  EVP_PKEY_CTX_free(ctx);
}

BENCHMARK(EngineSm2Sign)->Name("Engine/SM2-sign");
// Shares the part after the slash with the SM2 pair, so it can be lined up with those figures
// although it runs ECDSA.
BENCHMARK(P256Sign)->Name("ECDSA-P256/SM2-sign");
BENCHMARK(P256Verify)->Name("ECDSA-P256/SM2-verify");
BENCHMARK(OpensslSm2Sign)->Name("OpenSSL/SM2-sign");
BENCHMARK(EngineSm2Verify)->Name("Engine/SM2-verify");
BENCHMARK(OpensslSm2Verify)->Name("OpenSSL/SM2-verify");
BENCHMARK(EngineSm2Encrypt)->Name("Engine/SM2-encrypt");
BENCHMARK(OpensslSm2Encrypt)->Name("OpenSSL/SM2-encrypt");
BENCHMARK(EngineSm2Decrypt)->Name("Engine/SM2-decrypt");
BENCHMARK(OpensslSm2Decrypt)->Name("OpenSSL/SM2-decrypt");
BENCHMARK(EngineSm2ComputeZ)->Name("Engine/SM2-ComputeZ");
BENCHMARK(OpensslSm2ComputeZ)->Name("OpenSSL/SM2-ComputeZ");

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
