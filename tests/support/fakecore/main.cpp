// A stand-in for the sing-box routing core in tests: the same two command lines, a check of the
// configuration as strict as the real core's (strict.cpp), and "mixed" inbounds (SOCKS5 and
// HTTP proxy on one port) that carry everything directly from this machine. Knobs in the route
// object make it slow, blocked, failing or stuck (README.md).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"
#include "strict.h"

using json = nlohmann::json;
using fakecore::Socket;
using fakecore::kNoSocket;

namespace {

// Keeps the executable above 1 MiB, the size under which the launcher treats a core as missing.
[[gnu::used]] const char kPadding[1200 * 1024] = {1};

// ---- configuration ----

struct Knobs {
  int delayMs = 0;              // added before every upstream connection and every UDP datagram sent on
  bool drop = false;            // the route carries nothing: every request is refused at once
  std::string failure;          // with drop: the error logged for each request, "{}" standing for its destination
  unsigned char refusalCode = 1;  // with drop: the SOCKS5 reply code
  const json* config = nullptr;  // the configuration being run, for the log lines
  std::optional<std::string> exitText;  // print this and exit with status 1 instead of running
  int exitAfterMs = 0;          // ... after this long
  bool hang = false;            // never open a port, never report started
  std::string checkError;       // "check" fails with this text
  std::string bindAddress;      // the route's inet4_bind_address: upstream TCP connections leave from it
};

const json* taggedRoute(const json& c, const std::string& tag) {
  for (const char* list : {"outbounds", "endpoints"})
    if (c.contains(list))
      for (const json& o : c[list])
        if (o.value("tag", "") == tag) return &o;
  return nullptr;
}

// The tag of the route an inbound's connections take, as the real core picks it: the first route
// rule whose `inbound` list names the inbound, else `route.final`.
std::string routeOf(const json& c, const std::string& inboundTag) {
  const json route = c.value("route", json::object());
  for (const json& rule : route.value("rules", json::array())) {
    const json inbounds = rule.value("inbound", json::array());
    if (rule.contains("outbound") && std::find(inbounds.begin(), inbounds.end(), inboundTag) != inbounds.end())
      return rule["outbound"].get<std::string>();
  }
  return route.value("final", "");
}

// knobs: the "fakecore" members taken out of the configuration, by tag.
Knobs readKnobs(const json& c, const json* route, const std::map<std::string, json>& knobs) {
  Knobs k;
  k.config = &c;
  if (!route) return k;
  // A WireGuard entry point counts as reachable only on the loopback network. The real core
  // cannot reach a peer there at all, but the WARP stage pings every entry point and tests may
  // send only to loopback, so tests keep their entry points on 127.x.
  if (route->value("type", "") == "wireguard") {
    const json peers = route->value("peers", json::array());
    if (peers.empty() || !peers[0].value("address", "").starts_with("127.")) k.drop = true;
  }
  if (fakecore::resolvesThroughItself(c, *route)) k.drop = true;
  if (k.failure = fakecore::connectionError(c, *route); !k.failure.empty()) k.drop = true;
  if (route->value("type", "") == "block") k.refusalCode = 2;  // "not allowed by ruleset"
  k.bindAddress = route->value("inet4_bind_address", "");
  const auto found = knobs.find(route->value("tag", ""));
  if (found == knobs.end()) return k;
  const json& f = found->second;
  k.delayMs = f.value("delay_ms", 0);
  k.drop = f.value("drop", k.drop);
  if (f.contains("exit")) k.exitText = f["exit"].get<std::string>();
  k.exitAfterMs = f.value("exit_after_ms", 0);
  k.hang = f.value("hang", false);
  k.checkError = f.value("check_error", "");
  return k;
}

// Every route's knobs: the one tagged "proxy" first (a configuration without a listening
// inbound, such as a tunnel's, still takes its knobs), then each listening inbound's by its tag.
struct AllKnobs {
  Knobs proxy;
  std::map<std::string, Knobs> byInbound;
};

AllKnobs readAllKnobs(const json& c, const std::map<std::string, json>& knobs) {
  AllKnobs all{.proxy = readKnobs(c, taggedRoute(c, "proxy"), knobs), .byInbound = {}};
  for (const json& in : c.value("inbounds", json::array()))
    if (in.value("type", "") != "tun") {
      const std::string tag = in.value("tag", ""), routeTag = routeOf(c, tag);
      const json* route = taggedRoute(c, routeTag);
      Knobs& k = all.byInbound[tag] = readKnobs(c, route, knobs);
      // A rule naming no route starts all the same; each of its connections fails.
      if (!route && !routeTag.empty()) {
        k.drop = true;
        k.failure = "router: outbound not found: " + routeTag;
      }
    }
  return all;
}

// ---- sockets ----

class Fd {
 public:
  explicit Fd(Socket fd = kNoSocket) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  Socket get() const { return fd_; }
  Socket release() { return std::exchange(fd_, kNoSocket); }
  void reset() {
    if (fd_ != kNoSocket) fakecore::closeSocket(fd_);
    fd_ = kNoSocket;
  }
  explicit operator bool() const { return fd_ != kNoSocket; }

