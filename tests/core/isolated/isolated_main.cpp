// Main of the isolated core tests: unlike the other test binaries it
// installs no log hook.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
