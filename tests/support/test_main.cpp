// Main of every test binary: installs the log capture before any test runs.
#include <gtest/gtest.h>

#include "support/log_capture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qdtest::InstallLogCapture() != 0) return 1;
  return RUN_ALL_TESTS();
}
