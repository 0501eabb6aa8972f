// SM4 engine: known answers, argument rules, chaining, in-place use, and
// agreement with OpenSSL's SM4 on both block routines (portable, AES-NI).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "engines/sm4.h"
#include "engines/sm4_blocks.h"
#include "engines_vectors.h"

namespace {

enum Mode { kEcb = 1, kCbc = 2, kCfb = 4, kOfb = 8 };

// A non-null pointer even for empty data: the engine refuses null pointers
// whatever the length.
template <typename V>
auto *Ptr(V &v) {
  static BYTE dummy[16];
  return v.empty() ? dummy : v.data();
}

// Engine call for one mode and direction; out is resized to the input.
Bytes Engine(Mode mode, bool decrypt, const Bytes &key, const Bytes &iv, const Bytes &in) {
  Bytes out(in.size());
  const auto len = static_cast<ULONG>(in.size());
  const BYTE *src = Ptr(in);
  BYTE *dst = Ptr(out);
  ULONG rc = SAR_FAIL;
  switch (mode) {
    case kEcb:
      rc = decrypt ? Sm4EcbDecrypt(key.data(), src, len, dst) : Sm4EcbEncrypt(key.data(), len, src, dst);
      break;
    case kCbc:
      rc = decrypt ? Sm4CbcDecrypt(key.data(), src, iv.data(), len, dst)
                   : Sm4CbcEncrypt(key.data(), src, dst, iv.data(), len);
      break;
    case kOfb:
      rc = Sm4OfbCrypt(key.data(), iv.data(), src, len, dst, nullptr);
      break;
    case kCfb:
      break;
  }
  EXPECT_EQ(rc, SAR_OK);
  return out;
}

// The same call with input and output in one buffer.
Bytes RunInPlace(Mode mode, bool decrypt, const Bytes &key, const Bytes &iv, Bytes data) {
  const auto len = static_cast<ULONG>(data.size());
  BYTE *p = Ptr(data);
  switch (mode) {
    case kEcb:
      EXPECT_EQ(decrypt ? Sm4EcbDecrypt(key.data(), p, len, p) : Sm4EcbEncrypt(key.data(), len, p, p), SAR_OK);
      break;
    case kCbc:
      EXPECT_EQ(decrypt ? Sm4CbcDecrypt(key.data(), p, iv.data(), len, p)
                        : Sm4CbcEncrypt(key.data(), p, p, iv.data(), len),
                SAR_OK);
      break;
    case kOfb:
      EXPECT_EQ(Sm4OfbCrypt(key.data(), iv.data(), p, len, p, nullptr), SAR_OK);
      break;
    case kCfb:
      break;
  }
  return data;
}

Bytes Openssl(Mode mode, bool decrypt, const Bytes &key, const Bytes &iv, const Bytes &in) {
  const EVP_CIPHER *cipher = mode == kEcb ? EVP_sm4_ecb() : mode == kCbc ? EVP_sm4_cbc() : EVP_sm4_ofb();
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), mode == kEcb ? nullptr : iv.data(), !decrypt), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &f), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + f);
  return out;
}

Bytes Pkcs7(Bytes msg) {
  const size_t pad = 16 - msg.size() % 16;
  msg.insert(msg.end(), pad, static_cast<uint8_t>(pad));
  return msg;
}

// CFB-128 from the ECB primitive: C_i = P_i ^ E(C_{i-1}), C_0 = IV.
Bytes Cfb128(const Bytes &key, const Bytes &iv, const Bytes &plain) {
  Bytes out, feedback = iv;
  for (size_t at = 0; at < plain.size(); at += 16) {
    Bytes stream = Engine(kEcb, false, key, {}, feedback);
    for (size_t i = 0; i < 16; ++i) stream[i] ^= plain[at + i];
    out.insert(out.end(), stream.begin(), stream.end());
    feedback = stream;
  }
  return out;
}

