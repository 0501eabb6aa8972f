// SM3 engine: known answers, streaming, byte-count bookkeeping, the key
// derivation function, and agreement with OpenSSL's SM3.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "engines/sm3.h"
#include "engines_vectors.h"

namespace {

Bytes OpensslSm3(const Bytes &msg) {
  Bytes out(32);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_sm3(), nullptr), 1);
  return out;
}

// Hashes msg fed in pieces of at most `piece` bytes (0: all at once).
Bytes EngineSm3(const Bytes &msg, size_t piece = 0) {
  Sm3Context ctx{};
  Sm3Init(&ctx);
  // A step of size + 1 gives one Update for a non-empty message and none for an empty one, and it
  // keeps the step above zero so the loop ends.
  if (piece == 0) piece = msg.size() + 1;
  for (size_t at = 0; at < msg.size(); at += piece) {
    // The last piece is cut to what is left: 65 bytes in pieces of 64 go in as 64 and then 1.
    Sm3Update(&ctx, msg.data() + at, static_cast<ULONG>(std::min(piece, msg.size() - at)));
  }
  Bytes out(32);
  Sm3Final(&ctx, out.data());
  return out;
}

// Runs check() on the vector compression and on the portable one.
void OnEveryCompression(const std::function<void()> &check) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "vector");
    // UsePortableOnly hands back the former setting, which is restored after check() so the choice
    // does not leak into later tests. A failed ASSERT inside check() returns only from check(), so
    // the restore still runs.
    const bool previous = skf::sm3::UsePortableOnly(portable);
    check();
    skf::sm3::UsePortableOnly(previous);
  }
}

TEST(Sm3, KnownAnswersOneShotAndStreamed) {
  const auto vectors = LoadVectors("sm3.txt");
  ASSERT_FALSE(vectors.empty());
  OnEveryCompression([&] {
    // Each case is taken by copy because Get() records which fields were read; both compression
    // passes thus start with an empty record.
    for (VectorCase c : vectors) {
      SCOPED_TRACE(c.label());
      const Bytes msg = c.Get("msg");
      const Bytes digest = c.Get("digest");
      // 63, 64 and 65 sit on either side of the 64-byte block, so pieces end just before, on and
      // just after a block edge; 0 means one call.
      for (size_t piece : {0, 1, 63, 64, 65}) EXPECT_EQ(EngineSm3(msg, piece), digest) << piece;
      Bytes one_call(32);
      Sm3Digest(msg.data(), static_cast<ULONG>(msg.size()), one_call.data());
      EXPECT_EQ(one_call, digest);
      c.ExpectAllRead();
    }
  });
}

TEST(Sm3, SplitsOfTheStandardSixtyFourByteExample) {
  Bytes msg;
  for (int i = 0; i < 16; ++i) msg.insert(msg.end(), {'a', 'b', 'c', 'd'});
  const Bytes expected = HexBytes("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
  // Both splits complete the block in the second call, once with 63 bytes and once with a single
  // byte.
  for (ULONG first : {1u, 63u}) {
    Sm3Context ctx{};
    Sm3Init(&ctx);
    Sm3Update(&ctx, msg.data(), first);
    Sm3Update(&ctx, msg.data() + first, 64 - first);
    Bytes out(32);
    Sm3Final(&ctx, out.data());
    EXPECT_EQ(out, expected) << first;
  }
}

TEST(Sm3, MatchesOpensslAcrossLengthsAndPieces) {
  OnEveryCompression([] {
    std::mt19937 rng(3);
    // Around the padding boundaries (55/56 bytes), block edges and a few blocks on.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 191, 300, 1000, 4099}) {
      const Bytes msg = RandomBytes(rng, len);
      const Bytes expected = OpensslSm3(msg);
      for (size_t piece : {0, 1, 7, 64, 100}) EXPECT_EQ(EngineSm3(msg, piece), expected) << len << "/" << piece;
    }
  });
}

