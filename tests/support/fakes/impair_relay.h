#pragma once
// A relay that puts a bad network in front of a server, since this kernel has no netem: it
// listens on an address and port and forwards UDP datagrams and TCP connections to the server,
// holding or dropping the datagrams that go towards the server as the impairment of their
// sender says. Each sender (a source address) may have its own, so one relay in front of the game
// server gives the direct route and every node's egress a network of its own. Every pattern is
// fixed, not random, so a test reads the same figures however often it runs: the k-th datagram
// of a sender meets the same fate every time. TCP is carried as it comes; the routes' UDP
// figures are what the choice weighs.
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace vesk::fakes {

struct Impairment {
  std::chrono::milliseconds delay{0};   // every datagram waits this long
  std::chrono::milliseconds jitter{0};  // and up to this much more, in a fixed saw-tooth pattern
  int lossEvery = 0;                    // every lossEvery-th datagram is dropped (0: none)
  int spikeEvery = 0;                   // every spikeEvery-th datagram waits spike longer (0: none)
  std::chrono::milliseconds spike{0};
  int burstEvery = 0;                   // every burstEvery-th datagram begins a burst of loss (0: none)
  int burstLength = 0;                  // of this many datagrams dropped in a row
};

class ImpairRelay {
 public:
  struct Options {
    std::string listen = "127.0.0.1";  // the address it listens on, UDP and TCP
    int port = 0;                      // 0: the system chooses, the same number for both
    std::string target = "127.0.0.1";  // the server
    int targetPort = 0;
    Impairment impairment = {};                     // for senders not named below
    std::map<std::string, Impairment> bySource = {};  // by the sender's IPv4 address
  };

  explicit ImpairRelay(Options options);
  ~ImpairRelay();
  ImpairRelay(const ImpairRelay&) = delete;
  ImpairRelay& operator=(const ImpairRelay&) = delete;

  int port() const;
  // Changes a sender's impairment from its next datagram on (empty source: the default one).
  void setImpairment(const std::string& source, const Impairment& impairment);
  // Datagrams from the source that reached the relay, and how many of them it dropped.
  int datagrams(const std::string& source) const;
  int dropped(const std::string& source) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::fakes
