// Applications end to end: the module loaded as an application loads it,
// against the software token.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <skf.h>

#include <cstring>
#include <string>
#include <vector>

#include "integration/skf_fixture.h"

namespace skf::itest {

// Connects to a device and authenticates to it with the factory key, as
// creating and deleting applications needs (SM4-ECB of a 16-byte challenge).
DEVHANDLE ConnectAuthenticated(const char *number) {
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SKF(SKF_ConnectDev)(const_cast<char *>(number), &dev), SAR_OK);
  // Only the first 16 bytes of auth are filled and sent, because one 16-byte block enciphers to
  // one 16-byte block.
  BYTE challenge[16] = {}, auth[32] = {};
  EXPECT_EQ(SKF(SKF_GenRandom)(dev, challenge, sizeof challenge), SAR_OK);
  // The literal holds 17 bytes with its terminating zero; SM4 reads the first 16.
  const unsigned char key[] = "1234567812345678";
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr), 1);
  // With padding off, the challenge is exactly one block, which EVP_EncryptUpdate writes out at
  // once, so no final call has to follow.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, auth, &len, challenge, sizeof challenge), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(SKF(SKF_DevAuth)(dev, auth, 16), SAR_OK);
  return dev;
}

namespace {

class ApplicationsEndToEnd : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken("USBKEY  QRVL01");
  }
  // Both PINs get five tries; tests that log in as the user need "87654321". Without an app
  // argument the new handle goes to a local and is dropped without being closed.
  uint32_t Create(DEVHANDLE dev, const std::string &name, HAPPLICATION *app = nullptr) {
    HAPPLICATION h = nullptr;
    return SKF(SKF_CreateApplication)(dev, S(name), S("12345678"), 5, S("87654321"), 5, SECURE_USER_ACCOUNT,
                                      app ? app : &h);
  }
  std::vector<std::string> Names(DEVHANDLE dev) {
    char buf[512];
    ULONG size = sizeof buf;
    EXPECT_EQ(SKF(SKF_EnumApplication)(dev, buf, &size), SAR_OK);
    std::vector<std::string> names;
    // The list is a run of zero-terminated names closed by an empty one, such as
    // "FIRST\0SECOND\0\0". The loop steps over each name and its zero, and an empty list ends it
    // at once.
    for (const char *p = buf; *p; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
  }
};

