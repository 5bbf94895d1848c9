/*
 * Wraps the socket, argument and clock calls that Windows and POSIX spell differently, so that
 * callers use one set of names. The preprocessor picks one of two parallel halves, so a change of
 * behaviour in one usually needs its match in the other. startSockets has to succeed before the
 * other socket wrappers are used, since Winsock refuses calls until WSAStartup has run. Failures
 * come back as return values, and lastSocketError reads the last error code, so call it before
 * another system call replaces that code.
 */
#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#endif

#include <system_error>

namespace fakecore {

#ifdef _WIN32

namespace {

std::string utf8(const wchar_t* text) {
  // The length -1 makes the count include the terminator: two ASCII letters give n = 3 and a
  // string of 2, whose own terminator the second call overwrites with another zero. Failure and
  // empty text both give an empty string.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

Socket noInherit(Socket s) {
  // An invalid handle is passed on untouched, which also keeps the failed call's error code for
  // lastSocketError.
  if (s != kNoSocket) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

}  // namespace

bool startSockets() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Socket openSocket(int family, int type) { return noInherit(::socket(family, type, 0)); }
Socket acceptClient(Socket listener) { return noInherit(::accept(listener, nullptr, nullptr)); }
void closeSocket(Socket s) { ::closesocket(s); }
void allowAddressReuse(Socket) {}

std::ptrdiff_t recvSome(Socket s, void* buf, std::size_t n, bool peek) {
  return ::recv(s, static_cast<char*>(buf), static_cast<int>(n), peek ? MSG_PEEK : 0);
}
std::ptrdiff_t sendSome(Socket s, const void* buf, std::size_t n) {
  return ::send(s, static_cast<const char*>(buf), static_cast<int>(n), 0);
}
std::ptrdiff_t recvFrom(Socket s, void* buf, std::size_t n, sockaddr_storage& from, socklen_t& fromLen) {
  return ::recvfrom(s, static_cast<char*>(buf), static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
}
std::ptrdiff_t sendTo(Socket s, const void* buf, std::size_t n, const sockaddr_storage& to, socklen_t toLen) {
  return ::sendto(s, static_cast<const char*>(buf), static_cast<int>(n), 0, reinterpret_cast<const sockaddr*>(&to),
                  toLen);
}
void shutdownSend(Socket s) { ::shutdown(s, SD_SEND); }
bool pollSockets(std::vector<pollfd>& fds) { return ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1) >= 0; }
std::string lastSocketError() { return std::system_category().message(::WSAGetLastError()); }

std::vector<std::string> programArguments(int, char**) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv && i < argc; ++i) args.push_back(utf8(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::tm localTime(std::time_t t, long& utcOffset) {
  std::tm local{};
  ::localtime_s(&local, &t);
  // _mkgmtime may normalise the struct it is given, so it gets a copy. Reading the local fields as
  // UTC yields the offset: at t = 0, two hours ahead of UTC, 02:00 reads as 7200.
  std::tm asUtc = local;
  utcOffset = static_cast<long>(::_mkgmtime(&asUtc) - t);
  return local;
}

#else

bool startSockets() {
  // This holds for the whole process, so it also covers sendTo, which passes no MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

Socket openSocket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
Socket acceptClient(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
void closeSocket(Socket s) { ::close(s); }
void allowAddressReuse(Socket s) {
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

std::ptrdiff_t recvSome(Socket s, void* buf, std::size_t n, bool peek) {
  return ::recv(s, buf, n, peek ? MSG_PEEK : 0);
}
std::ptrdiff_t sendSome(Socket s, const void* buf, std::size_t n) { return ::send(s, buf, n, MSG_NOSIGNAL); }
std::ptrdiff_t recvFrom(Socket s, void* buf, std::size_t n, sockaddr_storage& from, socklen_t& fromLen) {
  return ::recvfrom(s, buf, n, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
}
std::ptrdiff_t sendTo(Socket s, const void* buf, std::size_t n, const sockaddr_storage& to, socklen_t toLen) {
  return ::sendto(s, buf, n, 0, reinterpret_cast<const sockaddr*>(&to), toLen);
}
void shutdownSend(Socket s) { ::shutdown(s, SHUT_WR); }
bool pollSockets(std::vector<pollfd>& fds) {
  // A signal that interrupts poll counts as a wake-up, so true does not prove that a socket is
  // ready.
  return ::poll(fds.data(), fds.size(), -1) >= 0 || errno == EINTR;
}
std::string lastSocketError() { return std::strerror(errno); }

std::vector<std::string> programArguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

std::tm localTime(std::time_t t, long& utcOffset) {
  std::tm local{};
  ::localtime_r(&t, &local);
  utcOffset = local.tm_gmtoff;
  return local;
}

#endif

std::filesystem::path utf8Path(const std::string& name) {
  // The char8_t string makes path read the bytes as UTF-8; from a plain string Windows would use
  // its code page.
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

}  // namespace fakecore
