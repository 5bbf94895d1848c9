#pragma once
// The community's configuration: built-in default, cached copy and the fetched copy,
// read everywhere through an immutable shared snapshot.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vesk {

struct CheckTarget {
  std::string Name;
  std::string Group;
  std::string URL;
  bool Required = false;
};

struct Node {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Kind;
  bool Disabled = false;
  std::string Outbound;  // the routing core's outbound or endpoint object as JSON text; empty when absent
};

// A configured value that the routing core would refuse, so the launcher leaves it out.
struct RefusedValue {
  std::string Place;  // "routing.staticNets"
  std::string Value;
  std::string Why;
};

struct RemoteConfig {
  int64_t ConfigVersion = 0;
  struct {
    std::string Name;
    std::string Address;
    int64_t Port = 0;
  } Server;
  struct {
    bool Enabled = false;
    std::string Token;
  } Marker;
  struct {
    std::vector<std::string> Args;
    std::string DownloadURL;
  } RedM;
  struct {
    std::string Base;
    std::string Fallback;
  } Site;
  std::map<std::string, std::string> Links;
  struct {
    std::string Base;
    // Base64 Ed25519 key that signs the update server's documents; always the build's own
    // (releaseKey), whatever a fetched configuration says.
    std::string PublicKey;
  } Update;
  struct {
    std::string Version;
    std::vector<std::string> URLs;
    std::string SHA256;
  } Core;
  struct {
    std::vector<CheckTarget> Targets;
    int64_t TimeoutMs = 0;
    int64_t PreferDirectMarginMs = 0;
    int64_t PingSamples = 0;
  } Check;
  struct {
    std::vector<std::string> ProcessRegex;
    std::vector<std::string> ProcessNames;
    std::vector<std::string> ProxyDomains;
    std::vector<std::string> ProxyCIDRs;
    std::vector<std::string> ResolveHosts;
    std::vector<std::string> StaticNets;
    std::vector<std::string> ResolveDNS;
    std::vector<std::string> PublicDNS;
    std::string DNSDirect;
    std::string DNSProxy;
    int64_t TunMTU = 0;
  } Routing;
  struct {
    bool Enabled = false;
    std::vector<std::string> Endpoints;
    std::vector<int64_t> Ports;
    int64_t MaxProbes = 0;
    std::string Name;
  } Warp;
  std::vector<Node> Nodes;
  // Not read from the document: what parseConfig left out of it (see RefusedValue).
  std::vector<RefusedValue> Refused;

  // Replaces "{address}", "{port}", "{version}", "{token}" and "{ver}" in one left-to-right pass.
  std::string expand(std::string_view text) const;
};

using ConfigPtr = std::shared_ptr<const RemoteConfig>;

// The built-in configuration with the given JSON merged over it; nullptr bytes: built-in only.
Result<RemoteConfig> parseConfig(const std::string* bytes);

// Publishes the cached or built-in configuration and starts the background fetch.
void loadConfig();
// The current configuration; never null after loadConfig.
ConfigPtr cfg();
// "встроенный", "кэш" or "сайт".
std::string configSource();

// The release key that must sign "config.json", "latest.json" and "latest.yml" (each beside its
// ".sig"): the built-in configuration's unless the build named another with setReleaseKey;
// empty when releases are unsigned.
const std::string& releaseKey();
// For a build that carries its key outside the built-in configuration (the test launcher);
// called before anything else reads the key.
void setReleaseKey(std::string key);
// Fetches url + ".sig" and checks it against the release key for these exact bytes as the document
// of that kind and version (verifyRelease); gives back the signature text, to keep beside a cached
// copy. Without a release key nothing is fetched and the text is empty.
Result<std::string> fetchSignatureFor(const std::string& url, std::string_view kind,
                                      std::string_view version, std::string_view body);

}  // namespace vesk

namespace vesk {
// Replaces the current configuration as a whole (start-up, the fetch, and tests), logging each
// value it left out.
void publishConfig(RemoteConfig config, std::string source);
}  // namespace vesk
