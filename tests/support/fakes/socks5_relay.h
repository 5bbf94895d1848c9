#pragma once
// A SOCKS5 proxy on 127.0.0.1 for tests: no authentication, CONNECT (IPv4, IPv6 or a host
// name, which the relay resolves) and UDP ASSOCIATE (destinations by IPv4 address or name),
// both forwarded directly; a reset from either end of a connection is passed on as a reset. A few scripted faults and an added delay imitate bad proxies.
//
// CONNECT replies: 00 on success, 04 when the name does not resolve, 05 when the destination
// refuses, 01 otherwise. A UDP association lasts until its control connection closes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk::fakes {

class Socks5Relay {
 public:
  enum class Fault {
    None,
    RejectMethod,        // answers the greeting with 05 02
    CloseAfterGreeting,  // reads the greeting and hangs up
    RejectAssociate,     // answers UDP ASSOCIATE with reply code 07
    RelayUnspecified,    // reports its relay as 0.0.0.0 (with the right port)
    RelayByName,         // reports its relay by the name "relay.invalid" (with the right port)
  };
  // The address form the relay puts in front of the datagrams it sends back.
  enum class ReplyHeader {
    IPv4,  // 01: payload at offset 10
    Name,  // 03 "game.example": payload at offset 7 + 12
    IPv6,  // 04 (::ffff:127.0.0.1): payload at offset 22
  };
  struct Options {
    Fault fault = Fault::None;
    ReplyHeader replyHeader = ReplyHeader::IPv4;
    std::chrono::milliseconds delay{0};  // before each connect and each forwarded datagram
    int port = 0;                        // 0: the system chooses
  };

  Socks5Relay();
  explicit Socks5Relay(Options options);
  ~Socks5Relay();
  Socks5Relay(const Socks5Relay&) = delete;
  Socks5Relay& operator=(const Socks5Relay&) = delete;

  uint16_t port() const;
  std::string hostPort() const;  // "127.0.0.1:PORT"

  int connects() const;          // CONNECT requests received
  std::string lastConnectHost() const;  // its destination as sent: a name stays a name
  int associations() const;      // UDP ASSOCIATE requests received
  int openAssociations() const;  // associations whose control connection is still open
  int datagrams() const;         // datagrams forwarded towards their destination

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::fakes
