// Ends a test program the way the launcher ends: tests leave detached background tasks running
// (a check, a session monitor), and returning from main would destroy process-wide objects
// under their feet while they still run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
