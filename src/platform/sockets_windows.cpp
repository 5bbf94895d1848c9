// Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <mutex>
#include <system_error>

#include "platform/sockets.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace vesk {

intptr_t openNativeSocket(int family, int type, int protocol) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  if (type == SOCK_DGRAM) {
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  }
  return static_cast<intptr_t>(s);
}

void closeNativeSocket(NativeSocket s) { closesocket(s); }

int lastSocketError() { return WSAGetLastError(); }

bool socketWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

bool connectPending(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

bool datagramCut(int error) { return error == WSAEMSGSIZE; }

std::string socketErrorWords(int error) {
  switch (error) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAETIMEDOUT: return "i/o timeout";
    default: return std::system_category().message(error);
  }
}

int waitNativeSocket(NativeSocket s, bool forWrite, long long ms) {
  // select rather than WSAPoll: older WSAPoll does not report a failed connect.
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, forWrite ? &writable : &readable);
  FD_SET(s, &failed);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  const int n = select(0, &readable, &writable, &failed, ms < 0 ? nullptr : &tv);
  return n == SOCKET_ERROR ? -1 : n;
}

bool unknownHostError(int rc) { return rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA; }

void initSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace vesk
