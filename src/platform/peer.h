#pragma once
// Whose program is at the other end of a loopback connection (peer_posix.cpp, peer_windows.cpp).

namespace vesk {

// True when the TCP connection from 127.0.0.1:peerPort to this process's localPort was opened by a
// program of this process's own account. Windows answers true for every connection.
[[nodiscard]] bool peerIsOwnAccount(int peerPort, int localPort);

}  // namespace vesk
