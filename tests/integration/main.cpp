// The integration test binary. Besides running the tests it serves as the
// second process of the multi-process tests, chosen by the environment, so
// that helper runs never appear as tests of their own.
#include <gtest/gtest.h>

#include <cstdlib>

namespace skf::itest {
int PinsChildMain(const char *action, const char *home);
}

int main(int argc, char **argv) {
  const char *action = std::getenv("SKF_PINS_CHILD_ACTION");
  const char *home = std::getenv("SKF_PINS_CHILD_HOME");
  if (action != nullptr && home != nullptr) return skf::itest::PinsChildMain(action, home);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
