/*
 * Judges a JSON configuration in the stages in which the real core would refuse it; a stage
 * returns the error text, or an empty string when it finds nothing. takeKnobMembers first strips
 * the `fakecore` members, decodeError then checks member names and values, and deprecationError,
 * buildError and startError look at how the parts refer to each other. Those later stages largely
 * read tags, types and lists unchecked, so they count on decodeError having passed.
 * connectionError and resolvesThroughItself judge a single route, and logLine writes what the log
 * section lets through.
 */
#include "strict.h"

#include <cctype>
#include <cstdint>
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
  // Parsed on the first call and kept for the life of the program, so references into it stay
  // valid. Malformed text in kCoreKeys would throw here.
  static const json lists = json::parse(kCoreKeys);
  return lists;
}

Members members(const json& list) { return Members(list.begin(), list.end()); }

// The members an object of this list accepts; null when the list does not describe the kind.
std::optional<Members> described(const std::string& list) {
  // The lookup has to come first: operator[] on a const json must not be given a key that is
  // absent.
  if (!keyLists().contains(list)) return std::nullopt;
  return members(keyLists()[list]);
}

// Collects what one default rule may contain: its match members plus those its action brings. The
// accepted set therefore depends on the rule itself, which must be an object because value()
// throws on anything else.
Members ruleMembers(const char* list, const json& rule) {
  const json& keys = keyLists()[list];
  Members out = members(keys["match members"]);
  out.insert("type");  // a default rule may say so
  // The key lists come in two shapes. Here the members are listed per action, and a rule without
  // an action is treated as "route".
  if (keys.contains("the member that names the action")) {
    out.insert("action");
    const json& actions = keys["members of each action (action absent = \"route\")"];
    const std::string action = rule.value("action", "route");
    // An action that the lists do not know adds nothing, so its extra members are later reported
    // as unknown fields.
    if (actions.contains(action)) out.merge(members(actions[action]));
  } else {
    // In this shape the action members form one list, accepted together whatever the rule's action
    // is.
    out.merge(members(keys["action members (action absent = \"route\", which takes \"server\")"]));
  }
  return out;
}

// An empty path means the top level: ("", "dns") gives "dns", and ("dns", "final") gives
// "dns.final".
std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