void CheckIterated(VectorCase &c, const Bytes &key, const Bytes &plain, const Bytes &cipher) {
  const uint32_t iterations = [&] {
    uint32_t n = 0;
    for (uint8_t b : c.Get("iterations")) n = (n << 8) | b;
    return n;
  }();
  Bytes block = plain;
  for (uint32_t i = 0; i < iterations; ++i) Sm4EcbEncrypt(key.data(), 16, block.data(), block.data());
  EXPECT_EQ(block, cipher);
  for (uint32_t i = 0; i < iterations; ++i) Sm4EcbDecrypt(key.data(), block.data(), 16, block.data());
  EXPECT_EQ(block, plain);
}

void CheckPadded(VectorCase &c, const Bytes &key, const Bytes &iv, const Bytes &plain, const Bytes &cipher) {
  const Bytes raw = Engine(kCbc, true, key, iv, cipher);
  if (c.Has("padded")) {
    EXPECT_EQ(raw, c.Get("padded"));
  } else if (c.Get("valid") == Bytes{1}) {
    EXPECT_EQ(raw, Pkcs7(plain));
    EXPECT_EQ(Engine(kCbc, false, key, iv, Pkcs7(plain)), cipher);
  } else {
    EXPECT_TRUE(raw.empty());
  }
}

// Runs check(routine) once on every block routine the processor runs
// (portable, 4 blocks per register with AES-NI, 8 with VAES), with the
// multi-block modes capped to it.
void OnEveryBlockRoutine(const std::function<void(skf::sm4::Impl)> &check) {
  using skf::sm4::Impl;
  for (Impl impl : {Impl::kPortable, Impl::kAesni128, Impl::kVaes256}) {
    if (impl > skf::sm4::BestImpl()) {
      std::cerr << "block routine " << int(impl) << " not available here\n";
      continue;
    }
    SCOPED_TRACE(testing::Message() << "routine " << int(impl));
    const Impl previous = skf::sm4::LimitImpl(impl);
    check(impl);
    skf::sm4::LimitImpl(previous);
  }
}

// One published vector. Single blocks run the table rounds whatever the
// routine, so the long iterated vectors are checked on the portable one only.
void CheckKnownAnswer(VectorCase &c, skf::sm4::Impl impl) {
  const auto mode = static_cast<Mode>(c.Get("mode").at(0));
  const Bytes key = c.Get("key"), plain = c.Get("plaintext"), cipher = c.Get("ciphertext");
  const Bytes iv = c.Has("iv") ? c.Get("iv") : Bytes(16);
  c.Get("valid");
  if (c.Has("rk")) {
    uint32_t rk[32];
    Sm4KeySchedule(key.data(), rk);
    Bytes bytes;
    for (uint32_t w : rk) bytes.insert(bytes.end(), {BYTE(w >> 24), BYTE(w >> 16), BYTE(w >> 8), BYTE(w)});
    EXPECT_EQ(bytes, c.Get("rk"));
  }
  if (c.Has("iterations")) {
    if (impl == skf::sm4::Impl::kPortable) {
      CheckIterated(c, key, plain, cipher);
    } else {
      c.Skip("iterations");
    }
  } else if (c.Get("padding") == Bytes{1}) {
    CheckPadded(c, key, iv, plain, cipher);
  } else if (mode == kCfb) {
    EXPECT_EQ(Cfb128(key, iv, plain), cipher);
  } else {
    EXPECT_EQ(Engine(mode, false, key, iv, plain), cipher);
    EXPECT_EQ(Engine(mode, true, key, iv, cipher), plain);
    EXPECT_EQ(RunInPlace(mode, false, key, iv, plain), cipher);
    EXPECT_EQ(RunInPlace(mode, true, key, iv, cipher), plain);
  }
  c.Skip("padding");
  c.ExpectAllRead();
}

