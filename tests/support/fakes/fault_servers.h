#pragma once
// Servers on 127.0.0.1 that fail the way a blocking or throttling network does, one port per
// fault, and the table of what the check must make of each. Plain sockets on both builds, so
// that the same table runs on Linux and, in the Windows build, under Wine against Schannel.
#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::fakes {

enum class NetFault {
  HandshakeClosed,   // reads the TLS client hello and closes
  HandshakeReset,    // reads the TLS client hello and resets the connection
  HandshakeStalled,  // reads the TLS client hello and says nothing more
  BodyStalled,       // answers 200 with its headers and the first byte of the body, then nothing
  BodyCut,           // answers 200 with its headers and part of the body, then closes
  Refused,           // a port that nobody listens on
};

struct NetFaultCase {
  NetFault fault;
  std::string_view name;
  bool reached;          // the target counts as reached (an HTTP response arrived)
  int status;            // its status; 0 when not reached
  std::string_view err;  // the readable error; empty when reached
};

inline constexpr std::array<NetFaultCase, 6> kNetFaultCases{{
    {NetFault::HandshakeClosed, "TLS closed in the handshake", false, 0, "соединение оборвано (блокировка?)"},
    {NetFault::HandshakeReset, "TLS reset in the handshake", false, 0, "соединение сброшено (блокировка?)"},
    {NetFault::HandshakeStalled, "TLS handshake stalls", false, 0, "таймаут"},
    {NetFault::BodyStalled, "HTTP body stalls", true, 200, ""},
    {NetFault::BodyCut, "HTTP body cut", true, 200, ""},
    {NetFault::Refused, "refused", false, 0, "соединение отклонено"},
}};

class FaultServers {
 public:
  FaultServers();
  ~FaultServers();
  FaultServers(const FaultServers&) = delete;
  FaultServers& operator=(const FaultServers&) = delete;

  // "https://127.0.0.1:PORT/info.json" for the handshake faults, "http://..." for the others.
  std::string url(NetFault fault) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::fakes
