#include "net/socks5.h"

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace vesk {

Result<Socks5Association> socks5UdpAssociate(uint16_t proxyPort) {
  using namespace std::chrono_literals;
  Socket ctrl = VESK_TRY(Socket::dialTCP(NetAddr::ipv4(127, 0, 0, 1, proxyPort).str(), 3s));
  ctrl.setDeadline(Socket::Clock::now() + 5s);

  // Version 5, one method offered: 00, no authentication. The version byte of the answer is
  // not examined; some proxies get it wrong while working fine.
  constexpr std::array<uint8_t, 3> greeting{0x05, 0x01, 0x00};
  std::array<uint8_t, 2> method{};
  if (!ctrl.writeAll(greeting) || !ctrl.readFull(method) || method[1] != 0x00)
    return fail("socks: метод не принят");

  // UDP ASSOCIATE from 0.0.0.0:0: the client's address is not known in advance.
  constexpr std::array<uint8_t, 10> request{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  std::array<uint8_t, 4> reply{};
  if (!ctrl.writeAll(request) || !ctrl.readFull(reply) || reply[1] != 0x00)
    return fail("socks: UDP ASSOCIATE отклонён");

  // A relay address that cannot be read counts as none; the fallback below covers it.
  std::optional<NetAddr> relay;
  switch (reply[3]) {
    case 0x01: {
      std::array<uint8_t, 4> ip{};
      if (ctrl.readFull(ip)) relay = NetAddr::ipv4(ip[0], ip[1], ip[2], ip[3], 0);
      break;
    }
    case 0x03: {
      std::array<uint8_t, 1> len{};
      if (!ctrl.readFull(len)) break;
      std::string name(len[0], '\0');
      if (!ctrl.readFull(std::span(reinterpret_cast<uint8_t*>(name.data()), name.size()))) break;
      if (auto addrs = lookupHost(name)) relay = addrs->front();
      break;
    }
    case 0x04: {
      NetAddr a;
      a.v6 = true;
      if (ctrl.readFull(a.ip)) relay = a;
      break;
    }
    default:
      break;
  }
  std::array<uint8_t, 2> port{};
  (void)ctrl.readFull(port);

  NetAddr addr = relay && !relay->unspecified() ? *relay : NetAddr::ipv4(127, 0, 0, 1, 0);
  addr.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  ctrl.clearDeadline();
  return Socks5Association{std::move(ctrl), addr};
}

}  // namespace vesk
