// Windows networking: the ICMP helper API, routes through netsh, and the owners of listening
// sockets from the TCP table.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/network.h"
#include "platform/process.h"
#include "util/strings.h"

namespace vesk {

PingReply icmpPing(const std::string& address, std::chrono::milliseconds timeout) {
  IN_ADDR target{};
  IN6_ADDR v6{};
  if (inet_pton(AF_INET, address.c_str(), &target) != 1) {
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return {};
    std::memcpy(&target, &v6.s6_addr[12], 4);
  }
  HANDLE icmp = IcmpCreateFile();
  if (!icmp || icmp == INVALID_HANDLE_VALUE) return {};
  char request[] = "VESKping";
  alignas(ICMP_ECHO_REPLY) unsigned char reply[256] = {};
  const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
  const DWORD n = IcmpSendEcho(icmp, target.S_un.S_addr, request, 8, nullptr, reply, sizeof reply, ms);
  IcmpCloseHandle(icmp);
  const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
  if (n == 0 || echo->Status != IP_SUCCESS) return {};
  return {true, echo->RoundTripTime == 0 ? 0.5 : static_cast<double>(echo->RoundTripTime)};
}

Result<> addTunRoute(const std::string& prefix, const std::string& interfaceName) {
  const RunOutput run = VESK_TRY(runHidden("netsh", {"interface", "ipv4", "add", "route", "prefix=" + prefix,
                                                   "interface=" + interfaceName, "nexthop=0.0.0.0", "store=active"}));
  const std::string& out = run.output;
  if (run.exitCode == 0 || out.find("already exists") != std::string::npos ||
      out.find("уже существует") != std::string::npos)
    return {};
  std::string text = trimSpace(out);
  if (text.empty()) text = "exit status " + std::to_string(run.exitCode);
  return fail(text);
}

bool listensOn(int64_t pid, int port) {
  if (pid <= 0) return false;
  // The table can grow between the size query and the read; ask again then.
  std::vector<unsigned char> buf(16 * 1024);
  DWORD size = static_cast<DWORD>(buf.size());
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size);
    status = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (status != NO_ERROR) return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  bool ownerUnknown = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) || ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (row.dwOwningPid == static_cast<DWORD>(pid)) return true;
    // Windows names the owner of every listener; Wine reports none (pid 0). There the listener on
    // a port that no other probe of ours holds is the best sign there is.
    if (row.dwOwningPid == 0) ownerUnknown = true;
  }
  return ownerUnknown;
}

}  // namespace vesk