std::string indexed(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// The real decoder's wording for the first member that the object's options do not have.
std::string unknownMember(const json& object, const std::string& path, const Members& allowed) {
  // Stops at the first stranger in the order items() yields, so a configuration with several
  // unknown members reports one of them.
  for (const auto& [key, value] : object.items())
    if (!allowed.contains(key)) return join(path, key) + ": json: unknown field \"" + key + "\"";
  return {};
}

// contains() is false for anything but an object, so o may be any JSON value.
bool isString(const json& o, const char* key) { return o.contains(key) && o[key].is_string(); }

std::string typeOf(const json& o) { return isString(o, "type") ? o["type"].get<std::string>() : ""; }

// How the real core names a component in its errors, e.g. "outbound/socks[proxy]".
std::string component(const std::string& kind, const json& o) {
  return kind + "/" + typeOf(o) + "[" + o.value("tag", "") + "]";
}

// How Go's decoder names a JSON value that does not fit the member's type.
std::string goKind(const json& v, bool withNumber) {
  // Integer members ask for the value too, so an mtu of -1 reads "number -1", while an entry of a
  // prefix list reads plain "number".
  if (v.is_number()) return withNumber ? "number " + v.dump() : "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return v.is_array() ? "array" : "object";
}

// Members that decode into unsigned integers, with the decoder's name of where the value goes.
struct Unsigned {
  // Compared with the kind that valueError's caller passes, which is mostly also the name of the
  // member list in the key lists. A spelling that differs switches the check off without notice.
  const char* kind;
  const char* member;
  const char* target;
  // The largest value that is still accepted.
  uint64_t max;
};
// The order matters when several members are wrong: a WireGuard endpoint with a bad mtu and a bad
// listen_port reports the mtu.
const Unsigned kUnsigned[] = {
    {"inbounds[] type tun", "mtu", "Go struct field TunInboundOptions.mtu of type uint32", 0xffffffff},
    {"inbounds[] type mixed", "listen_port",
     "Go struct field HTTPMixedInboundOptions.ListenOptions.listen_port of type uint16", 0xffff},
    {"outbounds[] type socks", "server_port",
     "Go struct field SOCKSOutboundOptions.ServerOptions.server_port of type uint16", 0xffff},
    {"dns.servers[] type udp", "server_port",
     "Go struct field RemoteDNSServerOptions.DNSServerAddressOptions.server_port of type uint16", 0xffff},
    {"endpoints[] type wireguard", "mtu", "Go value of type uint32", 0xffffffff},
    {"endpoints[] type wireguard", "listen_port", "Go value of type uint16", 0xffff},
    {"wireguard peer", "port", "Go value of type uint16", 0xffff},
};

// Members that hold address prefixes ("10.0.0.0/8"), one or a list.
const std::pair<const char*, const char*> kPrefixes[] = {{"inbounds[] type tun", "address"},
                                                          {"inbounds[] type tun", "route_address"},
                                                          {"endpoints[] type wireguard", "address"},
                                                          {"wireguard peer", "allowed_ips"}};

// Why netip.ParsePrefix refuses the text, in its words; empty when it is a prefix.
std::string prefixError(const std::string& text) {
  const std::string head = "netip.ParsePrefix(\"" + text + "\"): ";
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return head + "no '/'";
  const std::string address = text.substr(0, slash), bits = text.substr(slash + 1);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
  // used; the call is made for its verdict.
  unsigned char buf[16];
  const bool v4 = ::inet_pton(AF_INET, address.c_str(), buf) == 1;
  if (!v4 && ::inet_pton(AF_INET6, address.c_str(), buf) != 1)
    return head + "ParseAddr(\"" + address + "\"): unable to parse IP";
  // The limit of three digits also keeps stoi below from overflowing: "999" gets through and fails
  // on the range instead.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
    return head + "bad bits after slash: \"" + bits + "\"";
  if (std::stoi(bits) > (v4 ? 32 : 128)) return head + "prefix length out of range";
  return {};
}

// The first value of a described object that does not decode into its member's type.
std::string valueError(const json& o, const std::string& kind, const std::string& path) {
  // Integers are checked before prefixes, so an object with both faults reports the integer. kind
  // selects the table rows that apply, and a kind without rows yields no error.
  for (const Unsigned& u : kUnsigned) {
    // An explicit null is treated like an absent member.
    if (kind != u.kind || !o.contains(u.member) || o[u.member].is_null()) continue;
    const json& v = o[u.member];
    // The parser stores non-negative whole numbers as unsigned, so negatives, fractions and texts
    // fail the first test and get<uint64_t> never sees them. For a port, 65535 passes and 65536 is
    // refused.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > u.max)
      return join(path, u.member) + ": json: cannot unmarshal " + goKind(v, true) + " into " + u.target;
  }
  for (const auto& [prefixKind, member] : kPrefixes) {
    if (kind != prefixKind || !o.contains(member)) continue;
    const json& v = o[member];
    // The parenthesis opened here is closed by the returns below. A prefix member may be one text
    // or a list, and the message joins the failures of both readings with " | ".
    const std::string at = join(path, member) + ": (";
    if (v.is_string()) {
      if (auto e = prefixError(v.get<std::string>()); !e.empty())
        return at + e + " | json: cannot unmarshal string into Go value of type []netip.Prefix)";
      // Goes on to the next table row, because one object can hold two prefix members, as a tun
      // inbound does with address and route_address.
      continue;
    }
    if (!v.is_array()) continue;
    // The first bad entry decides the message. An entry that is not a text is named by its index
    // alone, such as "[2]", since the member's path already stands in front.
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string e = v[i].is_string() ? prefixError(v[i].get<std::string>())
                                             : indexed("", i) + ": json: cannot unmarshal " + goKind(v[i], false) +
                                                   " into Go value of type netip.Prefix";
      if (!e.empty()) return at + "json: cannot unmarshal array into Go value of type **netip.Prefix | " + e + ")";
    }
  }
  return {};
}

