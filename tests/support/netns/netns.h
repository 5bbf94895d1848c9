#pragma once
// Test hosts in network namespaces: the calling thread (and every thread and process it starts
// afterwards) becomes the host "player", a second namespace "net" holds the servers, and a veth
// pair joins them (this kernel has no dummy devices). Both namespaces are anonymous, so they end
// with their last process: nothing outlives a test, not even one that crashed. The player's only
// route leads into "net", so nothing a routing core sends can leave the machine.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vesk::test {

class TestNetwork {
 public:
  // The link is a private network, as a player's home network is; every server is elsewhere.
  static constexpr const char* kPlayerAddress = "10.77.0.2";
  static constexpr const char* kGatewayAddress = "10.77.0.1";

  // Why namespaces cannot be made here (not root, no network namespaces), or empty.
  static std::string unavailable();

  // Moves the calling thread into the new "player" namespace; throws std::runtime_error on failure.
  TestNetwork();
  // Stops everything started in "net" and returns the calling thread to its namespace.
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // An address (as /32) on the loopback device of "net": servers listen there, and node servers
  // send from there, so a receiver sees which of them a packet came through.
  void addNetAddress(const std::string& ip);
  // Runs fn on a thread inside "net" and waits for it: sockets made there stay there.
  void inNet(const std::function<void()>& fn);
  // Runs a command in "net" (player: in "player") to its end; throws when it fails.
  void run(const std::vector<std::string>& argv, bool player = false);
  // Starts a program in "net" with its output in logFile; it is killed with the network at the
  // latest.
  pid_t startInNet(const std::vector<std::string>& argv, const std::filesystem::path& logFile);
  // Ends a program started by startInNet: SIGTERM, then SIGKILL after two seconds.
  void stop(pid_t pid);

 private:
  int originalNs_ = -1;
  int playerNs_ = -1;
  int netNs_ = -1;
  pid_t holder_ = 0;
  std::vector<pid_t> started_;
};

}  // namespace vesk::test
