#include "util/task.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#ifdef VESK_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include "app/log.h"

namespace vesk {

void spawnTask(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("{}: сбой фоновой задачи: {}", name, e.what());
    } catch (...) {
      logf("{}: сбой фоновой задачи", name);
    }
  }).detach();
}

void endProcess(int status) {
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
  return cv_.wait_for(lock, limit, [this] { return fired_; });
}

}  // namespace vesk