// Where Go's padded base64 decoder gives up on the text ("illegal base64 data at input byte N"),
// or nothing when it decodes; bytes gets the length of what it decodes to.
std::optional<size_t> base64Error(const std::string& text, size_t& bytes) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Characters read so far in the current group of four; it returns to 0 whenever a group is
  // complete.
  size_t inQuantum = 0;
  bytes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding can stand only for the third or fourth character of a group, so at least two must
      // come before it.
      if (inQuantum < 2) return i;
      if (inQuantum == 2) {
        // After two characters a second '=' is required. "QQ=" ends too early and yields 3, the
        // length of the text.
        if (i + 1 == text.size()) return text.size();
        if (text[++i] != '=') return i - 1;
      }
      // Nothing may follow the padding.
      if (i + 1 < text.size()) return i + 1;
      // A padded group gives one byte less than it has characters: two make 1 byte, three make 2.
      bytes += inQuantum - 1;
      return std::nullopt;
    }
    if (kAlphabet.find(text[i]) == std::string::npos) return i;
    if (++inQuantum == 4) {
      bytes += 3;
      inQuantum = 0;
    }
  }
  // Text that stops inside a group is blamed on the group's start: six characters leave two over,
  // so the answer is 4.
  if (inQuantum != 0) return text.size() - inQuantum;
  return std::nullopt;
}

// Checks the section's own members first, then the servers, then the rules, and returns the first
// error. The dereferenced described() calls here and below need their list to be present in the
// key lists.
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
    // A type that the lists do not describe is passed over whole, so its values are not checked
    // either.
    if (!allowed) continue;
    if (auto e = unknownMember(s, path, *allowed); !e.empty()) return e;
    if (auto e = valueError(s, "dns.servers[] type " + typeOf(s), path); !e.empty()) return e;
  }
  const json rules = dns.value("rules", json::array());
  for (size_t i = 0; i < rules.size(); ++i) {
    // Logical rules are built differently from default rules, so the member list for default rules
    // does not apply to them.
    if (rules[i].value("type", "") == "logical") continue;
    if (auto e = unknownMember(rules[i], indexed("dns.rules", i), ruleMembers("dns.rules[] (a default rule)", rules[i]));
        !e.empty())
      return e;
  }
  return {};
}

std::string decodeInbounds(const json& inbounds) {
  // This covers a list that is present but empty; decodeError handles the absent one with the same
  // text.
  if (!inbounds.is_array() || inbounds.empty()) return "no inbounds";
  for (size_t i = 0; i < inbounds.size(); ++i) {
    const json& in = inbounds[i];
    const std::string path = indexed("inbounds", i);
    if (!in.is_object() || !isString(in, "type")) return path + ": inbound without type";
    // The real core listens on every address without `listen`; tests may open only loopback ports.
    if (in["type"] == "mixed") {
      if (!isString(in, "listen")) return path + ": mixed inbound without listen";
    } else if (in["type"] == "tun") {
      if (!isString(in, "interface_name")) return path + ": tun inbound: no interface_name";
    } else {
      // Unlike DNS servers, outbounds and endpoints, an inbound of an unfamiliar type is an error.
      // That is why the described() result below is used without a test: just "mixed" and "tun"
      // get that far.
      return path + ": unknown inbound type: " + typeOf(in);
    }
    const std::string kind = "inbounds[] type " + typeOf(in);
    if (auto e = unknownMember(in, path, *described(kind)); !e.empty()) return e;
    if (auto e = valueError(in, kind, path); !e.empty()) return e;
  }
  return {};
}

