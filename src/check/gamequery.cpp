#include "check/gamequery.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "check/probe.h"
#include "check/route.h"
#include "config/config.h"
#include "net/socks5.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A route none of whose first five samples answered is silent; and no sample starts after the
// time five silent samples took, so that pacing never holds a route's verdict longer than that.
constexpr int kSilentAfter = 5;
constexpr auto kSamplingSpan = 7500ms;

std::mutex gBudgetLock;
GetinfoLimit gLimit;
std::map<std::pair<std::string, std::string>, GetinfoBudget> gBudgets;

// Counts microseconds before dividing, so fractions survive: 1234 µs gives 1.234 ms.
double elapsedMs(Clock::time_point since) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count()) /
         1000;
}

}  // namespace

std::optional<Clock::time_point> GetinfoBudget::take(Clock::time_point now, Clock::time_point latest) {
  if (at_)
    tokens_ = std::min(limit_.Burst, tokens_ + limit_.PerSecond * std::chrono::duration<double>(now - *at_).count());
  at_ = now;
  // Below one token the query waits until the budget has refilled to one.
  const auto slot = tokens_ >= 1 ? now
                                 : now + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>((1 - tokens_) / limit_.PerSecond));
  if (slot > latest) return std::nullopt;
  tokens_ -= 1;
  return slot;
}

std::optional<Clock::time_point> takeGetinfoSlot(const std::string& source, const std::string& server,
                                                 Clock::time_point latest) {
  std::lock_guard lock(gBudgetLock);
  return gBudgets.try_emplace({source, server}, gLimit).first->second.take(Clock::now(), latest);
}

void setGetinfoLimit(const GetinfoLimit& limit) {
  std::lock_guard lock(gBudgetLock);
  gLimit = limit;
  gBudgets.clear();
}

Result<directUDP> newDirectUDP(const std::string& server) {
  const NetAddr addr = VESK_TRY(resolveUDP4(server));
  directUDP d;
  d.c = VESK_TRY(Socket::dialUDP(addr));
  return d;
}

Result<double> directUDP::Ping(std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  VESK_TRY(c.send(kQueryPacket));
  // One absolute deadline covers the whole loop, so unrelated datagrams are skipped without
  // extending the wait.
  c.setDeadline(Clock::now() + timeout);
  std::vector<uint8_t> buf(4096);
  for (;;) {
    const size_t n = VESK_TRY(c.receive(buf));
    if (n >= 4 && buf[0] == 0xFF && buf[1] == 0xFF) return elapsedMs(start);
  }
}

Result<> directUDP::Close() {
  c.close();
  return {};
}

Result<socksUDP> newSocksUDP(uint16_t proxyPort, const std::string& server) {
  Socks5Association assoc = VESK_TRY(socks5UdpAssociate(proxyPort));
  // Leaving early closes the control connection, which ends the association at the proxy.
  const NetAddr target = VESK_TRY(resolveUDP4(server));
  socksUDP s;
  s.ctrl = std::move(assoc.ctrl);
  s.relay = assoc.relay;
  // Reserved 00 00, fragment 00, IPv4, the server's address and port in network order.
  s.header = {0x00, 0x00, 0x00, 0x01, target.ip[0], target.ip[1], target.ip[2], target.ip[3],
              static_cast<uint8_t>(target.port >> 8), static_cast<uint8_t>(target.port & 0xFF)};
  // Port 0 lets the system pick a free local port.
  s.udp = VESK_TRY(Socket::listenUDP(NetAddr::ipv4(127, 0, 0, 1, 0)));
  return s;
}

Result<double> socksUDP::Ping(std::chrono::milliseconds timeout) {
  std::array<uint8_t, sizeof(header) + kQueryPacket.size()> datagram{};
  std::memcpy(datagram.data(), header.data(), header.size());
  std::memcpy(datagram.data() + header.size(), kQueryPacket.data(), kQueryPacket.size());
  auto start = Clock::now();
  VESK_TRY(udp.sendTo(datagram, relay));
  udp.setDeadline(Clock::now() + timeout);
  std::vector<uint8_t> buf(4096);
  for (;;) {
    size_t n = VESK_TRY(udp.receiveFrom(buf));
    // The shortest header, with an IPv4 address, takes 4 + 4 + 2 bytes; this also guarantees that
    // buf[3] and buf[4] were received.
    if (n < 10) continue;
    size_t offset = 0;
    switch (buf[3]) {
      case 0x01: offset = 10; break;
      // A domain name: 4 fixed bytes, a length byte, the name and a 2-byte port, so an 11-byte
      // name puts the payload at 18.
      case 0x03: offset = 7 + buf[4]; break;
      case 0x04: offset = 22; break;
      // Continues the outer loop, waiting for the next datagram.
      default: continue;
    }
    // At least five bytes of payload, beginning FF FF.
    if (n > offset + 4 && buf[offset] == 0xFF && buf[offset + 1] == 0xFF) return elapsedMs(start);
  }
}

Result<> socksUDP::Close() {
  udp.close();
  ctrl.close();
  return {};
}

UdpSamples udpGetinfoSamples(const std::string& source, std::optional<uint16_t> proxyPort, const std::string& server,
                             int count, std::chrono::milliseconds timeout) {
  std::unique_ptr<udpPinger> pinger;
  if (proxyPort) {
    if (auto s = newSocksUDP(*proxyPort, server)) pinger = std::make_unique<socksUDP>(std::move(*s));
  } else {
    if (auto d = newDirectUDP(server)) pinger = std::make_unique<directUDP>(std::move(*d));
  }
  UdpSamples out;
  if (!pinger) return out;
  struct Closer {
    udpPinger& p;
    ~Closer() { (void)p.Close(); }
  } closer{*pinger};
  const auto last = Clock::now() + kSamplingSpan;
  int lost = 0, taken = 0;
  for (; taken < count; ++taken) {
    if (taken == kSilentAfter && out.samples.empty()) break;
    const auto slot = takeGetinfoSlot(source, server, last);
    if (!slot) break;
    std::this_thread::sleep_until(*slot);
    auto ms = pinger->Ping(timeout);
    if (!ms) {
      ++lost;
      continue;
    }
    out.samples.push_back(*ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  out.ok = !out.samples.empty();
  out.taken = taken;
  out.lossPct = taken > 0 ? lost * 100.0 / taken : 100;
  return out;
}

std::tuple<bool, double, double> udpGetinfo(const std::string& source, std::optional<uint16_t> proxyPort,
                                            const std::string& server, int count, std::chrono::milliseconds timeout) {
  UdpSamples s = udpGetinfoSamples(source, proxyPort, server, count, timeout);
  if (!s.ok) return {false, 0, s.lossPct};
  return {true, stats(s.samples).first, s.lossPct};
}

LivePing livePing() {
  const auto [ok, ms, loss] = udpGetinfo("direct", std::nullopt, serverEndpoint(*cfg()), 3, 1200ms);
  return {.ok = ok, .ms = ms, .lossPct = loss};
}

}  // namespace vesk
