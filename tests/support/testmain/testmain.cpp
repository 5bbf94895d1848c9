// Ends a test program the way the launcher ends: tests leave detached background tasks running
// (a check, a session monitor), and returning from main would destroy process-wide objects
// under their feet while they still run.
#include <gtest/gtest.h>

#include "util/task.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vesk::endProcess(RUN_ALL_TESTS());
}