// The members of an outbound kind: "block" still exists and has no options; a "wireguard"
// outbound (an endpoint since 1.11) decodes into empty options and is refused when built.
std::optional<Members> outboundMembers(const std::string& list, const std::string& type) {
  // The list name is part of the test so that a "wireguard" endpoint still gets its full member
  // list. A wireguard outbound with nothing but type and tag passes decoding and is refused by
  // buildError.
  if (list == "outbounds" && (type == "block" || type == "wireguard")) return Members{"type", "tag"};
  return described(list + "[] type " + type);
}

std::string decodeRoutes(const json& list, const std::string& name) {
  if (!list.is_array()) return name + ": not a list";
  for (size_t i = 0; i < list.size(); ++i) {
    const json& o = list[i];
    const std::string path = indexed(name, i);
    // repeatedRouteTag reads every tag as a text without looking, so this check has to come before
    // it.
    if (!o.is_object() || !isString(o, "type") || !isString(o, "tag")) return path + ": entry without type or tag";
    if (name == "outbounds" && typeOf(o) == "dns")
      return path + ": dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use rule actions instead";
    const auto allowed = outboundMembers(name, typeOf(o));
    if (!allowed) continue;
    if (auto e = unknownMember(o, path, *allowed); !e.empty()) return e;
    if (auto e = valueError(o, name + "[] type " + typeOf(o), path); !e.empty()) return e;
    // Entries without peers get an empty array and skip the loop. Peers are checked after the
    // entry's own members, under paths such as "endpoints[0].peers[1]".
    const json peers = o.value("peers", json::array());
    for (size_t p = 0; p < peers.size(); ++p) {
      const std::string at = indexed(path + ".peers", p);
      if (auto e = unknownMember(peers[p], at, *described("wireguard peer")); !e.empty()) return e;
      if (auto e = valueError(peers[p], "wireguard peer", at); !e.empty()) return e;
    }
  }
  return {};
}

// Outbounds and endpoints share one namespace of tags, and a repeated one does not decode.
std::string repeatedRouteTag(const json& c) {
  // One set serves both lists, so an endpoint that repeats an outbound's tag is caught as well. It
  // relies on decodeRoutes having passed both.
  std::set<std::string> tags;
  for (const char* list : {"outbounds", "endpoints"})
    for (const json& o : c.value(list, json::array()))
      if (!tags.insert(o["tag"].get<std::string>()).second)
        return "duplicate outbound/endpoint tag: " + o["tag"].get<std::string>();
  return {};
}

// Looks at member names only; whether `final` names an existing route is left to startError.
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

// The tags of a list's objects.
std::set<std::string> tagsOf(const json& list) {
  std::set<std::string> tags;
  // An object without a tag adds the empty text, so the result may contain it.
  for (const json& o : list) tags.insert(o.value("tag", ""));
  return tags;
}

// The DNS server that a dial field `domain_resolver` names, given as a tag or as an object.
std::string resolverOf(const json& o) {
  if (!o.contains("domain_resolver")) return {};
  const json& r = o["domain_resolver"];
  // The object form names its server in the member `server`; an object without it gives an empty
  // result.
  return r.is_string() ? r.get<std::string>() : r.value("server", "");
}

bool isEmptyDirect(const json& o) {
  if (typeOf(o) != "direct") return false;
  // Any member besides type and tag makes the outbound non-empty, whatever its value is.
  for (const auto& [key, value] : o.items())
    if (key != "type" && key != "tag") return false;
  return true;
}

bool isHostName(const std::string& host) {
  unsigned char buf[16];
  // A host name is whatever is neither empty nor an address literal: "localhost" counts, "::1"
  // does not. The text is not checked for being a valid name.
  return !host.empty() && ::inet_pton(AF_INET, host.c_str(), buf) != 1 && ::inet_pton(AF_INET6, host.c_str(), buf) != 1;
}

