// EVP cipher wrappers: known answers for each cipher, round trips, and the
// failure report.
#include <gtest/gtest.h>

#include "engines/evp_cipher.h"
#include "engines_vectors.h"

namespace {

// One row of the answer table. The strings are hex and are decoded inside the test; iv is null for
// the ECB rows, which take none.
struct CipherCase {
  const char *name;
  const EVP_CIPHER *cipher;
  const char *key, *iv, *plain, *cipher_text;
};

// FIPS 81 (DES ECB/CBC "Now is the time for all "), SP 800-67 style 3DES
// from the same data with a three-key bundle, and SP 800-38A F.1.5 / F.2.5.
const CipherCase kCases[] = {
    {"des-ecb", EVP_des_ecb(), "0123456789abcdef", nullptr, "4e6f772069732074", "3fa40e8a984d4815"},
    {"des-cbc", EVP_des_cbc(), "0123456789abcdef", "1234567890abcdef",
     "4e6f77206973207468652074696d6520666f7220616c6c20", "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"aes-256-ecb", EVP_aes_256_ecb(), "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"},
    {"aes-256-cbc", EVP_aes_256_cbc(), "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
};

TEST(EvpCipher, KnownAnswersAndRoundTrip) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes key = HexBytes(c.key), plain = HexBytes(c.plain), expected = HexBytes(c.cipher_text);
    // ECB rows hand the wrapper a real null pointer for the IV, not the address of an empty
    // vector.
    const Bytes iv = c.iv ? HexBytes(c.iv) : Bytes();
    const BYTE *ivp = c.iv ? iv.data() : nullptr;
    // The same IV serves encryption and decryption, so the wrapper must not write the chaining
    // value back into it. The copy is compared at the end of the round trip.
    const Bytes iv_before = iv;
    // The output buffer has exactly the size of the input, which fits only with padding off:
    // padded, the 8-byte des-ecb row would yield 16 bytes.
    Bytes out(plain.size());
    ULONG out_len = 0;
    ASSERT_EQ(EvpBlockEncrypt(c.cipher, key.data(), ivp, plain.data(), ULONG(plain.size()), out.data(), &out_len),
              SAR_OK);
    EXPECT_EQ(out_len, plain.size());
    EXPECT_EQ(out, expected);
    Bytes back(plain.size());
    ASSERT_EQ(EvpBlockDecrypt(c.cipher, key.data(), ivp, out.data(), ULONG(out.size()), back.data(), &out_len),
              SAR_OK);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(iv, iv_before);
  }
}

TEST(EvpCipher, TripleDesWithThreeEqualKeysIsDes) {
  // Triple DES runs encrypt, decrypt, encrypt. With K1 = K2 = K3 the first two steps cancel, so
  // single DES remains and the des-ecb answer applies.
  const Bytes key = HexBytes("0123456789abcdef0123456789abcdef0123456789abcdef");
  const Bytes plain = HexBytes("4e6f772069732074");
  Bytes out(8);
  ULONG out_len = 0;
  ASSERT_EQ(EvpBlockEncrypt(EVP_des_ede3(), key.data(), nullptr, plain.data(), 8, out.data(), &out_len), SAR_OK);
  EXPECT_EQ(out, HexBytes("3fa40e8a984d4815"));
  const Bytes iv = HexBytes("1234567890abcdef");
  ASSERT_EQ(EvpBlockEncrypt(EVP_des_ede3_cbc(), key.data(), iv.data(), plain.data(), 8, out.data(), &out_len),
            SAR_OK);
  // These are the first eight bytes of the des-cbc answer, since the first CBC block depends only
  // on the key, the IV and the first plaintext block.
  EXPECT_EQ(out, HexBytes("e5c7cdde872bf27c"));
}

// A failing EVP step is reported and leaves no length that looks like a
// result; null arguments are refused before EVP is reached.
TEST(EvpCipher, FailuresAreReported) {
  const Bytes key(32, 7), iv(16, 1), in(20, 3);
  // Filled with 0xEE so that zeros found later must have been written by the wrapper.
  Bytes out(32, 0xEE);
  ULONG out_len = 999;
  // 20 bytes are one AES block and 4 bytes left over. Without padding the leftover makes the final
  // step fail, when the first 16 bytes may already have been produced.
  EXPECT_EQ(EvpBlockEncrypt(EVP_aes_256_cbc(), key.data(), iv.data(), in.data(), 20, out.data(), &out_len), SAR_FAIL);
  EXPECT_EQ(out_len, 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(16, 0)) << "partial output is wiped";
  out_len = 999;
  // 12 bytes are not a multiple of the 8-byte DES block.
  EXPECT_EQ(EvpBlockDecrypt(EVP_des_ecb(), key.data(), nullptr, in.data(), 12, out.data(), &out_len), SAR_FAIL);
  EXPECT_EQ(out_len, 0u);
  out_len = 999;
  EXPECT_EQ(EvpBlockEncrypt(nullptr, key.data(), nullptr, in.data(), 16, out.data(), &out_len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(EvpBlockEncrypt(EVP_aes_256_ecb(), nullptr, nullptr, in.data(), 16, out.data(), &out_len),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(EvpBlockEncrypt(EVP_aes_256_ecb(), key.data(), nullptr, nullptr, 16, out.data(), &out_len),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(EvpBlockEncrypt(EVP_aes_256_ecb(), key.data(), nullptr, in.data(), 16, nullptr, &out_len),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(EvpBlockEncrypt(EVP_aes_256_ecb(), key.data(), nullptr, in.data(), 16, out.data(), nullptr),
            SAR_INVALIDPARAMERR);
  // The length was set once before the null-argument calls, so 999 here shows that each refusal
  // given the pointer left it alone, unlike an EVP failure, which sets it to zero.
  EXPECT_EQ(out_len, 999u);
}

}  // namespace
