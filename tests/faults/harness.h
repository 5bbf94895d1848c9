#pragma once
// The fault scenarios' tools: the real launcher in a data directory of its own, what the kernel
// says about its resources, and servers that misbehave on purpose.
#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fakes/loopback_http.h"
#include "support/launcher/launcher_process.h"
#include "util/crypto.h"  // sha256Hex: release descriptions name their digests so

namespace vesk::faults {

// What a process holds, from /proc.
struct Usage {
  long rssKiB = 0;
  int threads = 0;
  int fds = 0;
};
std::optional<Usage> usageOf(pid_t pid);

// The launcher itself, started in a data directory of its own.
using test::Launch;
using test::LauncherProcess;

// A TCP server on 127.0.0.1 that accepts connections, reads whatever comes and never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void run();
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Writes "config.cache.json" and "settings.json" so that the launcher talks to loopback only:
// the game server, site and update server as given, no automatic check at start.
void writeLoopbackConfig(const std::filesystem::path& base, const std::string& extraConfigJson = "",
                         const std::string& updateBase = "http://127.0.0.1:1",
                         const std::string& siteBase = "http://127.0.0.1:1");

// Makes the stand-in routing core the community's own in the cached configuration under base
// (after writeLoopbackConfig): served as a release archive by server, named with its digest, the
// configuration signed with the test release key. A launcher built with that key (VESK_SIGNED_EXE)
// downloads it, and its core mode, elevated when the tests run as root, trusts it.
void serveSignedStandInCore(const std::filesystem::path& base, fakes::LoopbackHttp& server);

// Live processes (zombies excluded) whose command line, arguments joined by blanks, contains needle.
std::vector<pid_t> processesWith(const std::string& needle);

}  // namespace vesk::faults