// True when the route's server, or a WireGuard peer's address, is a host name.
bool namesItsServer(const json& o) {
  // One peer with a host name is enough, even when the others have plain addresses.
  bool named = isString(o, "server") && isHostName(o["server"].get<std::string>());
  for (const json& peer : o.value("peers", json::array()))
    named = named || (isString(peer, "address") && isHostName(peer["address"].get<std::string>()));
  return named;
}

// True when the route's dialer may have to look a name up: a direct outbound (its destinations
// may be names) or a route that names its server. Only such a route looks its domain resolver
// up when it is built.
bool resolvesNames(const json& o) { return typeOf(o) == "direct" || namesItsServer(o); }

// Why a WireGuard endpoint cannot be built: keys that are not base64, peers without
// allowed_ips, reserved bytes that are not three.
std::string wireguardError(const json& o) {
  // Needed as base64Error's output but not read here: a key that decodes to the wrong length
  // passes this stage and is refused by startError through isKey.
  size_t bytes = 0;
  if (!isString(o, "private_key") || o["private_key"].get<std::string>().empty()) return "missing private key";
  if (const auto at = base64Error(o["private_key"].get<std::string>(), bytes))
    return "decode private key: illegal base64 data at input byte " + std::to_string(*at);
  const json peers = o.value("peers", json::array());
  for (size_t p = 0; p < peers.size(); ++p) {
    const std::string peer = " for peer " + std::to_string(p);
    if (const auto at = base64Error(peers[p].value("public_key", ""), bytes))
      return "decode public key" + peer + ": illegal base64 data at input byte " + std::to_string(*at);
    // A single prefix given as text counts as present, because json's empty() is false for a
    // string.
    if (peers[p].value("allowed_ips", json::array()).empty()) return "missing allowed ips" + peer;
    // The real core's message gives the required length as the one it got.
    if (const json reserved = peers[p].value("reserved", json::array()); !reserved.empty() && reserved.size() != 3)
      return "invalid reserved value" + peer + ", required 3 bytes, got 3";
  }
  return {};
}

// True when a key decodes to the 32 bytes wireguard-go needs; it checks only when it starts.
bool isKey(const std::string& text) {
  size_t bytes = 0;
  // base64Error must run first, since it sets bytes. A key of 43 characters and one '=' has ten
  // full groups, 30 bytes, and three characters more for 2 bytes: 32 in all.
  return !base64Error(text, bytes) && bytes == 32;
}

// Returns a pointer into the caller's list, or null, and the first match wins. The list must
// outlive the pointer, which is why callers keep their lists in named locals instead of passing a
// temporary.
const json* findTagged(const json& list, const std::string& tag) {
  if (!list.is_array()) return nullptr;
  for (const json& o : list)
    if (o.value("tag", "") == tag) return &o;
  return nullptr;
}

// Set while the program's static objects are initialised, and taken from the steady clock so that
// a change of the system time does not distort the durations logStarted prints.
const auto kProgramStart = std::chrono::steady_clock::now();

int levelRank(const std::string& level) {
  static const char* const kLevels[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  // The position in the table is the rank, from 0 for "trace" to 6 for "panic"; the bound has to
  // match the table's length.
  for (int i = 0; i < 7; ++i)
    if (level == kLevels[i]) return i;
  // An unknown level ranks as "info".
  return 2;
}

}  // namespace

