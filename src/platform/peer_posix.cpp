#include "platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/fd_posix.h"

namespace vesk {
namespace {

// 127.0.0.1 as the kernel gives a socket's address: plain, or mapped into IPv6 for a client that
// used a socket of both families.
bool isLoopback(const inet_diag_msg& socket, const uint32_t (&address)[4]) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (socket.idiag_family == AF_INET) return address[0] == loopback;
  return socket.idiag_family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
         address[3] == loopback;
}

}  // namespace

// The kernel names the owner of the client's socket of exactly this pair of addresses and ports
// (sock_diag, one exact look-up, not a scan of a table). A connection not found (gone already)
// does not pass.
bool peerIsOwnAccount(const std::string& peerAddress, int peerPort, int localPort) {
  if (peerAddress != "127.0.0.1" || peerPort <= 0 || peerPort > 65535 || localPort <= 0 || localPort > 65535)
    return false;
  const Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The client's socket: its own end is the peer's, its far end ours.
  ask.request.id.idiag_sport = htons(static_cast<uint16_t>(peerPort));
  ask.request.id.idiag_dport = htons(static_cast<uint16_t>(localPort));
  ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return false;
  alignas(nlmsghdr) char answer[8192];
  const ssize_t n = ::recv(sock.get(), answer, sizeof answer, 0);
  if (n <= 0) return false;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return false;
  const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return socket->id.idiag_sport == ask.request.id.idiag_sport && socket->id.idiag_dport == ask.request.id.idiag_dport &&
         isLoopback(*socket, socket->id.idiag_src) && isLoopback(*socket, socket->id.idiag_dst) &&
         socket->idiag_uid == ::geteuid();
}

}  // namespace vesk
