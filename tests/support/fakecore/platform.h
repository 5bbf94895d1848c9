#pragma once
// What differs between the POSIX and the Windows build of the stand-in core, behind one name
// each: sockets (Winsock has its own handle type, start-up, poll and close), the program's
// arguments and file names as UTF-8, and the local time.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace fakecore {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Readies the socket library; false when it cannot be used. On POSIX a peer that has gone makes
// a send fail rather than end the program.
bool startSockets();

// A socket (or an accepted connection) that no child process inherits; kNoSocket on failure.
Socket openSocket(int family, int type);
Socket acceptClient(Socket listener);
void closeSocket(Socket s);
// Lets a listener take a port that a closed one left behind. Windows does that anyway, and its
// SO_REUSEADDR would even let a listener take a port in use, so there it does nothing.
void allowAddressReuse(Socket s);
// The number of bytes moved, 0 at the end of the stream, negative on failure.
std::ptrdiff_t recvSome(Socket s, void* buf, std::size_t n, bool peek = false);
std::ptrdiff_t sendSome(Socket s, const void* buf, std::size_t n);
std::ptrdiff_t recvFrom(Socket s, void* buf, std::size_t n, sockaddr_storage& from, socklen_t& fromLen);
std::ptrdiff_t sendTo(Socket s, const void* buf, std::size_t n, const sockaddr_storage& to, socklen_t toLen);
void shutdownSend(Socket s);
// Waits without a limit until one of the sockets is ready; false on a failure.
bool pollSockets(std::vector<pollfd>& fds);
// The text of the last socket call's failure.
std::string lastSocketError();

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> programArguments(int argc, char** argv);
// A file name given as UTF-8 (an argument or a configuration value).
std::filesystem::path utf8Path(const std::string& name);

// The broken-down local time of t and its offset from UTC in seconds.
std::tm localTime(std::time_t t, long& utcOffset);

}  // namespace fakecore