 private:
  Socket fd_;
};

bool readFull(Socket fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const auto r = fakecore::recvSome(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(Socket fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const auto r = fakecore::sendSome(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(Socket fd, const std::string& s) { return writeFull(fd, s.data(), s.size()); }

std::optional<sockaddr_storage> resolve(const std::string& host, int port, int type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  sockaddr_storage out{};
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  return out;
}

socklen_t addrLen(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

Fd dialTCP(const std::string& host, int port, const Knobs& k) {
  if (k.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
  auto addr = resolve(host, port, SOCK_STREAM);
  if (!addr) return Fd();
  Fd fd(fakecore::openSocket(addr->ss_family, SOCK_STREAM));
  if (!fd) return Fd();
  // Which core carried a connection shows in its source address (tests give every route its own).
  if (!k.bindAddress.empty() && addr->ss_family == AF_INET) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, k.bindAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return Fd();
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), addrLen(*addr)) != 0) return Fd();
  return fd;
}

// Copies both ways until both sides have finished, passing each half-close on.
void relay(Socket a, Socket b) {
  bool aOpen = true, bOpen = true;
  char buf[16384];
  while (aOpen || bOpen) {
    // Only the sides still open are watched (Winsock's poll takes no placeholder entries).
    std::vector<pollfd> fds;
    if (aOpen) fds.push_back({a, POLLIN, 0});
    if (bOpen) fds.push_back({b, POLLIN, 0});
    if (!fakecore::pollSockets(fds)) return;
    for (const pollfd& ready : fds) {
      if (!(ready.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const Socket from = ready.fd, to = from == a ? b : a;
      const auto n = fakecore::recvSome(from, buf, sizeof buf);
      if (n <= 0) {
        (from == a ? aOpen : bOpen) = false;
        fakecore::shutdownSend(to);
        if (n < 0) return;
      } else if (!writeFull(to, buf, static_cast<size_t>(n))) {
        return;
      }
    }
  }
}

// True when the route refuses every request; the real core's error line for it goes to the log.
bool refuses(const Knobs& k, const std::string& host, int port) {
  if (!k.failure.empty()) {
    std::string line = k.failure;
    if (const size_t at = line.find("{}"); at != std::string::npos)
      line.replace(at, 2, (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port));
    fakecore::logLine(*k.config, "error", line);
  }
  return k.drop;
}

// ---- SOCKS5 ----

// Reads ATYP, address and port; the host comes back as text.
bool readSocksAddress(Socket fd, std::string& host, int& port) {
  unsigned char atyp = 0;
  if (!readFull(fd, &atyp, 1)) return false;
  char text[INET6_ADDRSTRLEN] = {0};
  if (atyp == 1) {
    unsigned char a[4];
    if (!readFull(fd, a, 4)) return false;
    host = ::inet_ntop(AF_INET, a, text, sizeof text);
  } else if (atyp == 4) {
    unsigned char a[16];
    if (!readFull(fd, a, 16)) return false;
    host = ::inet_ntop(AF_INET6, a, text, sizeof text);
  } else if (atyp == 3) {
    unsigned char len = 0;
    if (!readFull(fd, &len, 1)) return false;
    host.resize(len);
    if (!readFull(fd, host.data(), len)) return false;
  } else {
    return false;
  }
  unsigned char p[2];
  if (!readFull(fd, p, 2)) return false;
  port = p[0] << 8 | p[1];
  return true;
}

std::string socksReply(unsigned char code, const sockaddr_in& bound) {
  std::string r = {5, static_cast<char>(code), 0, 1};
  r.append(reinterpret_cast<const char*>(&bound.sin_addr), 4);
  r.append(reinterpret_cast<const char*>(&bound.sin_port), 2);
  return r;
}

// A datagram's SOCKS5 header for the address it came from.
std::string udpHeader(const sockaddr_storage& from) {
  std::string h = {0, 0, 0};
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    h += '\x01';
    h.append(reinterpret_cast<const char*>(&a.sin_addr), 4);
    h.append(reinterpret_cast<const char*>(&a.sin_port), 2);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    h += '\x04';
    h.append(reinterpret_cast<const char*>(&a.sin6_addr), 16);
    h.append(reinterpret_cast<const char*>(&a.sin6_port), 2);
  }
  return h;
}

// Relays datagrams until the control connection closes. The first sender is the client; every
// other sender is a remote whose answers go back to the client with a SOCKS5 header.
void udpAssociate(Socket control, Socket udp, const Knobs& k) {
  std::optional<sockaddr_storage> client;
  char buf[65536];
  while (true) {
    std::vector<pollfd> fds = {{control, POLLIN, 0}, {udp, POLLIN, 0}};
    if (!fakecore::pollSockets(fds)) return;
    if (fds[0].revents) {
      char c;
      if (fakecore::recvSome(control, &c, 1) <= 0) return;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const auto n = fakecore::recvFrom(udp, buf, sizeof buf, from, fromLen);
    if (n <= 0) continue;
    const bool fromClient = !client || (fromLen == addrLen(*client) && std::memcmp(&from, &*client, fromLen) == 0);
    if (fromClient) {
      client = from;
      // RSV RSV FRAG ATYP ADDR PORT DATA; fragments are not supported.
      if (n < 4 || buf[2] != 0) continue;
      std::string host;
      size_t at = 4;
      char text[INET6_ADDRSTRLEN] = {0};
      if (buf[3] == 1 && n >= 10) {
        host = ::inet_ntop(AF_INET, buf + 4, text, sizeof text);
        at = 8;
      } else if (buf[3] == 4 && n >= 22) {
        host = ::inet_ntop(AF_INET6, buf + 4, text, sizeof text);
        at = 20;
      } else if (buf[3] == 3 && n >= 5 + static_cast<unsigned char>(buf[4]) + 2) {
        host.assign(buf + 5, static_cast<unsigned char>(buf[4]));
        at = 5 + host.size();
      } else {
        continue;
      }
      const int port = static_cast<unsigned char>(buf[at]) << 8 | static_cast<unsigned char>(buf[at + 1]);
      auto target = resolve(host, port, SOCK_DGRAM);
      if (!target || target->ss_family != AF_INET) continue;
      if (k.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
      fakecore::sendTo(udp, buf + at + 2, static_cast<size_t>(n) - at - 2, *target, addrLen(*target));
    } else {
      std::string packet = udpHeader(from);
      packet.append(buf, static_cast<size_t>(n));
      fakecore::sendTo(udp, packet.data(), packet.size(), *client, addrLen(*client));
    }
  }
}

void serveSocks(Socket fd, const Knobs& k) {
  unsigned char head[2];
  if (!readFull(fd, head, 2)) return;
  std::string methods(head[1], '\0');
  if (!readFull(fd, methods.data(), methods.size())) return;
  if (!writeFull(fd, std::string{5, 0})) return;
  unsigned char req[3];
  std::string host;
  int port = 0;
  if (!readFull(fd, req, 3) || !readSocksAddress(fd, host, port)) return;
  sockaddr_in none{};
  if (refuses(k, host, port)) {
    writeFull(fd, socksReply(k.refusalCode, none));
    return;
  }
  if (req[1] == 1) {  // CONNECT
    Fd up = dialTCP(host, port, k);
    if (!up) {
      writeFull(fd, socksReply(5, none));
      return;
    }
    if (writeFull(fd, socksReply(0, none))) relay(fd, up.get());
  } else if (req[1] == 3) {  // UDP ASSOCIATE
    Fd udp(fakecore::openSocket(AF_INET, SOCK_DGRAM));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof bound;
    if (!udp || ::bind(udp.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      writeFull(fd, socksReply(1, none));
      return;
    }
    if (writeFull(fd, socksReply(0, bound))) udpAssociate(fd, udp.get(), k);
  } else {
    writeFull(fd, socksReply(7, none));
  }
}

// ---- HTTP proxy ----

bool splitHostPort(const std::string& hostPort, int defaultPort, std::string& host, int& port) {
  port = defaultPort;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string::npos) return false;
    host = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') port = std::atoi(hostPort.c_str() + close + 2);
    return true;
  }
  const size_t colon = hostPort.rfind(':');
  host = hostPort.substr(0, colon);
  if (colon != std::string::npos) port = std::atoi(hostPort.c_str() + colon + 1);
  return !host.empty() && port > 0;
}

void serveHTTP(Socket fd, const Knobs& k) {
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const auto n = fakecore::recvSome(fd, buf, sizeof buf);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string extra = head.substr(end + 4);
  head.resize(end + 4);
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  const std::string badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (sp1 == std::string::npos || sp2 == sp1) {
    writeFull(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                    version = line.substr(sp2 + 1);
  std::string host;
  int port = 0;
  if (method == "CONNECT") {
    if (!splitHostPort(target, 443, host, port) || refuses(k, host, port)) return (void)writeFull(fd, badGateway);
    Fd up = dialTCP(host, port, k);
    if (!up) return (void)writeFull(fd, badGateway);
    if (writeFull(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && writeFull(up.get(), extra))
      relay(fd, up.get());
    return;
  }
  if (!target.starts_with("http://")) return (void)writeFull(fd, badGateway);
  const size_t slash = target.find('/', 7);
  const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
  if (!splitHostPort(target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7), 80, host, port) ||
      refuses(k, host, port))
    return (void)writeFull(fd, badGateway);
  Fd up = dialTCP(host, port, k);
  if (!up) return (void)writeFull(fd, badGateway);
  const std::string request = method + " " + path + " " + version + head.substr(lineEnd) + extra;
  if (writeFull(up.get(), request)) relay(fd, up.get());
}

void serveClient(Fd client, Knobs k) {
  unsigned char first = 0;
  if (fakecore::recvSome(client.get(), &first, 1, true) != 1) return;
  if (first == 5)
    serveSocks(client.get(), k);
  else
    serveHTTP(client.get(), k);
}

// ---- commands ----

// The configuration as the real core would accept it, with the stand-in's knob members taken
// out into knobs first. `check` reports a failure to build without run's "create service: ".
std::optional<json> loadConfig(const std::string& path, bool checking, std::map<std::string, json>& knobs) {
  std::ifstream in(fakecore::utf8Path(path));
  if (!in) {
    std::cerr << "FATAL open " << path << ": no such file or directory\n";
    return std::nullopt;
  }
  json c = json::parse(in, nullptr, false);
  if (c.is_discarded()) {
    std::cerr << "FATAL decode config at " << path << ": invalid JSON\n";
    return std::nullopt;
  }
  knobs = fakecore::takeKnobMembers(c);
  try {
    if (const std::string err = fakecore::decodeError(c); !err.empty()) {
      std::cerr << "FATAL decode config at " << path << ": " << err << "\n";
      return std::nullopt;
    }
    if (const std::string err = fakecore::deprecationError(c); !err.empty()) {
      std::cerr << err << "\n";
      return std::nullopt;
    }
    if (const std::string err = fakecore::buildError(c); !err.empty()) {
      std::cerr << (checking ? "FATAL " : "FATAL create service: ") << err << "\n";
      return std::nullopt;
    }
  } catch (const json::exception& e) {
    std::cerr << "FATAL decode config at " << path << ": " << e.what() << "\n";
    return std::nullopt;
  }
  return c;
}

[[noreturn]] void sleepForever() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The first route that the predicate picks, the "proxy" route before the inbounds' own.
template <typename Pick>
const Knobs* firstKnobs(const AllKnobs& all, Pick pick) {
  if (pick(all.proxy)) return &all.proxy;
  for (const auto& [tag, k] : all.byInbound)
    if (pick(k)) return &k;
  return nullptr;
}

int runCommand(const json& c, const AllKnobs& all) {
  // A route told to exit ends the whole core, as a failing component does in the real one.
  if (const Knobs* k = firstKnobs(all, [](const Knobs& k) { return k.exitText.has_value(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(k->exitAfterMs));
    std::cerr << *k->exitText << std::endl;
    return 1;
  }
  if (all.proxy.hang) sleepForever();
  // A route that never starts leaves its own inbound closed; the others open.
  std::vector<std::pair<Fd, Knobs>> listeners;
  for (const json& in : c["inbounds"]) {
    if (in["type"] == "tun") continue;
    const Knobs& k = all.byInbound.at(in.value("tag", ""));
    if (k.hang) continue;
    const std::string listen = in["listen"];
    const int port = in.value("listen_port", 0);  // none: a port of the system's choice, as the real core takes
    auto addr = resolve(listen, port, SOCK_STREAM);
    Fd fd(addr ? fakecore::openSocket(addr->ss_family, SOCK_STREAM) : kNoSocket);
    if (fd) fakecore::allowAddressReuse(fd.get());
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), addrLen(*addr)) != 0 ||
        ::listen(fd.get(), 64) != 0) {
      std::cerr << "FATAL start inbound/mixed[" << in.value("tag", "") << "]: listen tcp " << listen << ":" << port
                << ": " << fakecore::lastSocketError() << "\n";
      return 1;
    }
    listeners.emplace_back(std::move(fd), k);
  }
  if (listeners.empty() && !all.byInbound.empty()) sleepForever();
  fakecore::logStarted(c);
  for (auto& [l, k] : listeners) {
    std::thread([fd = l.get(), k] {
      while (true) {
        Fd client(fakecore::acceptClient(fd));
        if (client) std::thread(serveClient, std::move(client), k).detach();
      }
    }).detach();
  }
  sleepForever();
}

int usage() {
  std::cerr << "usage: fakecore run -c FILE -D DIR [--disable-color] | fakecore check -c FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fakecore::startSockets()) {
    std::cerr << "FATAL sockets: " << fakecore::lastSocketError() << "\n";
    return 1;
  }
  const std::vector<std::string> args = fakecore::programArguments(argc, argv);
  if (args.empty()) return usage();
  std::string config, dir;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-c" && i + 1 < args.size())
      config = args[++i];
    else if (args[i] == "-D" && i + 1 < args.size())
      dir = args[++i];
    else if (args[i] != "--disable-color")
      return usage();
  }
  if (config.empty()) return usage();
  std::map<std::string, json> knobs;
  auto c = loadConfig(config, args[0] == "check", knobs);
  if (!c) return 1;
  AllKnobs k;
  try {
    k = readAllKnobs(*c, knobs);
  } catch (const json::exception& e) {
    std::cerr << "FATAL fakecore knobs: " << e.what() << "\n";
    return 1;
  }
  if (args[0] == "check") {
    if (const Knobs* bad = firstKnobs(k, [](const Knobs& r) { return !r.checkError.empty(); })) {
      std::cerr << "FATAL " << bad->checkError << "\n";
      return 1;
    }
    return 0;
  }
  if (args[0] != "run" || dir.empty()) return usage();
  if (std::error_code ec; std::filesystem::current_path(fakecore::utf8Path(dir), ec), ec) {
    std::cerr << "FATAL chdir " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  if (const std::string err = fakecore::startError(*c); !err.empty()) {
    std::cerr << "FATAL start service: " << err << "\n";
    return 1;
  }
  return runCommand(*c, k);
}
