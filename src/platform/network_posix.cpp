// Linux networking: ICMP echo (a datagram socket, else a raw one), routes through "ip", and the
// owners of listening sockets from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/fd_posix.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/process.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

uint16_t icmpChecksum(const unsigned char* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Accepts dotted IPv4 and the IPv6 form that maps one (::ffff:1.2.3.4).
std::optional<in_addr> parseIPv4(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return v4;
  }
  return std::nullopt;
}

}  // namespace

PingReply icmpPing(const std::string& address, std::chrono::milliseconds timeout) {
  const auto target = parseIPv4(address);
  if (!target) return {};
  // An unprivileged ICMP datagram socket where the system allows one, else a raw socket.
  bool raw = false;
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!sock) {
    sock = Fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    raw = true;
  }
  if (!sock) return {};

  constexpr std::string_view payload = "VESKping";
  const uint16_t id = static_cast<uint16_t>(::getpid() ^ reinterpret_cast<uintptr_t>(&sock));
  static std::atomic<uint16_t> nextSeq{1};
  const uint16_t seq = nextSeq++;
  unsigned char packet[8 + payload.size()] = {};
  packet[0] = ICMP_ECHO;
  packet[4] = static_cast<unsigned char>(id >> 8);
  packet[5] = static_cast<unsigned char>(id);
  packet[6] = static_cast<unsigned char>(seq >> 8);
  packet[7] = static_cast<unsigned char>(seq);
  std::memcpy(packet + 8, payload.data(), payload.size());
  const uint16_t sum = icmpChecksum(packet, sizeof packet);
  packet[2] = static_cast<unsigned char>(sum >> 8);
  packet[3] = static_cast<unsigned char>(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = *target;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  if (::sendto(sock.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return {};

  unsigned char buf[1500];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd pfd{sock.get(), POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    const auto now = std::chrono::steady_clock::now();
    const unsigned char* icmp = buf;
    size_t len = static_cast<size_t>(n);
    if (raw) {
      // A raw socket sees the IP header and every ICMP packet of the host: pick ours.
      if (len < 20) continue;
      const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (len < ihl + 8) continue;
      icmp += ihl;
      len -= ihl;
      if (from.sin_addr.s_addr != target->s_addr) continue;
      if (icmp[4] != packet[4] || icmp[5] != packet[5]) continue;
    }
    // The kernel sets the identifier of a datagram socket's echo; the sequence is ours.
    if (len < 8 || icmp[0] != ICMP_ECHOREPLY || icmp[6] != packet[6] || icmp[7] != packet[7]) continue;
    // Whole milliseconds as the Windows echo reports them; 0 stands for "under a millisecond".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    return {true, ms == 0 ? 0.5 : static_cast<double>(ms)};
  }
}

Result<> addTunRoute(const std::string& prefix, const std::string& interfaceName) {
  const RunOutput run = VESK_TRY(runHidden("ip", {"route", "add", prefix, "dev", interfaceName}));
  if (run.exitCode == 0 || run.output.find("File exists") != std::string::npos) return {};
  std::string text = trimSpace(run.output);
  if (text.empty()) text = "exit status " + std::to_string(run.exitCode);
  return fail(text);
}

bool listensOn(int64_t pid, int port) {
  if (pid <= 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // The process's own view of its network (its namespace): every IPv4 socket with its local
  // address, state and inode. 127.0.0.1 as the kernel prints it: the address's bytes as one
  // native number in hexadecimal.
  in_addr loopback{};
  ::inet_pton(AF_INET, "127.0.0.1", &loopback);
  const std::string table = readFile(proc / "net" / "tcp").value_or("");
  std::vector<std::string> inodes;
  size_t at = table.find('\n');  // the header
  while (at != std::string::npos && at + 1 < table.size()) {
    const size_t end = table.find('\n', at + 1);
    const std::string line = table.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    unsigned address = 0, localPort = 0, state = 0;
    char inode[32] = {};
    // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X %*8X:%*8X %*2X:%*8X %*8X %*u %*u %31s", &address,
                    &localPort, &state, inode) != 4)
      continue;
    constexpr unsigned kListen = 0x0A;
    if (address == loopback.s_addr && static_cast<int>(localPort) == port && state == kListen)
      inodes.push_back(std::string("socket:[") + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (!linkError && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

}  // namespace vesk
