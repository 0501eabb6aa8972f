// Plain session keys kept by the software token: import by algorithm, the
// destroy-key command, and the algorithms it does not offer.
#include <cstring>

#include "token_fixture.h"

namespace {

class SymKeysTest : public TokenTest {};

TEST_F(SymKeysTest, ImportAndDestroyByIndex) {
  MakeToken("E:");
  uint32_t dev = Connect("E:");
  // Sized for the longest row, AES-256; shorter rows use a prefix of it.
  uint8_t key[32] = {1, 2, 3};
  struct Row {
    const char* label;
    uint32_t alg;
    uint32_t key_len;
    TKSTATUS status;
  };
  // Three kinds of refusal are kept apart: a known algorithm with the wrong key length, a known
  // one the token does not offer, and an unknown number.
  for (Row r : {Row{"SM4", 0x70, 16, TK_OK}, Row{"AES-256", 0x23, 32, TK_OK}, Row{"DES", 0x11, 8, TK_OK},
                Row{"triple DES", 0x13, 24, TK_OK}, Row{"SM4, short key", 0x70, 8, TK_DATA_LEN_INVALID},
                Row{"SM1", 0x50, 16, TK_NOT_SUPPORTED}, Row{"SSF33", 0x60, 16, TK_NOT_SUPPORTED},
                Row{"unknown", 0x99, 16, TK_INVALID_PARAM}}) {
    SCOPED_TRACE(r.label);
    // Starts at a value no import is expected to return, so a success that forgets to write the
    // index is noticed.
    uint32_t index = 0xFF;
    EXPECT_EQ(VexaCryptImportPlainSymKey(dev, r.alg, key, r.key_len, 0xFF, 0xFFFFFFFF, &index), r.status);
    if (r.status == TK_OK) {
      EXPECT_NE(index, 0xFFu);
    }
  }
  uint32_t index = 0;
  ASSERT_EQ(VexaCryptImportPlainSymKey(dev, 0x70, key, 16, 0xFF, 0xFFFFFFFF, &index), TK_OK);
  // The fourth byte carries the index of the key to destroy.
  const uint8_t destroy[5] = {0x80, 0x64, 0x01, static_cast<uint8_t>(index), 0x00};
  uint8_t answer[512];
  uint32_t len = sizeof answer, sw = 0;
  ASSERT_EQ(VexaCryptTransmit(dev, destroy, 5, answer, &len, &sw), TK_OK);
  EXPECT_EQ(sw, 0x9000u);
  EXPECT_EQ(len, 0u);
  // len is both the room and the answer's length. The first command set it to 0, so it has to be
  // restored.
  len = sizeof answer;
  // The call itself still succeeds for a missing key; only the status word tells the refusal.
  ASSERT_EQ(VexaCryptTransmit(dev, destroy, 5, answer, &len, &sw), TK_OK);
  EXPECT_EQ(sw, 0x6A88u) << "gone already";
  // Its index is free again; the token computes with no key itself.
  uint32_t again = 0;
  ASSERT_EQ(VexaCryptImportPlainSymKey(dev, 0x70, key, 16, 0xFF, 0xFFFFFFFF, &again), TK_OK);
  EXPECT_EQ(again, index);
  uint8_t iv[16] = {};
  EXPECT_EQ(VexaCryptSymCryptInit(dev, again, 0x20, 1, iv, 16), TK_NOT_SUPPORTED);
  uint32_t none = 0;
  // This handle did not come from a connect call.
  EXPECT_EQ(VexaCryptImportPlainSymKey(12345, 0x70, key, 16, 0xFF, 0xFFFFFFFF, &none), TK_DEVICE_REMOVED);
}

}  // namespace
