#pragma once
// Whose program is at the other end of a loopback connection (peer_posix.cpp, peer_windows.cpp).
#include <string>

namespace vesk {

// True when the TCP connection from peerAddress:peerPort to this process's 127.0.0.1:localPort
// was opened by a program of this process's own account (on Windows: of its user, in its
// session). The peer address must be 127.0.0.1 itself: other addresses of the loopback are open
// to every account, and a look-up by port alone would find the connection of someone else who
// uses the same port from 127.0.0.1.
[[nodiscard]] bool peerIsOwnAccount(const std::string& peerAddress, int peerPort, int localPort);

}  // namespace vesk
