// The game server's answer to "getinfo" as the direct sampler reads it.
#include "check/gamequery.h"
#include "fuzz.h"
#include "udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vesk::fuzz::UdpPeer server;
  auto pinger = vesk::newDirectUDP(server.addr().str());
  if (!pinger) vesk::fuzz::broken("no socket to the loopback server");
  const auto self = pinger->c.localAddr();
  server.send(vesk::fuzz::text(data, size), *self);
  // Goes out after the input from the same socket, so a Ping that skips the input still meets an
  // answer it has to take.
  server.send("\xFF\xFF\xFF\xFFinfoResponse\n", *self);
  auto ms = pinger->Ping(std::chrono::seconds(2));
  // Holds for any input, since one accepted as an answer also yields a time.
  if (!ms) vesk::fuzz::broken("a valid answer after the input was not taken");
  (void)pinger->Close();
  return 0;
}