TEST(Sm4, KnownAnswersOnEveryBlockRoutine) {
  const auto vectors = LoadVectors("sm4.txt");
  ASSERT_GT(vectors.size(), 30u);
  OnEveryBlockRoutine([&](skf::sm4::Impl impl) {
    for (VectorCase c : vectors) {
      SCOPED_TRACE(c.label());
      CheckKnownAnswer(c, impl);
    }
  });
}

// Every entry point with each required pointer null, and with lengths that
// are not whole blocks: refused, nothing written; a length of 0 succeeds.
TEST(Sm4, ArgumentRules) {
  const Bytes key(16, 1), iv(16, 2), in(48, 3);
  using Call = std::function<ULONG(const BYTE *k, const BYTE *i, const BYTE *v, ULONG len, BYTE *o)>;
  const std::pair<const char *, Call> calls[] = {
      {"ecb-enc", [](auto k, auto i, auto, ULONG n, auto o) { return Sm4EcbEncrypt(k, n, i, o); }},
      {"ecb-dec", [](auto k, auto i, auto, ULONG n, auto o) { return Sm4EcbDecrypt(k, i, n, o); }},
      {"cbc-enc", [](auto k, auto i, auto v, ULONG n, auto o) { return Sm4CbcEncrypt(k, i, o, v, n); }},
      {"cbc-dec", [](auto k, auto i, auto v, ULONG n, auto o) { return Sm4CbcDecrypt(k, i, v, n, o); }},
      {"ofb", [](auto k, auto i, auto v, ULONG n, auto o) { return Sm4OfbCrypt(k, v, i, n, o, nullptr); }},
  };
  for (const auto &[name, call] : calls) {
    SCOPED_TRACE(name);
    const bool ecb = name[0] == 'e';
    const bool ofb = name[0] == 'o';
    Bytes out(48, 0xEE);
    EXPECT_EQ(call(nullptr, in.data(), iv.data(), 16, out.data()), SAR_INVALIDPARAMERR);
    EXPECT_EQ(call(key.data(), nullptr, iv.data(), 16, out.data()), SAR_INVALIDPARAMERR);
    EXPECT_EQ(call(key.data(), in.data(), iv.data(), 16, nullptr), SAR_INVALIDPARAMERR);
    if (!ecb) {
      EXPECT_EQ(call(key.data(), in.data(), nullptr, 16, out.data()), SAR_INVALIDPARAMERR);
    }
    for (ULONG len : {1u, 15u, 17u, 33u}) {
      EXPECT_EQ(call(key.data(), in.data(), iv.data(), len, out.data()), ofb ? SAR_OK : SAR_INVALIDPARAMERR) << len;
    }
    if (!ofb) {
      EXPECT_EQ(out, Bytes(48, 0xEE));
    }
    Bytes untouched(48, 0xEE);
    EXPECT_EQ(call(key.data(), in.data(), iv.data(), 0, untouched.data()), SAR_OK);
    EXPECT_EQ(untouched, Bytes(48, 0xEE));
  }
}

// Random keys, IVs and lengths against OpenSSL, separate buffers and in
// place, on every block routine the processor runs (portable, 4 blocks per
// register with AES-NI, 8 with VAES; longer runs mix them for the tail:
// runs of four, two and one groups, then single blocks).
TEST(Sm4, MatchesOpensslOnEveryBlockRoutine) {
  std::mt19937 rng(11);
  OnEveryBlockRoutine([&](skf::sm4::Impl) {
    for (size_t blocks : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 31, 33, 40, 48, 56, 64, 95, 260}) {
      const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16);
      const Bytes data = RandomBytes(rng, 16 * blocks);
      for (Mode mode : {kEcb, kCbc, kOfb}) {
        for (bool decrypt : {false, true}) {
          SCOPED_TRACE(testing::Message() << "blocks " << blocks << " mode " << mode << " decrypt " << decrypt);
          const Bytes expected = Openssl(mode, decrypt, key, iv, data);
          EXPECT_EQ(Engine(mode, decrypt, key, iv, data), expected);
          EXPECT_EQ(RunInPlace(mode, decrypt, key, iv, data), expected);
        }
      }
    }
  });
}

