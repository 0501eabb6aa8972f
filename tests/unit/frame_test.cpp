// Token status translation, lock names, the bounded reader/writer and the
// blob conversions.
#include <gtest/gtest.h>
#include <skf.h>

#include <vector>

#include "frame/blobs.h"
#include "frame/bytes.h"
#include "frame/mutex_pair.h"
#include "frame/token_library.h"
#include "frame/token_status.h"

namespace skf {
namespace {

TEST(TokenStatusToSar, TranslatesEveryRangeAndUnknownValue) {
  // Where neighbouring codes share a result, the rows give the edges of the range, such as
  // 0x0F00002E and 0x0F000035 for SAR_FAIL with 0x0F000036 just outside. The last rows take values
  // far from the listed codes.
  struct Case {
    uint32_t status;
    uint32_t sar;
  } cases[] = {
      {0x00000000, SAR_OK},
      {0x0F000001, SAR_INVALIDPARAMERR},
      {0x0F000002, SAR_UNKNOWNERR},
      {0x0F000003, SAR_MEMORYERR},
      {0x0F000004, SAR_BUFFER_TOO_SMALL},
      {0x0F000005, SAR_DEVICE_REMOVED},
      {0x0F000008, SAR_DEVICE_REMOVED},
      {0x0F000009, SAR_INDATAERR},
      {0x0F00000A, SAR_INDATALENERR},
      {0x0F00000B, SAR_FAIL},
      {0x0F00000C, SAR_DEVICE_REMOVED},
      {0x0F00000E, SAR_DEVICE_REMOVED},
      {0x0F00000F, SAR_UNKNOWNERR},
      {0x0F00001F, SAR_UNKNOWNERR},
      {0x0F000020, SAR_PIN_LEN_RANGE},
      {0x0F000021, SAR_PIN_INCORRECT},
      {0x0F000022, SAR_PIN_LOCKED},
      {0x0F000023, SAR_FAIL},
      {0x0F000024, SAR_FAIL},
      {0x0F000025, SAR_USER_NOT_LOGGED_IN},
      {0x0F000026, SAR_USER_NOT_LOGGED_IN},
      {0x0F000027, SAR_FAIL},
      {0x0F000028, SAR_NOTSUPPORTYETERR},
      {0x0F000029, SAR_FAIL},
      {0x0F00002A, SAR_NO_ROOM},
      {0x0F00002B, SAR_FILE_ALREADY_EXIST},
      {0x0F00002C, SAR_FILE_NOT_EXIST},
      {0x0F00002D, SAR_UNKNOWNERR},
      {0x0F00002E, SAR_FAIL},
      {0x0F000035, SAR_FAIL},
      {0x0F000036, SAR_UNKNOWNERR},
      {0x0FFF1234, SAR_FAIL},
      {0xFFFF0000, SAR_FAIL},
      {0x0A000005, SAR_UNKNOWNERR},
      {0x00000001, SAR_UNKNOWNERR},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TokenStatusToSar(c.status), c.sar) << std::hex << "status 0x" << c.status;
  }
}

TEST(LockNames, BlanksBecomeUnderscores) {
  // Each blank is replaced on its own, so two blanks give two underscores; other characters, such
  // as the colon below, are kept.
  EXPECT_EQ(DeviceLockName(kApiLockPrefix, "USBKEY  QRVL01"), "Api_Mutex_8407_F1909007FCA6_USBKEY__QRVL01");
  EXPECT_EQ(DeviceLockName(kApiLockPrefix, "E:"), "Api_Mutex_8407_F1909007FCA6_E:");
  EXPECT_EQ(DeviceLockName(kDeviceLockPrefix, "USBKEY  QRVL01"), "Dev_Mutex_B7C3_D4F020D82FC7_USBKEY__QRVL01");
  // At most 32 characters of the device name are used.
  EXPECT_EQ(DeviceLockName("", std::string(40, 'x').c_str()), std::string(32, 'x'));
}

TEST(ByteReader, RefusesReadsPastTheEndAndKeepsPosition) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteReader r(data, sizeof data);
  uint16_t be = 0, le = 0;
  // The two reads take bytes 0 to 1 and 2 to 3: 01 02 is 0x0102 big-endian, and 03 04 is 0x0403
  // little-endian. One byte is left.
  ASSERT_TRUE(r.U16Be(&be));
  ASSERT_TRUE(r.U16Le(&le));
  EXPECT_EQ(be, 0x0102);
  EXPECT_EQ(le, 0x0403);
  uint32_t v = 0xAAAAAAAA;
  EXPECT_FALSE(r.U32Le(&v));
  EXPECT_EQ(v, 0xAAAAAAAAu) << "a failed read writes nothing";
  EXPECT_EQ(r.remaining(), 1u);
  // A refused Skip does not move the position either, so skipping the one remaining byte still
  // works.
  EXPECT_FALSE(r.Skip(2));
  EXPECT_TRUE(r.Skip(1));
}

