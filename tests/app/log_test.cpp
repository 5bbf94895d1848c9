// The log in-process: lines from the floors below app/ (util's tasks, platform's calls) reach it.
#include "app/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "platform/process.h"
#include "support/testenv.h"
#include "util/task.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(Log, LinesFromTheFloorsBelowReachTheLog) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string line;
  };
  const Case cases[] = {
      {"a background task that throws",
       [] { spawnTask("t", [] { throw std::runtime_error("boom"); }); },
       " t: сбой фоновой задачи: boom\n"},
      {"a platform call that logs", [] { (void)runPowerShell("exit 1"); },
       " powershell: powershell недоступен: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.path() / "launcher.log";
    openLogFile(path);
    c.write();
    EXPECT_TRUE(test::waitUntil([&] { return test::slurp(path).find(c.line) != std::string::npos; }, 10s))
        << test::slurp(path);
  }
}

}  // namespace
}  // namespace vesk