// The one-block work (CBC encryption, OFB, the blocks after the last whole
// group) on the AES-instruction rounds gives what OpenSSL gives, at every
// length around the group sizes, separate buffers and in place.
TEST(Sm4, ConstantTimeOneBlockMatchesOpenssl) {
  if (skf::sm4::BestImpl() == skf::sm4::Impl::kPortable) GTEST_SKIP() << "no AES-NI here";
  std::mt19937 rng(12);
  const bool previous = skf::sm4::UseConstantTimeOneBlock(true);
  for (size_t len : {16, 32, 48, 64, 80, 112, 128, 144, 200, 16 * 35 + 5}) {
    const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), data = RandomBytes(rng, len);
    const Bytes whole(data.begin(), data.begin() + (len / 16) * 16);
    for (Mode mode : {kEcb, kCbc, kOfb}) {
      const Bytes &in = mode == kOfb ? data : whole;
      for (bool decrypt : {false, true}) {
        SCOPED_TRACE(testing::Message() << "length " << in.size() << " mode " << mode << " decrypt " << decrypt);
        const Bytes expected = Openssl(mode, decrypt, key, iv, in);
        EXPECT_EQ(Engine(mode, decrypt, key, iv, in), expected);
        EXPECT_EQ(RunInPlace(mode, decrypt, key, iv, in), expected);
      }
    }
  }
  skf::sm4::UseConstantTimeOneBlock(previous);
}

TEST(Sm4, OfbPartialBlocksAndContinuation) {
  std::mt19937 rng(5);
  const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), data = RandomBytes(rng, 70);
  for (size_t len : {1, 5, 16, 17, 70}) {
    const Bytes part(data.begin(), data.begin() + len);
    EXPECT_EQ(Engine(kOfb, false, key, iv, part), Openssl(kOfb, false, key, iv, part)) << len;
  }
  // 32 bytes, then the rest from the returned key-stream block.
  Bytes out(70), next(16);
  ASSERT_EQ(Sm4OfbCrypt(key.data(), iv.data(), data.data(), 32, out.data(), next.data()), SAR_OK);
  ASSERT_EQ(Sm4OfbCrypt(key.data(), next.data(), data.data() + 32, 38, out.data() + 32, next.data()), SAR_OK);
  EXPECT_EQ(out, Openssl(kOfb, false, key, iv, data));
}

TEST(Sm4, CbcChainsAcrossCallsAndKeepsTheIv) {
  std::mt19937 rng(9);
  const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), plain = RandomBytes(rng, 160);
  const Bytes whole = Engine(kCbc, false, key, iv, plain);
  Bytes iv_copy = iv, out(160);
  ASSERT_EQ(Sm4CbcEncrypt(key.data(), plain.data(), out.data(), iv_copy.data(), 64), SAR_OK);
  EXPECT_EQ(iv_copy, iv);
  ASSERT_EQ(Sm4CbcEncrypt(key.data(), plain.data() + 64, out.data() + 64, out.data() + 48, 96), SAR_OK);
  EXPECT_EQ(out, whole);

  Bytes back(160);
  ASSERT_EQ(Sm4CbcDecrypt(key.data(), whole.data(), iv_copy.data(), 80, back.data()), SAR_OK);
  EXPECT_EQ(iv_copy, iv);
  ASSERT_EQ(Sm4CbcDecrypt(key.data(), whole.data() + 80, whole.data() + 64, 80, back.data() + 80), SAR_OK);
  EXPECT_EQ(back, plain);

  // With a zero IV one CBC block is one ECB block.
  const Bytes block(plain.begin(), plain.begin() + 16);
  EXPECT_EQ(Engine(kCbc, false, key, Bytes(16), block), Engine(kEcb, false, key, {}, block));
}

}  // namespace
