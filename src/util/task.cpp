#include "util/task.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <system_error>
#include <thread>

#ifdef VESK_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include "util/logsink.h"

namespace vesk {
namespace {

// Kept per thread, so a limit set by one test thread does not touch starts made from other
// threads. -1 means no limit.
thread_local int tTaskStartsAllowed = -1;

}  // namespace

void failTaskStartsForTests(int allowed) { tTaskStartsAllowed = allowed; }

void spawnTask(std::string name, std::function<void()> fn) {
  if (tTaskStartsAllowed == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  if (tTaskStartsAllowed > 0) --tTaskStartsAllowed;
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      sinkf("{}: сбой фоновой задачи: {}", name, e.what());
    } catch (...) {
      sinkf("{}: сбой фоновой задачи", name);
    }
  }).detach();
}

void runTogether(const std::string& name, const std::vector<std::function<void()>>& tasks) {
  std::latch finished(static_cast<std::ptrdiff_t>(tasks.size()));
  for (size_t i = 0; i < tasks.size(); ++i) {
    try {
      // Capturing by reference works because runTogether does not leave before the latch reaches
      // zero, even when it throws.
      spawnTask(name, [&finished, &task = tasks[i]] {
        // Counted down however the task ends (spawnTask logs an exception).
        struct CountDown {
          std::latch& l;
          ~CountDown() { l.count_down(); }
        } countDown{finished};
        task();
      });
    } catch (...) {
      // Tasks from i on will not count down themselves. With 5 tasks and a failure at i = 2, 3
      // counts are released here and the wait is for the 2 already started.
      finished.count_down(static_cast<std::ptrdiff_t>(tasks.size() - i));
      finished.wait();
      throw;
    }
  }
  finished.wait();
}

void endProcess(int status) {
  // _Exit need not flush stdio buffers, so this has to come first.
  std::fflush(nullptr);
#ifdef VESK_ASAN
  // _Exit skips the leak check that a sanitized program makes at a normal exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

void StopSignal::fire() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a waiter cannot miss the wake-up between testing the flag and
    // going to sleep.
    fired_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool StopSignal::waitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wake-ups and returns true at once if the signal fired before
  // the wait began.
  return cv_.wait_for(lock, limit, [this] { return fired_; });
}

}  // namespace vesk
