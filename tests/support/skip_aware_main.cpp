// A GoogleTest main for tests ctest runs with plain add_test: when every test
// that ran was skipped it exits with 77, the suite's SKIP_RETURN_CODE, so ctest
// shows the run as skipped instead of passed.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  const testing::UnitTest& u = *testing::UnitTest::GetInstance();
  if (status == 0 && u.skipped_test_count() > 0 && u.successful_test_count() == 0) return 77;
  return status;
}
