#include "platform/files.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace vesk {
namespace {

// A file that opens but cannot be read (here a folder; in the field a /proc file of a process
// that has just ended) is an error value, never an exception out of the stream buffer.
TEST(ReadFile, OpenedButUnreadableIsAnError) {
  test::TempDir dir;
  EXPECT_FALSE(readFile(dir.path() / "missing"));
  const auto folder = readFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text.find("не удалось прочитать"), std::string::npos) << folder.error().text;
}

}  // namespace
}  // namespace vesk
