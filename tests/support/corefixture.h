#pragma once
// Helpers for the routing-core tests: the routing core as a community names it in a signed
// configuration, node candidates, and what probes leave behind.
#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "check/routes.h"
#include "check/state.h"
#include "config/cache.h"
#include "config/config.h"
#include "platform/files.h"
#include "singbox/download.h"
#include "support/archive.h"
#include "support/fakes/loopback_http.h"
#include "support/testenv.h"
#include "util/crypto.h"
#include "util/json.h"

namespace vesk::test {

// exe as a release archive of the routing core: "sing-box" in one top folder, gzipped.
inline std::string coreArchiveOf(const std::filesystem::path& exe) {
  return makeArchive(false, {{"sing-box-test", "", true}, {"sing-box-test/sing-box", slurp(exe)}});
}

// A cached configuration (the data directory's unless named): doc's bytes beside their signature
// by the test release key, as the launcher keeps a fetched copy.
inline void writeSignedCache(const Json& doc, const std::filesystem::path& at = configCachePath()) {
  const std::string bytes = dumpJson(doc);
  const int64_t version = parseConfig(&bytes).value().ConfigVersion;
  const auto signature = signRelease("config.json", std::to_string(version), bytes, slurp(VESK_TEST_RELEASE_KEY_FILE));
  spit(at, bytes);
  spit(std::filesystem::path(at) += ".sig", signature.value());
}

// The configuration's "core" member naming an archive by its digest.
inline Json coreMember(const std::string& digest, const std::string& url) {
  return {{"version", "test"}, {"urls", Json::array({url})}, {"sha256", digest}};
}

inline std::string fakecoreBytes() { return slurp(VESK_FAKECORE); }

// What core mode builds a route from, of c, as a configuration document: the game server, the
// core, the routing, WARP and the nodes.
inline Json routeDocument(const RemoteConfig& c) {
  Json nodes = Json::array();
  for (const auto& n : c.Nodes)
    nodes.push_back({{"id", n.ID}, {"name", n.Name}, {"region", n.Region}, {"kind", n.Kind},
                     {"disabled", n.Disabled}, {"outbound", n.Outbound.empty() ? Json() : Json::parse(n.Outbound)}});
  const auto& r = c.Routing;
  return {{"configVersion", c.ConfigVersion},
          {"server", {{"name", c.Server.Name}, {"address", c.Server.Address}, {"port", c.Server.Port}}},
          {"core", {{"version", c.Core.Version}, {"urls", c.Core.URLs}, {"sha256", c.Core.SHA256}}},
          {"routing", {{"proxyDomains", r.ProxyDomains}, {"proxyCidrs", r.ProxyCIDRs},
                       {"resolveHosts", r.ResolveHosts}, {"staticNets", r.StaticNets},
                       {"resolveDns", r.ResolveDNS}, {"publicDns", r.PublicDNS}, {"dnsDirect", r.DNSDirect},
                       {"dnsProxy", r.DNSProxy}, {"tunMtu", r.TunMTU}}},
          {"warp", {{"enabled", c.Warp.Enabled}, {"endpoints", c.Warp.Endpoints}, {"ports", c.Warp.Ports},
                    {"maxProbes", c.Warp.MaxProbes}, {"name", c.Warp.Name}}},
          {"nodes", nodes}};
}

// c as the community publishes it: cached with its signature by the test release key, so that
// core mode builds its routes from it, and published.
inline void publishSigned(RemoteConfig c) {
  writeSignedCache(routeDocument(c));
  publishConfig(std::move(c), "кэш");
}

// The routing core as a player gets it from the community: a release archive served on loopback
// and named with its digest in c, which is published and cached with its signature by the test
// release key (publishSigned); then the launcher downloads and unpacks it. An elevated core mode
// accepts exactly such a core (the test programs' core mode carries the test key). VESK_SINGBOX
// must not be set.
inline Result<std::filesystem::path> installSignedCoreArchive(const std::string& archive, RemoteConfig c) {
  fakes::LoopbackHttp server;
  server.http.Get("/sing-box.tar.gz",
                  [&](const httplib::Request&, httplib::Response& res) { res.set_content(archive, "application/gzip"); });
  server.start();
  const std::string url = server.url("/sing-box.tar.gz");
  c.Core.Version = "test";
  c.Core.URLs = {url};
  c.Core.SHA256 = sha256Hex(archive);
  publishSigned(std::move(c));
  return ensureCore(*cfg(), nullptr);
}

// exe, packed as a release archive, as the community's core (installSignedCoreArchive).
inline Result<std::filesystem::path> installSignedCore(const std::filesystem::path& exe, RemoteConfig c) {
  return installSignedCoreArchive(coreArchiveOf(exe), std::move(c));
}

// A node candidate "n1" with the given route object.
inline Candidate node(std::string outbound, std::string name = "Узел", bool endpoint = false) {
  return Candidate{.ID = "n1",
                   .Name = std::move(name),
                   .Kind = RouteKind::Node,
                   .Region = "EU",
                   .Detail = "Сервер Vesk",
                   .Outbound = std::move(outbound),
                   .Endpoint = endpoint};
}

// The node "n1" with this route object as the only node of the current configuration, which is
// then published signed (publishSigned): a route that core mode builds itself.
inline Candidate signedNode(const std::string& outbound, std::string name = "Узел 1") {
  RemoteConfig c = *cfg();
  c.Nodes = {Node{.ID = "n1", .Name = std::move(name), .Region = "EU", .Kind = "", .Disabled = false, .Outbound = outbound}};
  publishSigned(c);
  return nodeRoute(c.Nodes[0], 0);
}

// Probe folders and configuration-test files left in the run folder.
inline std::vector<std::string> leftovers() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(runDir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("probe-") || name.starts_with("check-")) names.push_back(name);
  }
  return names;
}

// Live processes whose command line names the run folder: probe cores not stopped (a killed one
// that is not yet reaped has an empty command line).
inline int coresInRunDir() {
  const std::string dir = runDir().string();
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    n += readFile(e.path() / "cmdline").value_or("").find(dir) != std::string::npos;
  }
  return n;
}

// The core behind a script in dir that notes each core start as a line of dir/"starts" and, with
// refuseShared, fails at start on a configuration of more than one route (a shared probe core's),
// as a core that cannot carry them together would.
inline std::filesystem::path countingCore(const std::filesystem::path& dir, const std::filesystem::path& core,
                                          bool refuseShared) {
  const std::filesystem::path script = dir / "core.sh";
  std::string text = "#!/bin/sh\necho \"$1\" >> '" + (dir / "starts").string() + "'\n";
  if (refuseShared) text += "grep -q '\"in-2\"' \"$3\" && { echo 'FATAL no room for more routes' >&2; exit 1; }\n";
  spit(script, text + "exec '" + core.string() + "' \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}
// The core starts countingCore noted.
inline size_t coreStarts(const std::filesystem::path& dir) {
  const std::string text = slurp(dir / "starts");
  return static_cast<size_t>(std::ranges::count(text, '\n'));
}

}  // namespace vesk::test
