#pragma once
// The game server's UDP "getinfo" query, directly or through a SOCKS5 relay.
#include <array>
#include <chrono>
#include <cstdint>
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

struct UdpSamples {
  std::vector<double> samples;  // milliseconds, in the order taken
  bool ok = false;              // at least one sample
  double lossPct = 100;
};

// proxyPort: a probe core's local SOCKS5 port, none for direct. Never fails: a connection that
// cannot be opened gives no samples and 100 % loss.
UdpSamples udpGetinfoSamples(std::optional<uint16_t> proxyPort, const std::string& server, int count,
                             std::chrono::milliseconds timeout);
// (ok, median milliseconds, loss percentage)
std::tuple<bool, double, double> udpGetinfo(std::optional<uint16_t> proxyPort, const std::string& server, int count,
                                            std::chrono::milliseconds timeout);
// A direct query of the configured server: (ok, milliseconds).
std::pair<bool, double> livePing();

}  // namespace vesk
