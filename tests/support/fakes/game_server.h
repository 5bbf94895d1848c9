#pragma once
// A stand-in for the community's game server (on 127.0.0.1 unless told otherwise): it answers the UDP "getinfo" query
// (FF FF FF FF "getinfo ...") with an "infoResponse" datagram and serves "/info.json" over HTTP
// on the same port number. Delay, loss and silence can be changed while it runs.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vesk::fakes {

class FakeGameServer {
 public:
  struct Options {
    bool udp = true;   // false: the UDP port is closed (the system answers "port unreachable")
    bool http = true;  // false: nothing listens on the TCP port
    std::string address = "127.0.0.1";  // the IPv4 address it listens on
    // Sources it never answers, as behind a filter that drops them: their queries go unanswered
    // and their requests wait until the server stops.
    std::set<std::string> ignored = {};
    // As the real server: "getinfo" is answered at most twice a second per source address after
    // a burst of ten; queries beyond that are counted but never answered.
    bool limited = false;
  };

  FakeGameServer();
  explicit FakeGameServer(Options options);
  ~FakeGameServer();
  FakeGameServer(const FakeGameServer&) = delete;
  FakeGameServer& operator=(const FakeGameServer&) = delete;

  int port() const;
  // "ADDRESS:PORT", the form of the launcher's server endpoint.
  std::string endpoint() const;

  // Each answer waits this long.
  void setUdpDelay(std::chrono::milliseconds delay);
  // Queries are received and counted but never answered.
  void setUdpSilent(bool silent);
  // Queries with these indexes (0 = the first received) are left unanswered.
  void dropQueries(std::set<int> indexes);
  // The whole answer datagram; the default is FF FF FF FF "infoResponse\n" and a few keys.
  void setReply(std::string datagram);
  // "getinfo" queries received so far, and the bytes of the last one.
  int udpQueries() const;
  std::string lastQuery() const;

  // The status of "/info.json" (200 by default) and a wait before it answers.
  void setHttpStatus(int status);
  void setHttpDelay(std::chrono::milliseconds delay);
  int httpRequests() const;
  // The source address of every "getinfo" query and every "/info.json" request, in the order
  // they came: a receiver's view of which route carried them.
  std::vector<std::string> udpSources() const;
  std::vector<std::string> httpSources() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::fakes