TEST(Sm3, NullAndEmptyInputsChangeNothing) {
  EXPECT_EQ(Sm3Init(nullptr), nullptr);
  Sm3Final(nullptr, nullptr);
  Sm3Update(nullptr, reinterpret_cast<const BYTE *>("x"), 1);

  Sm3Context ctx{};
  ASSERT_EQ(Sm3Init(&ctx), &ctx);
  const BYTE one = 'a';
  Sm3Update(&ctx, &one, 1);
  // The snapshot is taken with one byte buffered, so a change to the count, the buffer or the
  // chaining state would show in the memcmp.
  const Sm3Context before = ctx;
  Sm3Update(&ctx, nullptr, 5);
  Sm3Update(&ctx, &one, 0);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
  Bytes out(32);
  Sm3Final(&ctx, out.data());
  EXPECT_EQ(out, OpensslSm3({'a'}));
}

TEST(Sm3, ByteCountCarriesIntoHighWord) {
  Sm3Context ctx{};
  Sm3Init(&ctx);
  ctx.count_low = 0xFFFFFFC0u;  // block-aligned, 64 bytes short of a wrap
  const Bytes data(96, 0x5a);
  Sm3Update(&ctx, data.data(), static_cast<ULONG>(data.size()));
  // 0xFFFFFFC0 + 96 is 0x100000020: the low word keeps 0x20 = 32 and the carry makes the high word
  // 1.
  EXPECT_EQ(ctx.count_low, 32u);
  EXPECT_EQ(ctx.count_high, 1u);
  // Of the 96 bytes, 64 fill a block and the remaining 32 wait at the start of the buffer.
  EXPECT_EQ(std::memcmp(ctx.buffer, data.data(), 32), 0);
}

TEST(Sm3, SecondFinalWithoutInitDiffers) {
  Sm3Context ctx{};
  Sm3Init(&ctx);
  Bytes first(32), second(32);
  Sm3Final(&ctx, first.data());
  // No Sm3Init in between, so this digest starts from what the first Final left behind. A context
  // must be initialised again before it is reused.
  Sm3Final(&ctx, second.data());
  EXPECT_EQ(first, OpensslSm3({}));
  EXPECT_NE(first, second);
}

// KDF output built from OpenSSL's SM3: SM3(point || ct) for ct = 1, 2, ...
Bytes ReferenceKdf(const Bytes &point, size_t len) {
  Bytes out;
  for (uint32_t ct = 1; out.size() < len; ++ct) {
    // point || ct, written into a buffer of the final size (growing the
    // vector by an insert trips g++ 12's bounds analysis of the move).
    Bytes input(point.size() + 4);
    std::copy(point.begin(), point.end(), input.begin());
    // The counter is appended big-endian, so ct = 1 becomes 00 00 00 01.
    for (int i = 0; i < 4; ++i) input[point.size() + i] = BYTE(ct >> (24 - 8 * i));
    const Bytes block = OpensslSm3(input);
    // The last block is cut to the requested length: for 33 bytes, ct = 1 gives 32 and ct = 2
    // gives one more.
    out.insert(out.end(), block.begin(), block.begin() + std::min<size_t>(32, len - out.size()));
  }
  return out;
}

TEST(Sm3, KdfLengths) {
  std::mt19937 rng(7);
  // Sm3Kdf takes no length for the point, so its input here is always 64 bytes.
  const Bytes point = RandomBytes(rng, 64);
  for (int32_t len : {1, 31, 32, 33, 64, 65, 200}) {
    // One byte more than requested, preset to 0xEE, shows a write past the end.
    Bytes out(len + 1, 0xEE);
    ASSERT_EQ(Sm3Kdf(len, out.data(), point.data()), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), ReferenceKdf(point, len)) << len;
    EXPECT_EQ(out.back(), 0xEE) << "wrote past " << len;
  }
}

TEST(Sm3, KdfArgumentRules) {
  const Bytes point(64, 1);
  BYTE out = 0xEE;
  // A length of 0 is a success that writes nothing, while a negative length is an argument error.
  EXPECT_EQ(Sm3Kdf(0, &out, point.data()), SAR_OK);
  EXPECT_EQ(out, 0xEE);
  EXPECT_EQ(Sm3Kdf(-1, &out, point.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Sm3Kdf(1, nullptr, point.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(out, 0xEE);
}

}  // namespace
