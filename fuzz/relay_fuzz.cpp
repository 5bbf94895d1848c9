// Datagrams from the SOCKS5 relay as the proxied sampler reads them: the relay's header, then
// the game server's answer.
#include "check/gamequery.h"
#include "fuzz.h"
#include "udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vesk::fuzz::UdpPeer relay;
  vesk::socksUDP pinger;
  pinger.udp = *vesk::Socket::listenUDP(vesk::NetAddr::ipv4(127, 0, 0, 1, 0));
  pinger.relay = relay.addr();
  pinger.header = {0, 0, 0, 1, 127, 0, 0, 1, 0x75, 0x30};
  const auto self = pinger.udp.localAddr();
  relay.send(vesk::fuzz::text(data, size), *self);
  relay.send(std::string_view("\0\0\0\x01\x7f\0\0\x01\x75\x30\xFF\xFF\xFF\xFFinfoResponse", 26), *self);
  auto ms = pinger.Ping(std::chrono::seconds(2));
  if (!ms) vesk::fuzz::broken("a valid datagram after the input was not taken");
  (void)pinger.Close();
  return 0;
}