// Removes the `fakecore` members from the configuration in place and returns them by tag. It has
// to run before decodeError, which would otherwise check them against the core's own member lists.
// As nothing has been validated yet, values that are not lists or objects are skipped rather than
// reported.
std::map<std::string, json> takeKnobMembers(json& config) {
  std::map<std::string, json> knobs;
  if (!config.is_object()) return knobs;
  for (const char* list : {"outbounds", "endpoints"}) {
    if (!config.contains(list) || !config[list].is_array()) continue;
    for (json& o : config[list]) {
      if (!o.is_object() || !o.contains("fakecore")) continue;
      // Copied before the erase below destroys it. If a tag occurs twice the later entry wins, and
      // endpoints come after outbounds.
      knobs[o.value("tag", "")] = o["fakecore"];
      o.erase("fakecore");
    }
  }
  return knobs;
}

// Returns the first error found: unknown top-level members, then missing inbounds, then the
// sections in the order items() yields them. Members without a branch below are accepted by name
// alone.
std::string decodeError(const json& c) {
  if (!c.is_object()) return "configuration is not a JSON object";
  if (auto e = unknownMember(c, "", *described("top")); !e.empty()) return e;
  // Tested apart from the loop, which sees only members that are present.
  if (!c.contains("inbounds")) return "no inbounds";
  for (const auto& [key, value] : c.items()) {
    std::string e;
    if (key == "log") {
      if (!value.is_object()) return "log: not an object";
      e = unknownMember(value, "log", *described("log"));
      // logLine later reads `output` as a text, and value() would throw there on any other type.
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
  // Comes last because it needs both route lists to have passed decodeRoutes.
  return repeatedRouteTag(c);
}

// Applies when there are DNS servers but no default resolver: then any route that may look up a
// name must carry its own domain_resolver. One DNS server and a direct outbound with just type and
// tag are enough to trigger it. The returned text spans two lines and already carries its levels.
std::string deprecationError(const json& c) {
  const json dns = c.value("dns", json::object());
  if (dns.value("servers", json::array()).empty() || c.value("route", json::object()).contains("default_domain_resolver"))
    return {};
  for (const char* list : {"endpoints", "outbounds"})
    for (const json& o : c.value(list, json::array()))
      if (resolvesNames(o) && !o.contains("domain_resolver"))
        return "ERROR missing `route.default_domain_resolver` or `domain_resolver` in dial fields is deprecated in "
               "sing-box 1.12.0 and will be removed in sing-box 1.14.0, checkout documentation for migration: "
               "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver\n"
               "FATAL to continuing using this feature, set environment variable "
               "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true";
  return {};
}

// Goes through the routes in build order and returns the first refusal, prefixed with its place,
// such as "initialize endpoint[0]: ". References to DNS servers are checked here, while references
// between routes wait for startError.
std::string buildError(const json& c) {
  const std::set<std::string> dnsTags = tagsOf(c.value("dns", json::object()).value("servers", json::array()));
  const std::string defaultResolver = c.value("route", json::object()).value("default_domain_resolver", "");
  // Endpoints are built before outbounds.
  const std::pair<const char*, const char*> lists[] = {{"endpoints", "endpoint"}, {"outbounds", "outbound"}};
  for (const auto& [list, kind] : lists) {
    const json routes = c.value(list, json::array());
    for (size_t i = 0; i < routes.size(); ++i) {
      const json& o = routes[i];
      const std::string name = indexed(std::string("initialize ") + kind, i) + ": ";
      // kind is a plain C string, so one side is turned into std::string; == on two pointers would
      // compare addresses.
      if (kind == std::string("outbound") && typeOf(o) == "wireguard")
        return name + "WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use "
                      "WireGuard endpoint instead";
      // A wrong resolver on a route that looks nothing up goes unreported here. The route's own
      // domain_resolver takes precedence, and the default is considered only without one.
      if (resolvesNames(o)) {
        if (o.contains("domain_resolver") && !dnsTags.contains(resolverOf(o)))
          return name + "domain resolver not found: " + resolverOf(o);
        if (!o.contains("domain_resolver") && !defaultResolver.empty() && !dnsTags.contains(defaultResolver))
          return name + "default domain resolver not found: " + defaultResolver;
      }
      // Wireguard entries that get this far are endpoints, since the outbound form has returned
      // above.
      if (typeOf(o) != "wireguard") continue;
      if (auto e = wireguardError(o); !e.empty()) return name + e;
    }
  }
  return {};
}

// The order of the checks decides which error wins: default route, route detours, WireGuard keys,
// default DNS server, DNS detours, DNS resolvers.
std::string startError(const json& c) {
  // Held in named locals because the loop below takes their addresses and findTagged returns
  // pointers into them.
  const json outbounds = c.value("outbounds", json::array()), endpoints = c.value("endpoints", json::array());
  std::set<std::string> routeTags = tagsOf(outbounds);
  routeTags.merge(tagsOf(endpoints));
  const json route = c.value("route", json::object());
  if (route.contains("final") && !routeTags.contains(route["final"].get<std::string>()))
    return "default outbound not found: " + route["final"].get<std::string>();
  for (const json* list : {&outbounds, &endpoints})
    for (const json& o : *list)
      if (isString(o, "detour") && !routeTags.contains(o["detour"].get<std::string>()))
        return "dependency[" + o["detour"].get<std::string>() + "] not found for outbound[" + o.value("tag", "") + "]";
  // wireguard-go takes the keys only when the endpoint starts (the error names it an outbound).
  // The real message holds the settings handed to wireguard-go, keys included, where "…" is.
  for (const json& o : endpoints) {
    if (typeOf(o) != "wireguard") continue;
    // Keeps the first refusal: the private key goes before the peers, and a text already set stops
    // later peers from replacing it.
    std::string refused;
    if (!isKey(o.value("private_key", ""))) refused = "failed to set private_key";
    for (const json& peer : o.value("peers", json::array()))
      if (refused.empty() && !isKey(peer.value("public_key", ""))) refused = "failed to get peer by public key";
    if (!refused.empty())
      return "start " + component("outbound", o) + ": setup wireguard: \n…: IPC error -22: " + refused +
             ": hex string does not fit the slice";
  }

  const json dns = c.value("dns", json::object());
  const json servers = dns.value("servers", json::array());
  const std::set<std::string> dnsTags = tagsOf(servers);
  if (dns.contains("final") && !dnsTags.contains(dns["final"].get<std::string>()))
    return "default DNS server not found: " + dns["final"].get<std::string>();
  // A DNS server dials through its detour when it starts; outbounds and endpoints only when they
  // carry a connection.
  for (const json& s : servers) {
    if (!isString(s, "detour")) continue;
    // Outbounds are searched before endpoints, though a tag cannot be in both once
    // repeatedRouteTag has passed.
    const json* target = findTagged(outbounds, s["detour"].get<std::string>());
    if (!target) target = findTagged(endpoints, s["detour"].get<std::string>());
    if (!target) return "start " + component("dns", s) + ": outbound detour not found: " + s["detour"].get<std::string>();
    if (isEmptyDirect(*target)) return "start " + component("dns", s) + ": detour to an empty direct outbound makes no sense";
  }
  // A separate loop, so a bad detour on any server is reported before a missing resolver on an
  // earlier one.
  for (const json& s : servers)
    if (s.contains("domain_resolver") && !dnsTags.contains(resolverOf(s)))
      return "dependency[" + resolverOf(s) + "] not found for server[" + s.value("tag", "") + "]";
  return {};
}

// Tells why a connection over the given route must fail, or returns an empty string. The "{}"
// stays in the returned text, as nothing here fills it in.
std::string connectionError(const json& c, const json& route) {
  const json outbounds = c.value("outbounds", json::array());
  const std::string name = "connection: open connection to {} using " + component("outbound", route) + ": ";
  if (typeOf(route) == "block") return name + "operation not permitted";
  if (!isString(route, "detour")) return {};
  const json* target = findTagged(outbounds, route["detour"].get<std::string>());
  // Just a detour to an empty direct outbound is refused here; a detour that is not among the
  // outbounds gives no error.
  if (!target || !isEmptyDirect(*target)) return {};
  // An endpoint reports it itself whenever it tries to reach its peer.
  if (!findTagged(outbounds, route.value("tag", "")))
    return component("endpoint", route) + ": connect to server: detour to an empty direct outbound makes no sense";
  return name + "detour to an empty direct outbound makes no sense";
}

// Detects a route whose server name can be resolved only over the route itself. If "proxy" names
// its server, its resolver is "remote" and the detour of "remote" is "proxy", the first hop
// already matches and the result is true.
bool resolvesThroughItself(const json& c, const json& route) {
  // Narrower than resolvesNames: a direct outbound looks up its destinations, not a server of its
  // own.
  if (!namesItsServer(route)) return false;
  const std::string resolver = route.contains("domain_resolver")
                                   ? resolverOf(route)
                                   : c.value("route", json::object()).value("default_domain_resolver", "");
  const json servers = c.value("dns", json::object()).value("servers", json::array());
  const json outbounds = c.value("outbounds", json::array()), endpoints = c.value("endpoints", json::array());
  const json* server = findTagged(servers, resolver);
  if (!server) return false;
  // Follow the detours from the DNS server: reaching the route itself means the lookup needs
  // the connection it is meant to make.
  std::set<std::string> seen;
  // insert().second turns false on a tag already visited, which ends the walk on a loop of detours
  // that does not include this route. The body moves hop forward, so the third clause is empty.
  for (std::string hop = server->value("detour", ""); !hop.empty() && seen.insert(hop).second;) {
    if (hop == route.value("tag", "")) return true;
    const json* next = findTagged(outbounds, hop);
    if (!next) next = findTagged(endpoints, hop);
    // A tag found in neither list ends the walk, as does a route without a detour.
    hop = next ? next->value("detour", "") : "";
  }
  return false;
}

void logLine(const json& c, const std::string& level, const std::string& message) {
  const json log = c.value("log", json::object());
  // Without a configured level the threshold is "info", rank 2, so "debug" at rank 1 is dropped
  // and "warn" at rank 3 is written.
  if (log.value("disabled", false) || levelRank(level) < levelRank(log.value("level", "info"))) return;
  std::string line;
  if (log.value("timestamp", false)) {
    // The zone offset is written by hand: Windows' strftime writes the zone's name for %z.
    long offset = 0;
    const std::tm local = localTime(std::time(nullptr), offset);
    char stamp[64];
    // The sign is written apart, so the hours and minutes come from the absolute value: -12600
    // seconds gives 3 hours and 1800 seconds over, printed as "-0330 ".
    std::snprintf(stamp, sizeof stamp, "%c%02ld%02ld ", offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                  std::abs(offset) % 3600 / 60);
    // Copied out before strftime reuses the buffer for the date.
    line = stamp;
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    line += stamp;
  }
  std::string upper = level;
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  line += upper + " " + message + "\n";
  const std::string output = log.value("output", "");
  if (output.empty()) {
    std::cerr << line << std::flush;
  } else {
    // The temporary stream is closed at the end of the statement, so the line has left the
    // program's buffer when logLine returns. Append mode keeps earlier lines.
    std::ofstream(utf8Path(output), std::ios::app) << line;
  }
}

// Writes both start messages at level "info", so a configured level of "warn" or above suppresses
// them. since() is evaluated anew for the second line, whose time may therefore be slightly later.
void logStarted(const json& config) {
  const auto since = [] {
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - kProgramStart;
    char text[32];
    // Seconds with three decimals: 12 milliseconds print as "(0.012s)".
    std::snprintf(text, sizeof text, "(%.3fs)", d.count());
    return std::string(text);
  };
  logLine(config, "info", "sing-box pre-started " + since());
  logLine(config, "info", "sing-box started " + since());
}

}  // namespace fakecore
