// DNS answers as the lookup of the platform's networks reads them from one server. The input
// is the answer after its 2-byte id, which the server copies from the question; then the server
// sends a plain "no such name", so that an ignored input does not wait for the deadline.
#include <mutex>
#include <thread>

#include "fuzz.h"
#include "net/dns.h"
#include "net/socket.h"

namespace {

class DnsServer {
 public:
  DnsServer() : sock_(*vesk::Socket::listenUDP(vesk::NetAddr::ipv4(127, 0, 0, 1, 0))) {
    port_ = sock_.localAddr()->port;
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void answer(std::string bytes) {
    std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void serve() {
    std::vector<uint8_t> query(4096);
    while (true) {
      vesk::NetAddr from;
      auto n = sock_.receiveFrom(query, &from);
      if (!n || *n < 12) continue;
      std::string reply(reinterpret_cast<const char*>(query.data()), 2);
      {
        std::lock_guard lock(mu_);
        reply += answer_;
      }
      send(reply, from);
      std::string none(reinterpret_cast<const char*>(query.data()), *n);
      none[2] = static_cast<char>(none[2] | 0x80);                 // an answer
      none[3] = static_cast<char>((none[3] & 0xF0) | 0x80 | 0x03);  // recursion available, no such name
      send(none, from);
    }
  }
  void send(const std::string& bytes, const vesk::NetAddr& to) {
    (void)sock_.sendTo(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), to);
  }
  vesk::Socket sock_;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its thread serves until the process ends.
  static DnsServer& server = *new DnsServer;
  static const bool once = (vesk::setDnsPortForTests(server.port()), true);
  (void)once;
  server.answer(vesk::fuzz::text(data, size));
  const auto found = vesk::resolveViaServer("cfx.re", "127.0.0.1", std::chrono::seconds(2));
  for (const auto& a : found)
    if (a.empty() || a.size() > 15) vesk::fuzz::broken("an address that is no IPv4 text");
  return 0;
}
