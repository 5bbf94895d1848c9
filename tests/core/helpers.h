#pragma once
// Shared pieces of the tunnel and session tests: stand-in routing cores and stand-in games.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::test {

// A routing core made of a shell script that runs body for "run".
inline std::filesystem::path scriptCore(const std::filesystem::path& dir, const std::string& body) {
  const auto path = dir / "sing-box";
  spit(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A process named like the game, or like any other program (a copy of sleep), ended by kill or
// by the destructor.
class GameProcess {
 public:
  explicit GameProcess(const std::filesystem::path& dir, const std::string& name = "redm-test") : exe_(dir / name) {
    if (!std::filesystem::exists(exe_)) std::filesystem::copy_file("/bin/sleep", exe_);
    start();
  }
  ~GameProcess() { kill(); }
  int64_t pid() const { return child_.pid(); }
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

}  // namespace vesk::test