TEST_F(ApplicationsEndToEnd, CreateListOpenDeleteAndReuseASlot) {
  DEVHANDLE dev = ConnectAuthenticated("769");
  HAPPLICATION first = nullptr;
  ASSERT_EQ(Create(dev, "FIRST", &first), SAR_OK);
  ULONG state = 0;
  EXPECT_EQ(SKF(SKF_GetSecureState)(first, &state), SAR_USER_NOT_LOGGED_IN) << "logged out after creation";
  ASSERT_EQ(Create(dev, "SECOND"), SAR_OK);
  ASSERT_EQ(Create(dev, "THIRD"), SAR_OK);
  // Three applications fill the token, so a fourth name is refused.
  EXPECT_EQ(Create(dev, "FOURTH"), SAR_NO_ROOM);
  // The token is still full here, so a name already in use is reported ahead of the lack of room.
  EXPECT_EQ(Create(dev, "SECOND"), SAR_APPLICATION_EXISTS);
  EXPECT_EQ(Names(dev), (std::vector<std::string>{"FIRST", "SECOND", "THIRD"}));

  HAPPLICATION a = nullptr, b = nullptr;
  ASSERT_EQ(SKF(SKF_OpenApplication)(dev, S("SECOND"), &a), SAR_OK);
  ASSERT_EQ(SKF(SKF_OpenApplication)(dev, S("SECOND"), &b), SAR_OK);
  // Each open gives a handle of its own, so closing a leaves b open for the deletion below to
  // close.
  EXPECT_NE(a, b);
  EXPECT_EQ(SKF(SKF_CloseApplication)(a), SAR_OK);
  EXPECT_EQ(SKF(SKF_CloseApplication)(a), SAR_INVALIDPARAMERR);

  EXPECT_EQ(SKF(SKF_DeleteApplication)(dev, S("SECOND")), SAR_OK);
  EXPECT_EQ(SKF(SKF_CloseApplication)(b), SAR_INVALIDPARAMERR) << "deletion closed every handle of the name";
  EXPECT_EQ(SKF(SKF_DeleteApplication)(dev, S("SECOND")), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(SKF(SKF_OpenApplication)(dev, S("SECOND"), &a), SAR_APPLICATION_NOT_EXISTS);

  // The freed middle slot is taken by the next creation, whose PINs work.
  HAPPLICATION again = nullptr;
  ASSERT_EQ(Create(dev, "AGAIN", &again), SAR_OK);
  // Names come in slot order and not in order of creation: AGAIN stands where SECOND was, ahead of
  // the older THIRD.
  EXPECT_EQ(Names(dev), (std::vector<std::string>{"FIRST", "AGAIN", "THIRD"}));
  ULONG retry = 0;
  EXPECT_EQ(SKF(SKF_VerifyPIN)(again, USER_TYPE, S("87654321"), &retry), SAR_OK);
  // A correct PIN leaves the full five tries.
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(SKF(SKF_GetSecureState)(again, &state), SAR_OK);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(SKF(SKF_GetSecureState)(first, &state), SAR_USER_NOT_LOGGED_IN) << "the right of one slot only";
  EXPECT_EQ(SKF(SKF_CloseApplication)(again), SAR_OK);
  EXPECT_EQ(SKF(SKF_CloseApplication)(first), SAR_OK);
}

TEST_F(ApplicationsEndToEnd, WithoutDeviceAuthenticationNothingChanges) {
  DEVHANDLE dev = Connect("769");
  EXPECT_NE(Create(dev, "NOAUTH"), SAR_OK);
  // Listing works without device authentication; creating does not.
  EXPECT_TRUE(Names(dev).empty());

  DEVHANDLE authed = ConnectAuthenticated("769");
  ASSERT_EQ(Create(authed, "KEEP"), SAR_OK);
  ASSERT_EQ(SKF(SKF_DisConnectDev)(authed), SAR_OK);
  // The connection is made anew so that the authentication of the earlier one no longer counts.
  dev = Connect("769");
  EXPECT_NE(SKF(SKF_DeleteApplication)(dev, S("KEEP")), SAR_OK);
  EXPECT_EQ(Names(dev), std::vector<std::string>{"KEEP"});
}

TEST_F(ApplicationsEndToEnd, EnumerationSizes) {
  DEVHANDLE dev = ConnectAuthenticated("769");
  ULONG size = 0;
  EXPECT_EQ(SKF(SKF_EnumApplication)(dev, nullptr, &size), SAR_OK);
  // An empty list still needs one byte, its closing zero.
  EXPECT_EQ(size, 1u);
  ASSERT_EQ(Create(dev, "A"), SAR_OK);
  ASSERT_EQ(Create(dev, "BC"), SAR_OK);
  EXPECT_EQ(SKF(SKF_EnumApplication)(dev, nullptr, &size), SAR_OK);
  // "A" takes 2 bytes with its zero, "BC" takes 3, and the closing zero makes 6.
  EXPECT_EQ(size, 6u);
  char buf[8] = {};
  size = 5;
  EXPECT_EQ(SKF(SKF_EnumApplication)(dev, buf, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  // The refused call has raised size from 5 to 6, which is enough for this one.
  EXPECT_EQ(SKF(SKF_EnumApplication)(dev, buf, &size), SAR_OK);
  EXPECT_EQ(std::string(buf, 6), std::string("A\0BC\0\0", 6));
}

}  // namespace
}  // namespace skf::itest
