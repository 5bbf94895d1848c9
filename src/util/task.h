#pragma once
// Background tasks and one-shot stop signals.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

// Starts a detached thread running fn; any exception is caught and logged with the name.
void spawnTask(std::string name, std::function<void()> fn);

// Runs every task on its own background thread and returns when all have finished. When a task
// cannot be started, the error goes up only after the tasks already started have finished, so
// no task outlives the caller's variables that it refers to.
void runTogether(const std::string& name, const std::vector<std::function<void()>>& tasks);

// Tests: the calling thread's next `allowed` task starts succeed and later ones throw as when no
// thread can be made; a negative value lifts the limit.
void failTaskStartsForTests(int allowed);

// Ends the process at once with the status, after flushing stdio. Background tasks are detached
// and may still be running; ending this way never destroys process-wide objects under their feet.
[[noreturn]] void endProcess(int status);

// Fires once; waiters wake at once or when their limit passes.
class StopSignal {
 public:
  void fire();
  bool fired() const;
  // True when fired within the limit.
  bool waitFor(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace vesk
