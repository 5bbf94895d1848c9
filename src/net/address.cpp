#include "net/address.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace vesk {
namespace {

std::atomic<int> gLoopbackPort{0};

struct Range {
  std::array<uint8_t, 16> prefix;
  int bits;
};

bool inRange(const uint8_t* addr, const Range& r) {
  for (int i = 0; i < r.bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((addr[byte] >> bit) & 1) != ((r.prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool inAny(const uint8_t* addr, std::initializer_list<Range> ranges) {
  for (const Range& r : ranges)
    if (inRange(addr, r)) return true;
  return false;
}

bool isPublicV4(const uint8_t* a) {
  return !inAny(a, {
                       {{0}, 8},             // unspecified, "this network"
                       {{10}, 8},            // private
                       {{127}, 8},           // loopback
                       {{169, 254}, 16},     // link-local
                       {{100, 64}, 10},      // shared address space of carrier NAT
                       {{172, 16}, 12},      // private
                       {{192, 0, 0}, 24},    // protocol assignments
                       {{192, 168}, 16},     // private
                       {{198, 18}, 15},      // benchmarking, and the routing core's fake-IP range
                       {{224}, 4},           // multicast
                       {{240}, 4},           // reserved, and the limited broadcast 255.255.255.255
                   });
}

bool isPublicV6(const uint8_t* a) {
  // Forms that carry an IPv4 address inside are judged by that address: IPv4-mapped, the
  // well-known NAT64 prefix and 6to4.
  if (inRange(a, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96}) || inRange(a, {{0, 0x64, 0xff, 0x9b}, 96}))
    return isPublicV4(a + 12);
  if (inRange(a, {{0x20, 0x02}, 16})) return isPublicV4(a + 2);
  return !inAny(a, {
                       {{}, 96},                     // unspecified, loopback and IPv4-compatible (::a.b.c.d)
                       {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},  // IPv4-translated (::ffff:0:a.b.c.d)
                       {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},  // NAT64 for local use
                       {{0xfc}, 7},                  // unique local (private)
                       {{0xfe, 0x80}, 10},           // link-local
                       {{0xfe, 0xc0}, 10},           // site-local, the old private range
                       {{0xff}, 8},                  // multicast
                   });
}

bool isLoopback(std::string_view ip) {
  std::array<uint8_t, 16> a{};
  const std::string text(ip);
  if (inet_pton(AF_INET, text.c_str(), a.data()) == 1) return a[0] == 127;
  static constexpr std::array<uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, text.c_str(), a.data()) == 1 && a == kOne;
}

}  // namespace

bool isPublicAddress(std::string_view ip) {
  std::array<uint8_t, 16> a{};
  const std::string text(ip);
  if (inet_pton(AF_INET, text.c_str(), a.data()) == 1) return isPublicV4(a.data());
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return isPublicV6(a.data());
  return false;
}

bool isIPv4(std::string_view text) {
  std::array<uint8_t, 4> a{};
  return inet_pton(AF_INET, std::string(text).c_str(), a.data()) == 1;
}

bool isIPv6(std::string_view text) {
  std::array<uint8_t, 16> a{};
  return inet_pton(AF_INET6, std::string(text).c_str(), a.data()) == 1;
}

bool isPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string address(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  int length = -1;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), length);
  // from_chars accepts a minus sign and stops at the first foreign character, hence the sign and
  // end checks: "/-1" and "/24x" both fail.
  if (ec != std::errc{} || end != bits.data() + bits.size() || bits.empty() || length < 0) return false;
  std::array<uint8_t, 16> a{};
  if (inet_pton(AF_INET, address.c_str(), a.data()) == 1) return length <= 32;
  return inet_pton(AF_INET6, address.c_str(), a.data()) == 1 && length <= 128;
}

bool mayConnect(std::string_view ip, int port) {
  if (isPublicAddress(ip)) return true;
  const int allowed = gLoopbackPort.load();
  // Without the test for a positive value, port 0 would match the closed state.
  return allowed > 0 && port == allowed && isLoopback(ip);
}

void allowLoopbackPort(int port) { gLoopbackPort = port; }

}  // namespace vesk
