#pragma once
// The game server's UDP "getinfo" query, directly or through a SOCKS5 relay.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "util/result.h"

namespace vesk {

// FF FF FF FF, "getinfo " and the challenge "vesk"; never changes.
inline constexpr std::array<uint8_t, 16> kQueryPacket{0xFF, 0xFF, 0xFF, 0xFF, 'g', 'e', 't', 'i',
                                                      'n',  'f',  'o',  ' ',  'v', 'e', 's', 'k'};

// One sampling connection to the game server.
class udpPinger {
 public:
  virtual ~udpPinger() = default;
  virtual Result<> Close() = 0;
  // Milliseconds from sending the query to the first reply.
  virtual Result<double> Ping(std::chrono::milliseconds timeout) = 0;
};

class directUDP : public udpPinger {
 public:
  Result<> Close() override;
  Result<double> Ping(std::chrono::milliseconds timeout) override;

  Socket c;  // connected to the game server (IPv4)
};

class socksUDP : public udpPinger {
 public:
  Result<> Close() override;
  Result<double> Ping(std::chrono::milliseconds timeout) override;

  Socket ctrl;                      // the association ends when this closes
  Socket udp;                       // bound to 127.0.0.1
  NetAddr relay;                    // the proxy's relay
  std::array<uint8_t, 10> header{}; // the SOCKS5 UDP header addressed to the game server
};

// server: the server endpoint, "address:port" ("[v6]:port").
Result<directUDP> newDirectUDP(const std::string& server);
// proxyPort: the SOCKS5 proxy's port on 127.0.0.1.
Result<socksUDP> newSocksUDP(uint16_t proxyPort, const std::string& server);

// The game server answers "getinfo" at most twice a second per source address, after a burst of
// ten; queries beyond that go unanswered and would be counted as the route's loss. A source paces
// its queries to that limit, one query short of the burst, so that a query arriving a little
// early still finds room.
struct GetinfoLimit {
  double Burst = 9;
  double PerSecond = 2;
};

class GetinfoBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit GetinfoBudget(GetinfoLimit limit = {}) : limit_(limit), tokens_(limit.Burst) {}

  // The moment the next query may leave, taken, if that is no later than latest.
  std::optional<Clock::time_point> take(Clock::time_point now, Clock::time_point latest);

 private:
  GetinfoLimit limit_;
  double tokens_;  // at at_; below 1 while queries wait for their moment
  std::optional<Clock::time_point> at_;
};

// The process-wide budget of one source towards one server. The direct route and the live pings
// leave from the player's own address and share "direct"; each node and WARP entry point leaves
// from its own egress and has a budget of its own, under its route id.
std::optional<GetinfoBudget::Clock::time_point> takeGetinfoSlot(const std::string& source, const std::string& server,
                                                                GetinfoBudget::Clock::time_point latest);

// The limit of every budget, afresh. Only tests change it, to keep sessions whose live pings
// come every 200 ms from waiting on the server's limit.
void setGetinfoLimit(const GetinfoLimit& limit);

struct UdpSamples {
  std::vector<double> samples;  // milliseconds, in the order taken
  bool ok = false;              // at least one sample
  double lossPct = 100;         // of the samples taken
  int taken = 0;                // samples sent, answered or not
};

// Up to count samples, paced by the source's budget (source: the route id, "direct" for the
// player's own address). Sampling stops early when the first five samples all went unanswered
// (the route is silent) and starts no sample after 7.5 s, as long as five silent samples took
// before pacing; the loss is over the samples taken. proxyPort: a probe core's local SOCKS5
// port, none for direct. Never fails: a connection that cannot be opened gives no samples and
// 100 % loss.
UdpSamples udpGetinfoSamples(const std::string& source, std::optional<uint16_t> proxyPort, const std::string& server,
                             int count, std::chrono::milliseconds timeout);
// (ok, median milliseconds, loss percentage)
std::tuple<bool, double, double> udpGetinfo(const std::string& source, std::optional<uint16_t> proxyPort,
                                            const std::string& server, int count, std::chrono::milliseconds timeout);
// A direct query of the configured server on the direct budget: ok, the median and the loss
// over its samples.
struct LivePing {
  bool ok = false;
  double ms = 0;
  double lossPct = 100;
};
LivePing livePing();

}  // namespace vesk
