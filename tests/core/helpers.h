#pragma once
// Shared pieces of the tunnel and session tests: stand-in routing cores, stand-in games and waits.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::testing {

// The session and core-mode tests watch every process on the machine for the game's name, so
// tests that start such processes, or need none to run, take turns through this lock.
class GameLock {
 public:
  GameLock() : fd_(::open("/tmp/vesk-test-game.lock", O_CREAT | O_RDWR, 0666)) { ::flock(fd_, LOCK_EX); }
  ~GameLock() { ::close(fd_); }
  GameLock(const GameLock&) = delete;
  GameLock& operator=(const GameLock&) = delete;

 private:
  int fd_;
};

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A routing core made of a shell script: "check" runs checkBody, "run" records its arguments
// in core-args.txt beside the script and runs runBody. Padded above 1 MiB, the size under which
// the launcher treats a core as missing.
inline std::filesystem::path scriptCore(const std::filesystem::path& dir, const std::string& runBody,
                                        const std::string& checkBody = "exit 0") {
  const auto path = dir / "sing-box";
  spit(path, "#!/bin/sh\nif [ \"$1\" = check ]; then\n" + checkBody + "\nfi\nprintf '%s\\n' \"$@\" > \"" +
                 (dir / "core-args.txt").string() + "\"\n" + runBody + "\nexit 0\n# " + std::string(1200 * 1024, 'x') +
                 "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The run body of a core that starts like sing-box: a line on its output, the start line in
// its log, then it runs until killed.
inline std::string runsUntilKilled(const std::filesystem::path& ctl) {
  return "echo 'core says hello' >&2\necho 'INFO sing-box started' >> \"" + (ctl / "sing-box.log").string() +
         "\"\nexec sleep 600";
}

// A process named like the game (a copy of sleep), ended by kill or by the destructor.
class GameProcess {
 public:
  explicit GameProcess(const std::filesystem::path& dir, const std::string& name = "redm-test") : exe_(dir / name) {
    if (!std::filesystem::exists(exe_)) std::filesystem::copy_file("/bin/sleep", exe_);
    start();
  }
  ~GameProcess() { kill(); }
  void start() {
    ProcessOptions options;
    options.captureOutput = false;
    child_ = std::move(startProcess(exe_, {"600"}, options).value());
    // Seen by name only once the copy runs, not while the test's fork is still starting it.
    waitUntil([&] { return processName(child_.pid()) == exe_.filename().string(); }, std::chrono::seconds(5));
  }
  void kill() {
    child_.kill();
    child_.wait();
  }

 private:
  std::filesystem::path exe_;
  ChildProcess child_;
};

// The file's JSON object; an empty object when it is missing or no object.
inline Json readJsonFile(const std::filesystem::path& path) {
  auto doc = parseJson(slurp(path));
  return doc && doc->is_object() ? *doc : Json::object();
}

}  // namespace vesk::testing
