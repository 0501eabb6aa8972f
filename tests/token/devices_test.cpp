// The device entry points: the device list, connections across unplugging,
// device information and the raw command channel.
#include "token_fixture.h"

namespace {

class DevicesTest : public TokenTest {};

TEST_F(DevicesTest, ListsPluggedTokensInByteOrderWithSizeConventions) {
  char list[64];
  uint32_t size = sizeof(list), count = 99;
  ASSERT_EQ(VexaCryptListDevs(list, &size, &count), TK_OK);  // no token home yet
  // An empty list is still one byte, the closing NUL.
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list[0], 0);

  // Made out of order, so that the sorted answer can't come from the order of creation.
  for (const char* name : {"USBKEY  QRVL01", "E:", "Card Reader X", "F:"}) MakeToken(name);
  Plug("F:", false);
  // The length is given because the string would otherwise end at the first NUL. The names take
  // 14, 3 and 15 bytes with their NULs, and the closing NUL makes 33.
  const std::string expected("Card Reader X\0E:\0USBKEY  QRVL01\0", 33);

  size = 0;
  ASSERT_EQ(VexaCryptListDevs(nullptr, &size, &count), TK_OK);
  EXPECT_EQ(size, expected.size());
  // 32 bytes is one too few. The refusal sets size to the 33 needed, so the next call can use it
  // as it stands.
  size = static_cast<uint32_t>(expected.size() - 1);
  EXPECT_EQ(VexaCryptListDevs(list, &size, &count), TK_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, expected.size());
  ASSERT_EQ(VexaCryptListDevs(list, &size, &count), TK_OK);
  EXPECT_EQ(std::string(list, size), expected);
  EXPECT_EQ(count, 3u);
}

TEST_F(DevicesTest, ConnectionsEndWithUnplugUntilConnectedAgain) {
  MakeToken("E:");
  uint32_t dev = 0;
  EXPECT_EQ(VexaCryptConnectDev("G:", &dev), TK_DEVICE_REMOVED);
  dev = Connect("E:");
  EXPECT_NE(dev, 0u);
  // Connecting again while connected gives the same id.
  EXPECT_EQ(Connect("E:"), dev);
  // Sets a right so that the 0 read after the replug shows it was cleared.
  SetRights("E:", 0x01);

  Plug("E:", false);
  uint32_t value = 0;
  EXPECT_EQ(VexaCryptGetSCTotalSize(dev, &value), TK_DEVICE_REMOVED);
  EXPECT_EQ(VexaCryptConnectDev("E:", &value), TK_DEVICE_REMOVED);
  Plug("E:", true);
  EXPECT_EQ(VexaCryptGetSCTotalSize(dev, &value), TK_DEVICE_REMOVED) << "an id from before the unplug";

  // The id has the same number as before, but it works again only because of this new connection.
  EXPECT_EQ(Connect("E:"), dev);
  EXPECT_EQ(VexaCryptGetCurRight(dev, &value), TK_OK);
  EXPECT_EQ(value, 0u) << "plugging clears the security state";

  EXPECT_EQ(VexaCryptDisconnectDev(dev), TK_OK);
  EXPECT_EQ(VexaCryptGetCurRight(dev, &value), TK_DEVICE_REMOVED);
}

TEST_F(DevicesTest, ARecreatedTokenIsAnotherToken) {
  MakeToken("E:");
  uint32_t dev = Connect("E:");
  ASSERT_TRUE(lt::Store::Remove("E:"));
  MakeToken("E:");
  uint32_t value = 0;
  // The name is the same and the new token is plugged in, yet the old connection does not carry
  // over to it. The id's number alone can't tell the two apart, as the next connection gets the
  // same one.
  EXPECT_EQ(VexaCryptGetSCTotalSize(dev, &value), TK_DEVICE_REMOVED);
  EXPECT_EQ(Connect("E:"), dev);
  EXPECT_EQ(VexaCryptGetSCTotalSize(dev, &value), TK_OK);
}

