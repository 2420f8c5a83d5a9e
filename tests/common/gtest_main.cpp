// The tests' main: GoogleTest's, except that a run in which every case was
// skipped exits with 77, which ctest reports as skipped (see cmake/GTestShards.cmake),
// and that FW_DRIVER_IMAGES selects the shipped images (tests/common/shipped_images.h).
#include <gtest/gtest.h>

#include "tests/common/shipped_images.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testsupport::SelectDriverBuild()) return 1;
  int Result = RUN_ALL_TESTS();
  const testing::UnitTest& Run = *testing::UnitTest::GetInstance();
  if (Result == 0 && Run.test_to_run_count() > 0 && Run.skipped_test_count() == Run.test_to_run_count()) return 77;
  return Result;
}
