#pragma once
// UDP and TCP sockets with deadlines: a small RAII layer over BSD sockets and Winsock.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vesk {

// An IP address with a port.
struct NetAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // an IPv4 address takes the first four bytes
  uint16_t port = 0;

  static NetAddr ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  // 0.0.0.0 or ::
  [[nodiscard]] bool unspecified() const;
  // "1.2.3.4:5" or "[::1]:5"
  [[nodiscard]] std::string str() const;
};

// "host:port" or "[v6]:port" split into its parts; the port must be a number up to 65535.
Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hostport);
// Every address of a host name or literal, in the resolver's order (ports 0).
Result<std::vector<NetAddr>> lookupHost(const std::string& host);
// "host:port" as an IPv4 address: a literal or the first IPv4 address of the name.
Result<NetAddr> resolveUDP4(std::string_view hostport);

class Socket {
 public:
  using Clock = std::chrono::steady_clock;

  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A TCP connection to "host:port", trying each address of the host within the limit.
  static Result<Socket> dialTCP(std::string_view hostport, std::chrono::milliseconds limit);
  // A UDP socket connected to remote.
  static Result<Socket> dialUDP(const NetAddr& remote);
  // A UDP socket bound to local (port 0: the system chooses).
  static Result<Socket> listenUDP(const NetAddr& local);
  // A listening TCP socket bound to local (port 0: the system chooses).
  static Result<Socket> listenTCP(const NetAddr& local);

  [[nodiscard]] bool valid() const { return fd_ != kInvalid; }
  void close();
  // Hands the native socket over to another owner (libcurl) and leaves this one empty.
  [[nodiscard]] intptr_t release() { return std::exchange(fd_, kInvalid); }

  // Reads and writes that have not finished by the deadline fail with "i/o timeout".
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void clearDeadline() { deadline_.reset(); }

  // Stream sockets: the whole buffer, or an error.
  Result<> writeAll(std::span<const uint8_t> data);
  Result<> readFull(std::span<uint8_t> buffer);
  // Connected sockets: one send, one receive (one datagram for UDP).
  Result<> send(std::span<const uint8_t> data);
  Result<size_t> receive(std::span<uint8_t> buffer);
  // Unconnected UDP sockets.
  Result<> sendTo(std::span<const uint8_t> data, const NetAddr& to);
  Result<size_t> receiveFrom(std::span<uint8_t> buffer, NetAddr* from = nullptr);

  Result<NetAddr> localAddr() const;

 private:
  static constexpr intptr_t kInvalid = -1;
  explicit Socket(intptr_t fd) : fd_(fd) {}
  // Waits until the socket can be read (or written); fails with "i/o timeout" at the deadline.
  Result<> wait(bool forWrite, std::string_view op) const;

  intptr_t fd_ = kInvalid;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace vesk
