// BSD sockets.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/sockets.h"

namespace vesk {

intptr_t openNativeSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void closeNativeSocket(NativeSocket s) { ::close(s); }

int lastSocketError() { return errno; }

bool socketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool connectPending(int error) { return error == EINPROGRESS; }

bool datagramCut(int) { return false; }  // recv cuts a longer datagram without an error

std::string socketErrorWords(int error) {
  switch (error) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ETIMEDOUT: return "i/o timeout";
    default: return std::system_category().message(error);
  }
}

int waitNativeSocket(NativeSocket s, bool forWrite, long long ms) {
  pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1'000'000'000)));
  return n < 0 && errno == EINTR ? 0 : n;
}

bool unknownHostError(int rc) {
  return rc == EAI_NONAME
#ifdef EAI_NODATA
         || rc == EAI_NODATA
#endif
      ;
}

void initSockets() {}

}  // namespace vesk
