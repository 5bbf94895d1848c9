#include "strict.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <optional>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "keys.h"
#include "platform.h"

namespace fakecore {
namespace {

using Members = std::set<std::string>;

const json& keyLists() {
  static const json lists = json::parse(kCoreKeys);
  return lists;
}

Members members(const json& list) { return Members(list.begin(), list.end()); }

// The members an object of this list accepts; null when the list does not describe the kind.
std::optional<Members> described(const std::string& list) {
  if (!keyLists().contains(list)) return std::nullopt;
  return members(keyLists()[list]);
}

Members ruleMembers(const char* list, const json& rule) {
  const json& keys = keyLists()[list];
  Members out = members(keys["match members"]);
  out.insert("type");  // a default rule may say so
  if (keys.contains("the member that names the action")) {
    out.insert("action");
    const json& actions = keys["members of each action (action absent = \"route\")"];
    const std::string action = rule.value("action", "route");
    if (actions.contains(action)) out.merge(members(actions[action]));
  } else {
    out.merge(members(keys["action members (action absent = \"route\", which takes \"server\")"]));
  }
  return out;
}

std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

std::string indexed(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// The real decoder's wording for the first member that the object's options do not have.
std::string unknownMember(const json& object, const std::string& path, const Members& allowed) {
  for (const auto& [key, value] : object.items())
    if (!allowed.contains(key)) return join(path, key) + ": json: unknown field \"" + key + "\"";
  return {};
}

bool isString(const json& o, const char* key) { return o.contains(key) && o[key].is_string(); }

std::string typeOf(const json& o) { return isString(o, "type") ? o["type"].get<std::string>() : ""; }

// How the real core names a component in its errors, e.g. "outbound/socks[proxy]".
std::string component(const std::string& kind, const json& o) {
  return kind + "/" + typeOf(o) + "[" + o.value("tag", "") + "]";
}

std::string decodeDns(const json& dns) {
  if (!dns.is_object()) return "dns: not an object";
  if (auto e = unknownMember(dns, "dns", *described("dns")); !e.empty()) return e;
  const json servers = dns.value("servers", json::array());
  for (size_t i = 0; i < servers.size(); ++i) {
    const json& s = servers[i];
    const std::string path = indexed("dns.servers", i);
    if (!s.is_object()) return path + ": not an object";
    // Without a type the server is in the legacy form ("address": "tls://…"), gone since 1.14.
    const auto allowed = isString(s, "type") ? described("dns.servers[] type " + typeOf(s)) : Members{"tag", "type"};
    if (allowed)
      if (auto e = unknownMember(s, path, *allowed); !e.empty()) return e;
  }
  const json rules = dns.value("rules", json::array());
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].value("type", "") == "logical") continue;
    if (auto e = unknownMember(rules[i], indexed("dns.rules", i), ruleMembers("dns.rules[] (a default rule)", rules[i]));
        !e.empty())
      return e;
  }
  return {};
}

std::string decodeInbounds(const json& inbounds) {
  if (!inbounds.is_array() || inbounds.empty()) return "no inbounds";
  for (size_t i = 0; i < inbounds.size(); ++i) {
    const json& in = inbounds[i];
    const std::string path = indexed("inbounds", i);
    if (!in.is_object() || !isString(in, "type")) return path + ": inbound without type";
    if (in["type"] == "mixed") {
      if (!isString(in, "listen") || !in.contains("listen_port") || !in["listen_port"].is_number_integer() ||
          in["listen_port"].get<int64_t>() < 1 || in["listen_port"].get<int64_t>() > 65535)
        return path + ": mixed inbound: bad listen or listen_port";
    } else if (in["type"] == "tun") {
      if (!isString(in, "interface_name")) return path + ": tun inbound: no interface_name";
    } else {
      return path + ": unknown inbound type: " + typeOf(in);
    }
    if (auto e = unknownMember(in, path, *described("inbounds[] type " + typeOf(in))); !e.empty()) return e;
  }
  return {};
}

// Outbound kinds the core no longer has: WireGuard is an endpoint since 1.11, and the special
// "block" and "dns" outbounds became rule actions.
const Members kRemovedOutbounds = {"wireguard", "block", "dns"};

std::string decodeRoutes(const json& list, const std::string& name) {
  if (!list.is_array()) return name + ": not a list";
  for (size_t i = 0; i < list.size(); ++i) {
    const json& o = list[i];
    const std::string path = indexed(name, i);
    if (!o.is_object() || !isString(o, "type") || !isString(o, "tag")) return path + ": entry without type or tag";
    if (name == "outbounds" && kRemovedOutbounds.contains(typeOf(o))) return path + ": unknown outbound type: " + typeOf(o);
    const auto allowed = described(name + "[] type " + typeOf(o));
    if (!allowed) continue;
    if (auto e = unknownMember(o, path, *allowed); !e.empty()) return e;
    const json peers = o.value("peers", json::array());
    for (size_t p = 0; p < peers.size(); ++p)
      if (auto e = unknownMember(peers[p], indexed(path + ".peers", p), *described("wireguard peer")); !e.empty())
        return e;
  }
  return {};
}

