// Discovery end to end: virtual tokens made with lumotoken are listed under
// their device numbers, connected, reported present, and gone after unplug.
#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

class DiscoveryEndToEnd : public SoftTokenTest {};

TEST_F(DiscoveryEndToEnd, TokensAreListedUnderTheirDeviceNumbers) {
  InitToken("E:");
  InitToken("USBKEY  QRVL01");
  InitToken("Card Reader X");
  std::vector<std::string> numbers = ListedNumbers();
  // Sorted because the order of the listing is not part of what is checked.
  std::sort(numbers.begin(), numbers.end());
  // "E:" becomes 260 and "USBKEY  QRVL01" 769, while the card reader gets 513.
  EXPECT_EQ(numbers, (std::vector<std::string>{"260", "513", "769"}));

  for (const char *number : {"260", "769", "513"}) {
    ULONG state = 0;
    EXPECT_EQ(SKF(SKF_GetDevState)(const_cast<char *>(number), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE)) << number;
    DEVHANDLE h = Connect(number);
    ASSERT_NE(h, nullptr) << number;
    EXPECT_EQ(Connect(number), h) << "connecting twice gives the same handle";
    // One disconnect follows two connects, since both gave the same handle.
    EXPECT_EQ(SKF(SKF_DisConnectDev)(h), SAR_OK);
  }
}

TEST_F(DiscoveryEndToEnd, AnUnpluggedTokenIsGoneAndItsHandleFails) {
  InitToken("USBKEY  QRVL02");
  DEVHANDLE h = Connect("770");
  ASSERT_NE(h, nullptr);
  Unplug("USBKEY  QRVL02");
  EXPECT_TRUE(ListedNumbers().empty());
  ULONG state = 1;
  // Asking about an absent token succeeds and reports the absence through state, whereas
  // connecting to it below fails.
  EXPECT_EQ(SKF(SKF_GetDevState)(const_cast<char *>("770"), &state), SAR_OK);
  EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
  DEVHANDLE again = nullptr;
  EXPECT_EQ(SKF(SKF_ConnectDev)(const_cast<char *>("770"), &again), SAR_DEVICE_REMOVED);
  // The function is looked up by name at run time, and the check is skipped if the lookup yields
  // nothing.
  if (auto info = Export<decltype(SKF_GetDevInfo)>("SKF_GetDevInfo")) {
    DEVINFO di;
    EXPECT_EQ(info(h, &di), SAR_DEVICE_REMOVED);
  }
  Plug("USBKEY  QRVL02");
  EXPECT_EQ(ListedNumbers(), (std::vector<std::string>{"770"}));
  // The handle from before the unplug can still be disconnected after the token is back.
  EXPECT_EQ(SKF(SKF_DisConnectDev)(h), SAR_OK);
}

}  // namespace
}  // namespace skf::itest