TEST(ByteWriter, FailsInsteadOfOverflowingAndStaysFailed) {
  uint8_t buf[6] = {};
  // The writer is told of 4 of the 6 bytes, which leaves the last two to reveal an overrun.
  ByteWriter w(buf, 4);
  EXPECT_TRUE(w.U16Le(0x1234));
  EXPECT_FALSE(w.U32Be(1)) << "only two bytes left";
  // One byte would fit in the two that are left, but the earlier failure is remembered so that a
  // caller can check ok() once at the end.
  EXPECT_FALSE(w.U8(7)) << "a failed writer fails every later write";
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf[0], 0x34);
  // The refused 32-bit write leaves no partial value behind.
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[4], 0);
}

TEST(RightAlignment, PlacesValueAtTheEndOfItsField) {
  uint8_t field[8];
  // The filler shows that the unused front of the field is set to zero rather than left as it was.
  std::fill(std::begin(field), std::end(field), 0xEE);
  const uint8_t value[] = {0xAB, 0xCD};
  ASSERT_TRUE(PlaceRightAligned(field, sizeof field, value, sizeof value));
  EXPECT_EQ(std::vector<uint8_t>(field, field + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xAB, 0xCD}));
  EXPECT_FALSE(PlaceRightAligned(field, 1, value, sizeof value));
  // A 2-byte value in an 8-byte field starts at 8 - 2 = 6; a length of 9 cannot fit and gives
  // null.
  EXPECT_EQ(RightAlignedValue(field, sizeof field, 2), field + 6);
  EXPECT_EQ(RightAlignedValue(field, sizeof field, 9), nullptr);
}

TEST(EccCipherBlob, RoundTripsTheSm2CiphertextString) {
  // A 16-byte plaintext: the blob is 180 bytes with CipherLen 16, the string 113.
  std::vector<uint8_t> sm2(113);
  // The bytes run from 1 to 113 without repeating, so a swapped or shifted part is noticed. The
  // string is 0x04, 32 bytes each of X and Y, 16 of ciphertext and 32 of hash: 1 + 64 + 16 + 32 =
  // 113.
  for (size_t i = 0; i < sm2.size(); ++i) sm2[i] = static_cast<uint8_t>(i + 1);
  sm2[0] = 0x04;
  std::vector<uint8_t> blob(180, 0xEE);
  ASSERT_TRUE(Sm2ToEccCipherBlob(sm2.data(), sm2.size(), blob.data(), blob.size()));
  const auto *b = reinterpret_cast<const ECCCIPHERBLOB *>(blob.data());
  EXPECT_EQ(b->CipherLen, 16u);
  EXPECT_EQ(b->XCoordinate[0], 0) << "coordinates are right-aligned over zeros";
  // The 32-byte coordinate fills the second half of its 64-byte field, so its first byte lands at
  // index 32.
  EXPECT_EQ(b->XCoordinate[32], sm2[1]);
  EXPECT_EQ(b->YCoordinate[63], sm2[64]);
  EXPECT_EQ(b->Cipher[0], sm2[65]);
  EXPECT_EQ(b->HASH[31], sm2[112]);

  std::vector<uint8_t> back;
  ASSERT_TRUE(EccCipherBlobToSm2(blob.data(), blob.size(), &back));
  // Equality here also requires the leading 0x04, which the conversion back has to supply.
  EXPECT_EQ(back, sm2);
}

