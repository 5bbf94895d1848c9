#include "util/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A task start that fails part-way: the tasks already started have all finished, and written
// their slots, by the time the error reaches the caller; the others never ran.
TEST(RunTogether, FailedStartWaitsForTheStartedTasks) {
  constexpr int kTasks = 4;
  for (int allowed = 0; allowed <= kTasks; ++allowed) {
    SCOPED_TRACE(allowed);
    std::vector<int> slots(kTasks, 0);
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < kTasks; ++i)
      tasks.emplace_back([&slots, i] {
        std::this_thread::sleep_for(100ms);
        slots[i] = 1;
      });
    failTaskStartsForTests(allowed);
    bool threw = false;
    try {
      runTogether("test", tasks);
    } catch (const std::system_error&) {
      threw = true;
    }
    failTaskStartsForTests(-1);
    EXPECT_EQ(threw, allowed < kTasks);
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(slots[i], i < allowed ? 1 : 0) << i;
  }
}

TEST(RunTogether, ATaskThatThrowsStillCountsAsFinished) {
  std::atomic<int> ran = 0;
  runTogether("test", {[] { throw std::runtime_error("boom"); }, [&] { ++ran; }, [&] { ++ran; }});
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace vesk
