// The SOCKS5 proxy's answers to a UDP association: the method choice and the ASSOCIATE reply,
// as a local proxy sends them (the input is everything the proxy says, then it hangs up).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "fuzz.h"
#include "net/socks5.h"

namespace {

// A proxy on 127.0.0.1 that answers each connection with the current input at once.
class Proxy {
 public:
  Proxy() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  void answer(std::string bytes) {
    std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (true) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string bytes;
      {
        std::lock_guard lock(mu_);
        bytes = answer_;
      }
      (void)!write(c, bytes.data(), bytes.size());
      shutdown(c, SHUT_WR);
      char buf[256];
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    }
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its thread serves until the process ends.
  static Proxy& proxy = *new Proxy;
  std::string bytes = vesk::fuzz::text(data, size);
  // A relay given by name would be looked up in the system's resolver, which may ask the
  // network: such answers are left out.
  if (bytes.size() > 5 && bytes[5] == 0x03) return -1;
  proxy.answer(bytes);
  auto assoc = vesk::socks5UdpAssociate(proxy.port());
  if (assoc) {
    // Accepted only after "no authentication" and a success code.
    if (bytes.size() < 6 || bytes[1] != 0x00 || bytes[3] != 0x00) vesk::fuzz::broken("a refusal taken as an association");
  } else if (assoc.error().text.empty()) {
    vesk::fuzz::broken("a failed association without a reason");
  }
  return 0;
}
