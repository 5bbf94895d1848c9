#pragma once
// The WARP device registration kept in "warp.json", and its sing-box WireGuard endpoint.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace vesk {

struct WarpAccount {
  std::string PrivateKey;
  std::string PeerPublic;
  std::string AddressV4;
  std::string AddressV6;
  std::vector<int64_t> Reserved;
  std::string ID;
  std::string Token;
  std::string Created;
};

// Points the registration at another service; "" restores Cloudflare's. Only test builds and the
// tests call it (VESK_WARP_API).
void setWarpApi(std::string base);

Result<WarpAccount> loadOrRegisterWarp();
// A registration as "warp.json" holds it, with every value the WireGuard endpoint takes checked:
// keys of 32 bytes, an IPv4 address (and an IPv6 one, if any), three reserved bytes.
Result<WarpAccount> readWarpAccount(const std::string& text);
Result<WarpAccount> registerWarp(const std::string& version);
std::string warpEndpointJSON(const WarpAccount& account, const std::string& tag, const std::string& address,
                             int64_t port);

}  // namespace vesk