TEST(EccCipherBlob, NeverReadsOrWritesPastItsBuffers) {
  std::vector<uint8_t> blob(180, 0);
  auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  std::vector<uint8_t> out;
  // The 180-byte blob has 164 bytes before the ciphertext, leaving room for 16, so 17 is one too
  // many. The other two wrap if 164 is added in 32 bits: 0xFFFFFFA0 + 0xA4 becomes 0x44 = 68,
  // which would seem to fit.
  for (uint32_t cipher_len : {17u, 0xFFFFFFFFu, 0xFFFFFFA0u}) {
    b->CipherLen = cipher_len;
    EXPECT_FALSE(EccCipherBlobToSm2(blob.data(), blob.size(), &out)) << cipher_len;
  }
  EXPECT_FALSE(EccCipherBlobToSm2(blob.data(), 100, &out)) << "shorter than the header";
  std::vector<uint8_t> sm2(113, 4);
  // The output is one byte short of the 180 needed.
  EXPECT_FALSE(Sm2ToEccCipherBlob(sm2.data(), sm2.size(), blob.data(), 179));
  // Without any ciphertext the string still needs 1 + 64 + 32 = 97 bytes, so 96 is too short.
  EXPECT_FALSE(Sm2ToEccCipherBlob(sm2.data(), 96, blob.data(), blob.size()));
  EXPECT_EQ(EccCipherBlobSize(16), 180u);
  // A size that cannot be represented is reported as 0, so callers must treat 0 as a failure.
  EXPECT_EQ(EccCipherBlobSize(0xFFFFFFFF), 0u);
}

TEST(EccPublicBlob, PointTakesTheLast32BytesOfEachCoordinate) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  // Each byte holds its own index, with Y shifted by 100, so the values below tell which source
  // byte was copied.
  for (int i = 0; i < 64; ++i) {
    blob.XCoordinate[i] = static_cast<uint8_t>(i);
    blob.YCoordinate[i] = static_cast<uint8_t>(100 + i);
  }
  auto point = EccPublicBlobToPoint(blob);
  EXPECT_EQ(point[0], 0x04);
  // Index 32 is the first byte of the lower half of X; Y follows at point[33] with 100 + 32 = 132.
  EXPECT_EQ(point[1], 32);
  EXPECT_EQ(point[32], 63);
  EXPECT_EQ(point[33], 132);
  EXPECT_EQ(point[64], 163);
}

}  // namespace
}  // namespace skf

namespace skf {
namespace {

TEST(TokenLibraryLoad, WithoutAModuleDirectoryNothingIsEverLoaded) {
  SetModuleDirectoryForTest(std::nullopt);
  // Removes any library installed earlier, so that the load below has nothing to fall back on.
  TokenLibraryInstallForTest(nullptr);
  EXPECT_EQ(TokenLibraryLoad(), static_cast<uint32_t>(SAR_UNKNOWNERR));
  EXPECT_FALSE(TokenBound<&TokenApi::ListDevs>());
  ULONG size = 77;
  char list[16];
  // Listing devices without a library succeeds and leaves the size as the caller set it, which the
  // value 77 makes visible.
  EXPECT_EQ(SKF_EnumDev(TRUE, list, &size), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, 77u);
  DEVHANDLE h = nullptr;
  // Connecting, unlike listing, is an error when no library is loaded. The cast is needed because
  // the function takes a non-const name.
  EXPECT_EQ(SKF_ConnectDev(const_cast<char *>("260"), &h), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  // An unbound entry point is never called.
  EXPECT_EQ(TokenCall<&TokenApi::ListDevs>(nullptr, nullptr, nullptr), kTokenUnbound);
  // A directory that is set but does not exist gives the same result as none at all.
  SetModuleDirectoryForTest(std::string("/nonexistent-skf-dir"));
  EXPECT_EQ(TokenLibraryLoad(), static_cast<uint32_t>(SAR_UNKNOWNERR));
  TokenLibraryUnload();
}

}  // namespace
}  // namespace skf