TEST_F(DevicesTest, DeviceInformation) {
  MakeToken("USBKEY  QRVL01", [](lt::TokenSettings& s) {
    s.label = "first";
    s.serial = {0x12, 0xAB};
    s.product_serial = "ABCDEFGHIJKLMNOPQRSTUVWX";
    s.cos_version = 0x7100;
    s.capacity = 4096;
  });
  MakeToken("E:");
  uint32_t dev = Connect("USBKEY  QRVL01");

  char label[33] = {0};
  // "first" needs 6 bytes with its NUL, so 5 is one too few.
  uint32_t size = 5;
  EXPECT_EQ(VexaCryptGetLabel(dev, label, &size), TK_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  // 32 characters is the longest label, which fills label[33] together with its NUL.
  EXPECT_EQ(VexaCryptSetLabel(dev, std::string(33, 'x').c_str()), TK_INVALID_PARAM);
  ASSERT_EQ(VexaCryptSetLabel(dev, std::string(32, 'x').c_str()), TK_OK);
  size = sizeof(label);
  ASSERT_EQ(VexaCryptGetLabel(dev, label, &size), TK_OK);
  EXPECT_EQ(std::string(label), std::string(32, 'x'));

  uint8_t buf[128] = {0};
  size = sizeof(buf);
  ASSERT_EQ(VexaCryptGetSerial(dev, buf, &size), TK_OK);
  EXPECT_EQ(Bytes(buf, buf + size), (Bytes{0x12, 0xAB}));
  size = sizeof(buf);
  ASSERT_EQ(VexaCryptGetProductSerial(dev, buf, &size), TK_OK);
  // The product serial starts at byte 8 of the answer and takes 24 bytes, the length of the string
  // set above.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 8), 24), "ABCDEFGHIJKLMNOPQRSTUVWX");

  uint32_t value = 0;
  ASSERT_EQ(VexaCryptGetCOSVersion(dev, &value), TK_OK);
  EXPECT_EQ(value, 0x7100u);
  ASSERT_EQ(VexaCryptGetSCTotalSize(dev, &value), TK_OK);
  EXPECT_EQ(value, 4096u);

  uint32_t other = Connect("E:");
  // Fills the buffer with 0xFF, so that a zero at byte 8 must have been written by the call.
  std::memset(buf, 0xFF, sizeof(buf));
  size = sizeof(buf);
  ASSERT_EQ(VexaCryptGetProductSerial(other, buf, &size), TK_OK);
  EXPECT_EQ(buf[8], 0) << "no product serial";
  size = sizeof(buf);
  ASSERT_EQ(VexaCryptGetSerial(other, buf, &size), TK_OK);
  EXPECT_EQ(size, 16u) << "16 random bytes by default";
}

TEST_F(DevicesTest, RawCommands) {
  MakeToken("E:", [](lt::TokenSettings& s) {
    s.capability_first = 1;
    // The two capabilities end the 16-byte answer as big-endian words: 1 gives 0, 0, 0, 1 and
    // 0x01020305 gives 1, 2, 3, 5, after eight zero bytes.
    s.capability_second = 0x01020305;
  });
  uint32_t dev = Connect("E:");
  struct Case {
    const char* label;
    Bytes command;
    uint32_t room;
    TKSTATUS status;
    Bytes answer;
    uint32_t sw;
  };
  // An instruction the token doesn't know still returns TK_OK and reports its error in sw. Only a
  // lack of room fails the call itself.
  const Case cases[] = {
      {"capability query", {0x80, 0xE2, 0x0D, 0x00, 0x00}, 256, TK_OK,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 5}, 0x9000},
      {"capability query, no room", {0x80, 0xE2, 0x0D, 0x00, 0x00}, 15, TK_BUFFER_TOO_SMALL, {}, 0},
      {"authentication failure", {0x80, 0xE2, 0x09, 0x01, 0x00}, 32, TK_OK, {}, 0x9000},
      {"unknown instruction", {0x00, 0xA4, 0x04, 0x00, 0x00}, 256, TK_OK, {}, 0x6D00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t answer[256];
    uint32_t len = c.room, sw = 0;
    EXPECT_EQ(VexaCryptTransmit(dev, c.command.data(), static_cast<uint32_t>(c.command.size()), answer, &len, &sw),
              c.status);
    if (c.status != TK_OK) {
      // The one refused case offers 15 bytes. The length comes back as the 16 needed, and there is
      // no answer to compare.
      EXPECT_EQ(len, 16u);
      continue;
    }
    EXPECT_EQ(Bytes(answer, answer + len), c.answer);
    EXPECT_EQ(sw, c.sw);
  }
}

}  // namespace
