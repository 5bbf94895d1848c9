/*
 * Looks up a host's IPv4 addresses by asking one given DNS server through c-ares. Each call builds
 * its own channel, sends a single A query and drives the sockets with poll until onAnswer marks
 * the query done or the deadline passes. The callback runs inside c-ares calls on the calling
 * thread, so the QueryState on the stack needs no lock. Failures and timeouts give an empty list,
 * just like an answer without A records.
 */
#include "net/dns.h"

#include <ares.h>

#ifdef _WIN32
#include <winsock2.h>
#define poll WSAPoll
#else
#include <poll.h>
#endif

#include <atomic>
#include <cstring>
#include <mutex>

namespace vesk {
namespace {

std::atomic<int> gDnsPort{53};

struct QueryState {
  bool done = false;
  std::vector<std::string> addresses;
};

void onAnswer(void* arg, int status, int, unsigned char* answer, int length) {
  auto* state = static_cast<QueryState*>(arg);
  // Set before the status is looked at, so that a failed query ends the poll loop too.
  state->done = true;
  if (status != ARES_SUCCESS) return;
  ares_addrttl records[64];
  // Goes in as the capacity of the array and comes back as the number of records filled.
  int count = 64;
  if (ares_parse_a_reply(answer, length, nullptr, records, &count) != ARES_SUCCESS) return;
  for (int i = 0; i < count; ++i) {
    char text[16] = {};
    if (ares_inet_ntop(AF_INET, &records[i].ipaddr, text, sizeof text)) state->addresses.emplace_back(text);
  }
}

// The server as c-ares wants it; false when the text is no IP address.
bool serverNode(const std::string& server, ares_addr_port_node& node) {
  // Zeroing also clears the next pointer, which makes this node a list of one server.
  std::memset(&node, 0, sizeof node);
  std::string text = server;
  // Accepts an IPv6 address in brackets: "[2001:db8::1]" becomes "2001:db8::1".
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  node.udp_port = node.tcp_port = gDnsPort.load();
  if (ares_inet_pton(AF_INET, text.c_str(), &node.addr.addr4) == 1) {
    node.family = AF_INET;
    return true;
  }
  if (ares_inet_pton(AF_INET6, text.c_str(), &node.addr.addr6) == 1) {
    node.family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

void setDnsPortForTests(int port) { gDnsPort = port; }

std::vector<std::string> resolveViaServer(const std::string& host, const std::string& server,
                                          std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  static std::once_flag initOnce;
  static int initStatus = ARES_SUCCESS;
  std::call_once(initOnce, [] {
#ifdef _WIN32
    // c-ares leaves Winsock to its caller, and core mode may ask before anything else has.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    initStatus = ares_library_init(ARES_LIB_INIT_ALL);
  });
  if (initStatus != ARES_SUCCESS || timeout.count() <= 0) return {};

  ares_addr_port_node node;
  if (!serverNode(server, node)) return {};

  // One try within the whole timeout; a truncated answer is taken as it is rather than
  // asked again over TCP, so that every exchange stays on UDP.
  ares_options options{};
  options.timeout = static_cast<int>(timeout.count());
  options.tries = 1;
  options.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS) != ARES_SUCCESS)
    return {};
  // Replaces the servers c-ares took from the system's settings, so the query goes to the given
  // one.
  if (ares_set_servers_ports(channel, &node) != ARES_SUCCESS) {
    ares_destroy(channel);
    return {};
  }

  QueryState state;
  // c-ares may call onAnswer before this returns, for instance for a malformed name; the loop
  // below is then skipped.
  ares_query(channel, host.c_str(), 1 /* IN */, 1 /* A */, onAnswer, &state);

  const auto deadline = Clock::now() + timeout;
  while (!state.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    unsigned long count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[count++] = pollfd{sockets[i], events, 0};
    }
    if (count == 0) break;
    timeval limit{static_cast<long>(left.count() / 1000), static_cast<long>(left.count() % 1000 * 1000)};
    timeval wait{};
    const timeval* next = ares_timeout(channel, &limit, &wait);
    // Rounds microseconds up: 400 µs left becomes 1 ms, where 0 would make poll return at once and
    // the loop spin.
    const int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = poll(fds, count, waitMs);
    if (ready < 0) continue;
    if (ready == 0) {
      // With no socket ready, this call lets c-ares handle its own timeouts; as there is one try,
      // an expired query ends through onAnswer.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (unsigned long i = 0; i < count; ++i) {
      // Errors and hang-ups count as readable, so that c-ares reads the socket and learns of the
      // failure.
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & POLLOUT;
      if (readable || writable)
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  // Destroying the channel calls onAnswer for a query still pending, so state must outlive it.
  ares_destroy(channel);
  return state.addresses;
}

}  // namespace vesk
