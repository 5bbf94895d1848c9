#pragma once
// The system's sockets under net/socket: the native headers and types, and what differs between
// Winsock and BSD sockets (sockets_windows.cpp, sockets_posix.cpp).
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace vesk {

#ifdef _WIN32
using NativeSocket = SOCKET;
using SockLen = int;
inline constexpr int kSendFlags = 0;
#else
using NativeSocket = int;
using SockLen = socklen_t;
inline constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not a signal
#endif

// A non-blocking socket that child processes do not inherit; -1 on failure (lastSocketError). A
// datagram socket ignores ICMP "port unreachable", which Winsock otherwise turns into a failed
// later receive.
intptr_t openNativeSocket(int family, int type, int protocol);
void closeNativeSocket(NativeSocket s);
// The error of the last failed socket call on this thread.
int lastSocketError();
// The error says: try again when ready; a connect under way; a datagram longer than the buffer
// (whose first part was received).
bool socketWouldBlock(int error);
bool connectPending(int error);
bool datagramCut(int error);
// The system's words for a socket error, with refusals, resets and time-outs worded as the
// readable-error table looks for them.
std::string socketErrorWords(int error);
// Waits until the socket can be read (or written), at most ms (-1: no limit): above 0 when ready, 0
// when the time is up or the wait was interrupted, below 0 on failure (lastSocketError).
int waitNativeSocket(NativeSocket s, bool forWrite, long long ms);
// A getaddrinfo result that means the name does not exist or has no address.
bool unknownHostError(int rc);
// Makes the system's sockets usable; once per process, before the first socket or lookup.
void initSockets();

}  // namespace vesk
