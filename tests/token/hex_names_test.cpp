// The hexadecimal form of the store's file names: lower-case, two digits a
// byte, and read back from either case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto.h"

namespace {

using lumo::token::HexDecode;
using lumo::token::HexEncode;

TEST(HexNames, EncodeIsLowerCaseAndDecodesBack) {
  const struct {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {{{}, ""}, {{0x00}, "00"}, {{0xAB, 0x7F, 0x09, 0xFF}, "ab7f09ff"}};
  for (const auto &c : cases) {
    EXPECT_EQ(HexEncode(c.bytes.data(), c.bytes.size()), c.text);
    std::vector<uint8_t> back;
    ASSERT_TRUE(HexDecode(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.bytes);
  }
  std::vector<uint8_t> back;
  EXPECT_TRUE(HexDecode("AB7F", &back));
  EXPECT_EQ(back, (std::vector<uint8_t>{0xAB, 0x7F}));
  EXPECT_FALSE(HexDecode("abc", &back));
  EXPECT_FALSE(HexDecode("zz", &back));
}

}  // namespace