std::string decodeRoute(const json& route) {
  if (!route.is_object()) return "route: not an object";
  if (auto e = unknownMember(route, "route", *described("route")); !e.empty()) return e;
  const json rules = route.value("rules", json::array());
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].value("type", "") == "logical") continue;
    if (auto e = unknownMember(rules[i], indexed("route.rules", i),
                               ruleMembers("route.rules[] (a default rule)", rules[i]));
        !e.empty())
      return e;
  }
  return {};
}

// Tags of every outbound and endpoint (one namespace), and of every DNS server.
struct Tags {
  std::set<std::string> routes;
  std::set<std::string> dns;
};

// The dial fields' references of one outbound, endpoint or DNS server.
std::string checkDialReferences(const json& o, const std::string& name, const Tags& tags) {
  if (o.contains("detour") && !tags.routes.contains(o["detour"].get<std::string>()))
    return name + ": outbound detour not found: " + o["detour"].get<std::string>();
  if (o.contains("domain_resolver")) {
    const json& r = o["domain_resolver"];
    const std::string server = r.is_string() ? r.get<std::string>() : r.value("server", "");
    if (!tags.dns.contains(server)) return name + ": domain resolver not found: " + server;
  }
  return {};
}

bool isEmptyDirect(const json& o) {
  if (typeOf(o) != "direct") return false;
  for (const auto& [key, value] : o.items())
    if (key != "type" && key != "tag") return false;
  return true;
}

bool isHostName(const std::string& host) {
  unsigned char buf[16];
  return !host.empty() && ::inet_pton(AF_INET, host.c_str(), buf) != 1 && ::inet_pton(AF_INET6, host.c_str(), buf) != 1;
}

const json* findTagged(const json& list, const std::string& tag) {
  if (!list.is_array()) return nullptr;
  for (const json& o : list)
    if (o.value("tag", "") == tag) return &o;
  return nullptr;
}

const auto kProgramStart = std::chrono::steady_clock::now();

int levelRank(const std::string& level) {
  static const char* const kLevels[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (int i = 0; i < 7; ++i)
    if (level == kLevels[i]) return i;
  return 2;
}

}  // namespace

std::map<std::string, json> takeKnobMembers(json& config) {
  std::map<std::string, json> knobs;
  if (!config.is_object()) return knobs;
  for (const char* list : {"outbounds", "endpoints"}) {
    if (!config.contains(list) || !config[list].is_array()) continue;
    for (json& o : config[list]) {
      if (!o.is_object() || !o.contains("fakecore")) continue;
      knobs[o.value("tag", "")] = o["fakecore"];
      o.erase("fakecore");
    }
  }
  return knobs;
}

std::string decodeError(const json& c) {
  if (!c.is_object()) return "configuration is not a JSON object";
  if (auto e = unknownMember(c, "", *described("top")); !e.empty()) return e;
  if (!c.contains("inbounds")) return "no inbounds";
  for (const auto& [key, value] : c.items()) {
    std::string e;
    if (key == "log") {
      if (!value.is_object()) return "log: not an object";
      e = unknownMember(value, "log", *described("log"));
      if (e.empty() && value.contains("output") && !value["output"].is_string()) e = "log.output: not a text";
    } else if (key == "dns") {
      e = decodeDns(value);
    } else if (key == "inbounds") {
      e = decodeInbounds(value);
    } else if (key == "outbounds" || key == "endpoints") {
      e = decodeRoutes(value, key);
    } else if (key == "route") {
      e = decodeRoute(value);
    } else if (key == "experimental" && value.is_object() && value.contains("cache_file")) {
      e = unknownMember(value["cache_file"], "experimental.cache_file", *described("experimental.cache_file"));
    }
    if (!e.empty()) return e;
  }
  return {};
}

