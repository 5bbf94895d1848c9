#include "singbox/tunconfig.h"

#include <ares.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

#include "net/dns.h"
#include "platform/system.h"
#include "singbox/probe.h"
#include "util/json.h"
#include "util/task.h"

namespace vesk {
namespace {

constexpr auto kResolveTimeout = std::chrono::seconds(3);

using SortedJson = nlohmann::json;  // objects keep their keys in ascending order

}  // namespace

std::string subnet24(const std::string& address) {
  unsigned char v4[4];
  if (ares_inet_pton(AF_INET, address.c_str(), v4) != 1) {
    unsigned char v6[16];
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ares_inet_pton(AF_INET6, address.c_str(), v6) != 1 || std::memcmp(v6, kMapped, 12) != 0) return {};
    std::memcpy(v4, v6 + 12, 4);
  }
  return fmt::format("{}.{}.{}.0/24", v4[0], v4[1], v4[2]);
}

std::vector<std::string> resolveProxyNets(const std::vector<std::string>& hosts,
                                          const std::vector<std::string>& servers) {
  // Owned jointly by the waiting caller and every task, because the last task may still be inside
  // notify_all or releasing the mutex when the caller has already returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> nets;
    size_t pending = 0;
  };
  auto shared = std::make_shared<Shared>();
  // Set in full before the first task starts, so the count cannot touch zero early: 3 hosts and 2
  // servers give 6. With either list empty it is 0 and the wait below ends at once.
  shared->pending = hosts.size() * servers.size();
  for (const auto& host : hosts) {
    for (const auto& server : servers) {
      spawnTask("resolve", [shared, host, server] {
        // The lookup runs before the lock is taken, otherwise the tasks would wait for each
        // other's timeouts. A lookup that finds nothing still lowers the count.
        std::vector<std::string> found;
        for (const auto& address : resolveViaServer(host, server, kResolveTimeout))
          if (auto net = subnet24(address); !net.empty()) found.push_back(std::move(net));
        std::lock_guard lock(shared->mu);
        shared->nets.insert(found.begin(), found.end());
        if (--shared->pending == 0) shared->cv.notify_all();
      });
    }
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->pending == 0; });
  return {shared->nets.begin(), shared->nets.end()};
}

std::vector<std::string> buildRouteAddress(const RemoteConfig& config, const std::vector<std::string>& nets) {
  std::vector<std::string> all{kFakeRange};
  for (const auto& dns : config.Routing.PublicDNS) all.push_back(dns + "/32");
  // The emptiness check must come before the suffix is added: a bare "/32" would pass the filter
  // below.
  if (!config.Server.Address.empty()) all.push_back(config.Server.Address + "/32");
  all.insert(all.end(), config.Routing.StaticNets.begin(), config.Routing.StaticNets.end());
  all.insert(all.end(), config.Routing.ProxyCIDRs.begin(), config.Routing.ProxyCIDRs.end());
  all.insert(all.end(), nets.begin(), nets.end());

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The first occurrence keeps its place. Entries are compared as text, so a network lying inside
  // a larger one stays in the list.
  for (auto& entry : all)
    if (!entry.empty() && seen.insert(entry).second) out.push_back(std::move(entry));
  return out;
}

Result<std::string> buildTunConfig(const Candidate& candidate, const RemoteConfig& config,
                                   const std::filesystem::path& logPath, const std::vector<std::string>& routeAddress) {
  const SortedJson route = VESK_TRY(retag(candidate.Outbound, "proxy"));
  const auto type = route.value("type", SortedJson());
  const bool endpoint = candidate.Endpoint || type == "wireguard" || type == "tailscale";

  const auto& routing = config.Routing;

  SortedJson dnsRules = SortedJson::array();
  if (!routing.ProxyDomains.empty()) dnsRules.push_back({{"domain_suffix", routing.ProxyDomains}, {"server", "fake"}});

  SortedJson outbounds = SortedJson::array({{{"type", "direct"}, {"tag", "direct"}}});
  if (!endpoint) outbounds.push_back(route);

  SortedJson routeRules = SortedJson::array();
  routeRules.push_back({{"inbound", {"tun-in"}}, {"action", "sniff"}});
  routeRules.push_back({{"port", 53}, {"action", "hijack-dns"}});
  if (!routing.PublicDNS.empty()) {
    SortedJson cidrs = SortedJson::array();
    for (const auto& dns : routing.PublicDNS) cidrs.push_back(dns + "/32");
    routeRules.push_back({{"ip_cidr", cidrs}, {"port", {443, 853}}, {"action", "reject"}});
  }
  routeRules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});

  SortedJson doc;
  doc["log"] = {{"level", "info"}, {"timestamp", true}, {"output", pathToUtf8(logPath)}};
  doc["dns"] = {
      {"servers",
       {{{"type", "fakeip"}, {"tag", "fake"}, {"inet4_range", kFakeRange}},
        directDnsServer(routing.DNSDirect)}},
      {"rules", dnsRules},
      {"final", "dns-direct"},
      {"strategy", "ipv4_only"},
  };
  doc["inbounds"] = SortedJson::array({{
      {"type", "tun"},
      {"tag", "tun-in"},
      {"interface_name", kTunInterface},
      {"address", {"172.19.0.1/30"}},
      {"route_address", routeAddress.empty() ? std::vector<std::string>{kFakeRange} : routeAddress},
      {"mtu", routing.TunMTU},
      {"auto_route", true},
      {"strict_route", false},
      {"stack", "gvisor"},
  }});
  doc["outbounds"] = outbounds;
  if (endpoint) doc["endpoints"] = SortedJson::array({route});
  doc["route"] = {
      {"rules", routeRules},
      {"final", "proxy"},
      {"auto_detect_interface", true},
      {"default_domain_resolver", "dns-direct"},
  };
  doc["experimental"] = {
      {"cache_file",
       {{"enabled", true}, {"store_fakeip", true}, {"path", pathToUtf8(logPath.parent_path() / "cache.db")}}}};
  return dumpJson(doc, 2);
}

}  // namespace vesk
