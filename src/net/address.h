#pragma once
// Which addresses the page's own fetches (pictures, the community site) may connect to: public
// ones only, judged on the address actually connected to, so that neither a page nor a tampered
// site can aim the launcher at the player's machine or local network.
#include <string_view>

namespace vesk {

// False for loopback, private, link-local, multicast and unspecified addresses (an IPv4-mapped
// IPv6 address is judged as its IPv4 address) and for anything that is not a numeric address.
[[nodiscard]] bool isPublicAddress(std::string_view ip);
// An IPv4 address in dotted form ("192.0.2.1").
[[nodiscard]] bool isIPv4(std::string_view text);
// An IPv6 address in its text form ("2001:db8::1").
[[nodiscard]] bool isIPv6(std::string_view text);
// A network in prefix form with its length, as the routing core reads one ("192.0.2.0/24",
// "2001:db8::/32").
[[nodiscard]] bool isPrefix(std::string_view text);
// A public address, or a loopback address at the one port allowed at start.
[[nodiscard]] bool mayConnect(std::string_view ip, int port);

// Opens one loopback port, for the tests' servers; only test builds call it (their
// VESK_ALLOW_LOOPBACK_PORT). Nothing else (no page, no configuration) can open one.
void allowLoopbackPort(int port);

}  // namespace vesk
