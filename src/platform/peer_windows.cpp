#include "platform/peer.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <optional>
#include <vector>

#include "platform/process.h"

namespace vesk {
namespace {

// The process that owns the client's end of exactly this live connection; none when there is no
// such connection, 0 when the system names no owner.
std::optional<DWORD> owningProcess(int peerPort, int localPort) {
  std::vector<char> buf;
  DWORD size = 0;
  // The table may grow between the call that sizes it and the one that fills it.
  DWORD r = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size);
    r = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (r != NO_ERROR || buf.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  const DWORD loopback = htonl(INADDR_LOOPBACK);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // Only a live connection: the owner of one that is closing may already be gone (0).
    if (row.dwState == MIB_TCP_STATE_ESTAB && row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == peerPort &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == localPort)
      return row.dwOwningPid;
  }
  return std::nullopt;
}

}  // namespace

// Every session of the machine shares the loopback: the program at the other end must run as this
// process's user and in this process's session.
bool peerIsOwnAccount(const std::string& peerAddress, int peerPort, int localPort) {
  if (peerAddress != "127.0.0.1") return false;
  const auto pid = owningProcess(peerPort, localPort);
  if (!pid) return false;
  // Windows names the owner of every live connection; Wine 8 names none (0 in every row), and its
  // programs all run as one account in one session anyway.
  if (*pid == 0) return true;
  DWORD ownSession = 0, peerSession = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &ownSession) || !ProcessIdToSessionId(*pid, &peerSession) ||
      ownSession != peerSession)
    return false;
  const std::string user = processUser(*pid);
  return !user.empty() && user == processUser(GetCurrentProcessId());
}

}  // namespace vesk