std::string buildError(const json& c) {
  Tags tags;
  for (const char* list : {"outbounds", "endpoints"})
    for (const json& o : c.value(list, json::array()))
      if (!tags.routes.insert(o["tag"].get<std::string>()).second)
        return "duplicate outbound/endpoint tag: " + o["tag"].get<std::string>();
  const json dns = c.value("dns", json::object());
  for (const json& s : dns.value("servers", json::array()))
    if (!tags.dns.insert(s.value("tag", "")).second) return "duplicate dns server tag: " + s.value("tag", "");

  for (const char* list : {"outbounds", "endpoints"}) {
    const std::string kind = list == std::string("outbounds") ? "outbound" : "endpoint";
    for (const json& o : c.value(list, json::array())) {
      const std::string name = component(kind, o);
      if (auto e = checkDialReferences(o, name, tags); !e.empty()) return e;
      if (typeOf(o) != "wireguard") continue;
      if (!isString(o, "private_key") || o["private_key"].get<std::string>().size() != 44)
        return name + ": bad private_key";
      if (!o.contains("peers") || !o["peers"].is_array() || o["peers"].empty()) return name + ": no peers";
      for (const json& p : o["peers"])
        if (!isString(p, "address") || !p.contains("port") || !p["port"].is_number_integer() ||
            !isString(p, "public_key"))
          return name + ": bad peer";
    }
  }
  for (const json& s : dns.value("servers", json::array()))
    if (auto e = checkDialReferences(s, component("dns", s), tags); !e.empty()) return e;
  if (dns.contains("final") && !tags.dns.contains(dns["final"].get<std::string>()))
    return "default DNS server not found: " + dns["final"].get<std::string>();
  const json dnsRules = dns.value("rules", json::array());
  for (size_t i = 0; i < dnsRules.size(); ++i)
    if (dnsRules[i].contains("server") && !tags.dns.contains(dnsRules[i]["server"].get<std::string>()))
      return indexed("dns rule", i) + ": DNS server not found: " + dnsRules[i]["server"].get<std::string>();

  const json route = c.value("route", json::object());
  if (route.contains("final") && !tags.routes.contains(route["final"].get<std::string>()))
    return "default outbound not found: " + route["final"].get<std::string>();
  if (route.contains("default_domain_resolver") &&
      !tags.dns.contains(route["default_domain_resolver"].get<std::string>()))
    return "default domain resolver not found: " + route["default_domain_resolver"].get<std::string>();
  const json rules = route.value("rules", json::array());
  for (size_t i = 0; i < rules.size(); ++i)
    if (rules[i].contains("outbound") && !tags.routes.contains(rules[i]["outbound"].get<std::string>()))
      return indexed("route rule", i) + ": outbound not found: " + rules[i]["outbound"].get<std::string>();
  return {};
}

std::string startError(const json& c) {
  const json outbounds = c.value("outbounds", json::array());
  const auto failsToDial = [&](const json& o) {
    if (!isString(o, "detour")) return false;
    const json* target = findTagged(outbounds, o["detour"].get<std::string>());
    return target && isEmptyDirect(*target);
  };
  const std::pair<const char*, const char*> lists[] = {{"outbounds", "outbound"}, {"endpoints", "endpoint"}};
  for (const auto& [list, kind] : lists)
    for (const json& o : c.value(list, json::array()))
      if (failsToDial(o)) return "start " + component(kind, o) + ": detour to an empty direct outbound makes no sense";
  for (const json& s : c.value("dns", json::object()).value("servers", json::array()))
    if (failsToDial(s)) return "start " + component("dns", s) + ": detour to an empty direct outbound makes no sense";
  return {};
}

bool resolvesThroughItself(const json& c, const json& route) {
  bool named = isString(route, "server") && isHostName(route["server"].get<std::string>());
  for (const json& peer : route.value("peers", json::array()))
    named = named || (isString(peer, "address") && isHostName(peer["address"].get<std::string>()));
  if (!named) return false;

  std::string resolver;
  if (route.contains("domain_resolver")) {
    const json& r = route["domain_resolver"];
    resolver = r.is_string() ? r.get<std::string>() : r.value("server", "");
  } else {
    resolver = c.value("route", json::object()).value("default_domain_resolver", "");
  }
  const json servers = c.value("dns", json::object()).value("servers", json::array());
  const json outbounds = c.value("outbounds", json::array()), endpoints = c.value("endpoints", json::array());
  const json* server = findTagged(servers, resolver);
  if (!server) return false;
  // Follow the detours from the DNS server: reaching the route itself means the lookup needs
  // the connection it is meant to make.
  std::set<std::string> seen;
  for (std::string hop = server->value("detour", ""); !hop.empty() && seen.insert(hop).second;) {
    if (hop == route.value("tag", "")) return true;
    const json* next = findTagged(outbounds, hop);
    if (!next) next = findTagged(endpoints, hop);
    hop = next ? next->value("detour", "") : "";
  }
  return false;
}

void logLine(const json& c, const std::string& level, const std::string& message) {
  const json log = c.value("log", json::object());
  if (log.value("disabled", false) || levelRank(level) < levelRank(log.value("level", "info"))) return;
  std::string line;
  if (log.value("timestamp", false)) {
    // The zone offset is written by hand: Windows' strftime writes the zone's name for %z.
    long offset = 0;
    const std::tm local = localTime(std::time(nullptr), offset);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%c%02ld%02ld ", offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                  std::abs(offset) % 3600 / 60);
    line = stamp;
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    line += stamp;
  }
  std::string upper = level;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  line += upper + " " + message + "\n";
  const std::string output = log.value("output", "");
  if (output.empty()) {
    std::cerr << line << std::flush;
  } else {
    std::ofstream(utf8Path(output), std::ios::app) << line;
  }
}

void logStarted(const json& config) {
  const auto since = [] {
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - kProgramStart;
    char text[32];
    std::snprintf(text, sizeof text, "(%.3fs)", d.count());
    return std::string(text);
  };
  logLine(config, "info", "sing-box pre-started " + since());
  logLine(config, "info", "sing-box started " + since());
}

}  // namespace fakecore
