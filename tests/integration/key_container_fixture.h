// The start of the key-pair tests: a token with an application whose user
// is logged in, and a container "c" in it.
#pragma once

#include <gtest/gtest.h>
#include <skf.h>

#include "integration/skf_fixture.h"

namespace skf::itest {

DEVHANDLE ConnectAuthenticated(const char *number);  // applications_test.cpp

class KeyContainerTest : public SoftTokenTest {
 protected:
  static constexpr char kToken[] = "USBKEY  QRVL01";
  static constexpr char kUserPin[] = "87654321";
  static constexpr uint32_t kAppId = 0x9100;
  static constexpr uint32_t kUserRight = 1;  // the token right of slot 0's user

  void SetUp() override {
    SoftTokenTest::SetUp();
    InitToken(kToken);
    dev = ConnectAuthenticated("769");
    ASSERT_EQ(SKF(SKF_CreateApplication)(dev, S("APP"), S("12345678"), 5, S(kUserPin), 5, SECURE_USER_ACCOUNT, &app),
              SAR_OK);
    LogIn();
    ASSERT_EQ(SKF(SKF_CreateContainer)(app, S("c"), &container), SAR_OK);
  }
  void LogIn() {
    ULONG retry = 0;
    ASSERT_EQ(SKF(SKF_VerifyPIN)(app, USER_TYPE, S(kUserPin), &retry), SAR_OK);
  }

  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
};

}  // namespace skf::itest
