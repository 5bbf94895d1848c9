/*
 * Decides what an elevated core mode takes over from the player: two JSON texts and the archive
 * holding the core. Small checks, functions from a value and its place to success or an error, are
 * nested into shapes that mirror the expected JSON. acceptTunConfig and acceptResolveFile parse
 * the text and run the shape first, because the code after it reads members without testing them
 * again. What a shape cannot express, such as network width and file locations, is compared
 * afterwards. trustedConfigs stands behind both the wide networks that may be captured and the
 * digests an archive may have.
 */
#include "core/coreconfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <functional>
#include <utility>

#include "config/cache.h"
#include "net/address.h"
#include "platform/protected.h"
#include "platform/system.h"
#include "singbox/download.h"
#include "singbox/tunconfig.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// Far above any configuration a community publishes, and any signature.
constexpr size_t kMaxConfig = 4 * 1024 * 1024;
constexpr size_t kMaxSignature = 4096;

// Checks one value found at a place ("dns.servers[1].server"); the error names the place.
using Check = std::function<Result<>(const Json&, const std::string&)>;

Result<> refused(const std::string& at, std::string_view what) { return fail(fmt::format("«{}» — {}", at, what)); }

// Turns a yes-or-no test into a Check with a fixed refusal text. The text is held as a view, so it
// must outlive the Check; the string literals passed below do.
Check kind(bool (*test)(const Json&), std::string_view what) {
  return [test, what](const Json& v, const std::string& at) { return test(v) ? Result<>{} : refused(at, what); };
}

const Check kText = kind([](const Json& v) { return v.is_string(); }, "нужна строка");
const Check kFlag = kind([](const Json& v) { return v.is_boolean(); }, "нужно true или false");
// A number written with a fraction is refused even when it is whole: 1500 passes, 1500.0 does not.
const Check kNumber = kind([](const Json& v) { return v.is_number_integer(); }, "нужно целое число");
// The type is tested first because get<std::string>() throws on a value that is not a string.
const Check kIPv4 = kind([](const Json& v) { return v.is_string() && isIPv4(v.get<std::string>()); }, "нужен IPv4-адрес");
const Check kPrefix = kind([](const Json& v) { return v.is_string() && isPrefix(v.get<std::string>()); },
                           "нужна сеть с длиной префикса");

// Letters, digits and hyphens in labels of 1 to 63 characters, 253 characters at most.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The comparison is <= so that a name ending in a dot gets one more round. For "a." start
  // becomes 2, equal to the size, and the empty label found there is refused. For "a.b" start goes
  // 0, 2, 4 and the loop ends.
  while (start <= name.size()) {
    // Without a further dot find gives npos, which min turns into the end of the name, so the last
    // label is cut like the others.
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Explicit ranges keep the test independent of the locale and refuse non-ASCII letters; an
    // internationalised name has to come in its "xn--" form.
    if (!std::ranges::all_of(label, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        }))
      return false;
    start = dot + 1;
  }
  return true;
}
const Check kHost = kind([](const Json& v) { return v.is_string() && isHostName(v.get<std::string>()); },
                         "нужно имя узла");

// Compared as plain values: the order of an object's members does not matter.
Check exactly(nlohmann::json want) {
  return [want = std::move(want)](const Json& v, const std::string& at) {
    // Dumping and parsing again brings the value to the type of want, which keeps object members
    // sorted by key. {"tag":"direct","type":"direct"} therefore equals the same members written
    // the other way round.
    return nlohmann::json::parse(v.dump()) == want ? Result<>{} : refused(at, fmt::format("нужно {}", want.dump()));
  };
}

Check oneOf(std::vector<std::string> values) {
  return [values = std::move(values)](const Json& v, const std::string& at) -> Result<> {
    if (v.is_string() && std::ranges::find(values, v.get<std::string>()) != values.end()) return {};
    return refused(at, "недопустимое значение");
  };
}

// The limit is inclusive and only an upper bound, so an empty list passes. The item check runs on
// the elements in order and the first refusal ends it, naming the element, as in "dns.servers[1]".
Check listOf(Check item, size_t most = SIZE_MAX) {
  return [item = std::move(item), most](const Json& v, const std::string& at) -> Result<> {
    if (!v.is_array()) return refused(at, "нужен список");
    if (v.size() > most) return refused(at, "слишком много элементов");
    for (size_t i = 0; i < v.size(); ++i)
      VESK_TRY(item(v[i], fmt::format("{}[{}]", at, i)));
    return {};
  };
}

// Takes both spellings of a port rule: 53 and [53, 853] pass, "53" in quotes does not.
Check numbers() {
  return [](const Json& v, const std::string& at) { return v.is_array() ? listOf(kNumber)(v, at) : kNumber(v, at); };
}

struct Member {
  std::string name;
  Check check;
  // Defaults to true, so a member listed with just a name and a check is mandatory; optional ones
  // say false as their third value.
  bool required = true;
};

// An object of exactly these members: none other, and every required one present.
Check object(std::vector<Member> members) {
  return [members = std::move(members)](const Json& v, const std::string& at) -> Result<> {
    if (!v.is_object()) return refused(at, "нужен объект");
    // The root is checked with an empty place, so its members are named "dns" rather than ".dns";
    // deeper ones become "dns.servers".
    const auto place = [&](const std::string& key) { return at.empty() ? key : at + "." + key; };
    for (const auto& [key, value] : v.items()) {
      // A name missing from the list is an error, not something to skip. A new member in the
      // launcher's output must therefore be added to the shape too, or the whole file is refused.
      const auto m = std::ranges::find(members, key, &Member::name);
      if (m == members.end()) return fail(fmt::format("лишний член «{}»", place(key)));
      VESK_TRY(m->check(value, place(key)));
    }
    // A second pass is needed because the loop above sees only the members that are present.
    for (const auto& m : members)
      if (m.required && !v.contains(m.name)) return fail(fmt::format("нет члена «{}»", place(m.name)));
    return {};
  };
}

// A file name inside a node's object would let the core, with administrator rights, read or
// write it: nodes name servers, never files.
Result<> noPaths(const Json& v, const std::string& at) {
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i)
      VESK_TRY(noPaths(v[i], fmt::format("{}[{}]", at, i)));
  }
  // Plain values end the recursion here, as do arrays whose elements have passed above.
  if (!v.is_object()) return {};
  for (const auto& [key, value] : v.items()) {
    // Judged by the name alone, at any depth and whatever the value: "certificate_path" is
    // refused, and so is a "path" that means something other than a file.
    if (key == "path" || key.ends_with("_path") || key.ends_with("_file"))
      return refused(at + "." + key, "путь к файлу в объекте узла не допускается");
    VESK_TRY(noPaths(value, at + "." + key));
  }
  return {};
}

// The kinds of proxy node a route may be. The release core has more kinds, and some of them do
// far more than carry traffic: "tor" starts a program with arguments and a folder of the file's
// choosing, "tailscale" keeps state in a folder and can serve SSH, and "selector", "urltest" or
// "direct" would route around the node.
bool isNodeKind(const Json& type) {
  // The count must match the names. A larger one would leave empty entries at the end, and an
  // empty "type" would then be found among them.
  static constexpr std::array<std::string_view, 14> kKinds{
      "anytls", "http",  "hysteria", "hysteria2", "naive", "shadowsocks", "shadowtls",
      "socks",  "ssh",   "trojan",   "tuic",      "vless", "vmess",       "wireguard"};
  return type.is_string() && std::ranges::find(kKinds, type.get<std::string>()) != kKinds.end();
}

// The route's own outbound or endpoint: the community's node object under the tag "proxy".
Result<> routeObject(const Json& v, const std::string& at) {
  if (!v.is_object()) return refused(at, "нужен объект");
  // Presence is tested before indexing because v is const, and operator[] on a const object
  // requires the key to exist.
  if (!v.contains("type") || !v["type"].is_string()) return refused(at + ".type", "нужна строка");
  if (!isNodeKind(v["type"])) return refused(at + ".type", "такой вид узла не допускается");
  // A missing tag reads as null, which differs from "proxy" and is refused the same way.
  if (v.value("tag", Json()) != "proxy") return refused(at + ".tag", "нужно \"proxy\"");
  return noPaths(v, at);
}

// Every network the TUN interface captures is routed for every account of the machine, so a wide
// one would take other accounts' traffic into the tunnel. The launcher's own are the fake range,
// single addresses and /24 networks, and whatever networks a trusted configuration lists.
Result<> routeAddress(const Json& list, const std::string& at, const std::vector<std::string>& wideNets) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string net = list[i].get<std::string>();
    const int length = std::stoi(net.substr(net.find('/') + 1));
    if (length < 24 && net != kFakeRange && std::ranges::find(wideNets, net) == wideNets.end())
      return refused(fmt::format("{}[{}]", at, i), "сеть шире /24, которой нет в конфигурации сообщества");
  }
  return {};
}

// The type picks the shape, so errors speak of the members that kind should have. Whatever is not
// "fakeip" is held to the udp shape, which refuses other types and values that are not objects.
Check dnsServer() {
  const Check fake = object({{"type", exactly("fakeip")}, {"tag", kText}, {"inet4_range", kPrefix}});
  const Check udp = object({{"type", exactly("udp")}, {"tag", kText}, {"server", kIPv4}});
  return [fake, udp](const Json& v, const std::string& at) {
    return v.is_object() && v.value("type", Json()) == "fakeip" ? fake(v, at) : udp(v, at);
  };
}

// The launcher's outbounds: "direct", then the route's own one unless that is an endpoint.
Result<> outbounds(const Json& v, const std::string& at) {
  // The size is settled first, so that v[0] exists, and v[1] is read only when there are two.
  if (!v.is_array() || v.empty() || v.size() > 2) return refused(at, "нужен список из direct и маршрута");
  VESK_TRY(exactly({{"type", "direct"}, {"tag", "direct"}})(v[0], at + "[0]"));
  return v.size() == 2 ? routeObject(v[1], at + "[1]") : Result<>{};
}

const Check& tunShape() {
  // Built on the first call and reused. Log output and cache path are only required to be text
  // here, and route_address only to hold networks; acceptTunConfig compares them with what is
  // allowed.
  static const Check shape = object({
      {"log", object({{"level", kText}, {"timestamp", kFlag}, {"output", kText}})},
      {"dns", object({{"servers", listOf(dnsServer(), 2)},
                      {"rules", listOf(object({{"domain_suffix", listOf(kHost)}, {"server", kText}}))},
                      {"final", kText},
                      {"strategy", kText}})},
      {"inbounds", listOf(object({{"type", exactly("tun")},
                                  {"tag", kText},
                                  {"interface_name", exactly(kTunInterface)},
                                  {"address", listOf(kPrefix)},
                                  {"route_address", listOf(kPrefix)},
                                  {"mtu", kNumber},
                                  {"auto_route", kFlag},
                                  {"strict_route", kFlag},
                                  {"stack", kText}}),
                          1)},
      {"outbounds", outbounds},
      {"endpoints", listOf(routeObject, 1), false},
      {"route", object({{"rules", listOf(object({{"inbound", listOf(kText), false},
                                                 {"action", oneOf({"sniff", "hijack-dns", "reject"}), false},
                                                 {"port", numbers(), false},
                                                 {"ip_cidr", listOf(kPrefix), false},
                                                 {"ip_is_private", kFlag, false},
                                                 {"outbound", kText, false}}))},
                        {"final", kText},
                        {"auto_detect_interface", kFlag},
                        {"default_domain_resolver", kText}})},
      {"experimental",
       object({{"cache_file", object({{"enabled", kFlag}, {"store_fakeip", kFlag}, {"path", kText}})}})},
  });
  return shape;
}

}  // namespace

Result<std::string> acceptTunConfig(const std::string& text, const fs::path& ctl, const fs::path& home,
                                    const std::vector<std::string>& wideNets) {
  // The steps work on this one parsed document, which is also changed in place below.
  auto doc = parseJson(text);
  if (!doc) return fail("tun.json: не JSON");
  if (auto ok = tunShape()(*doc, ""); !ok) return fail("tun.json: " + ok.error().text);
  if (auto ok = routeAddress((*doc)["inbounds"][0]["route_address"], "inbounds[0].route_address", wideNets); !ok)
    return fail("tun.json: " + ok.error().text);
  // The launcher names the files beside its own; core mode moves them into its folder.
  if ((*doc)["log"]["output"] != pathToUtf8(ctl / "sing-box.log"))
    return fail("tun.json: «log.output» — журнал ядра не на своём месте");
  // Compared as exact text, so another spelling of the same location is refused too.
  if ((*doc)["experimental"]["cache_file"]["path"] != pathToUtf8(ctl / "cache.db"))
    return fail("tun.json: «experimental.cache_file.path» — файл кэша не на своём месте");
  (*doc)["log"]["output"] = pathToUtf8(home / "sing-box.log");
  (*doc)["experimental"]["cache_file"]["path"] = pathToUtf8(home / "cache.db");
  // The caller gets the checked document written out anew, not the text it passed in; runCore
  // stores this result and points the core at it.
  return dumpJson(*doc, 2);
}

Result<ResolveFile> acceptResolveFile(const std::string& text) {
  auto doc = parseJson(text);
  if (!doc) return fail("resolve.json: не JSON");
  // The adapter can only be the launcher's own interface name, which refreshProxyRoutes later
  // passes on when it adds routes. The lists may be empty; without hosts that refresh ends at
  // once.
  static const Check shape = object({{"adapter", exactly(kTunInterface)},
                                     {"hosts", listOf(kHost)},
                                     {"knownNets", listOf(kPrefix)},
                                     {"servers", listOf(kIPv4)}});
  if (auto ok = shape(*doc, ""); !ok) return fail("resolve.json: " + ok.error().text);
  return ResolveFile{(*doc)["adapter"].get<std::string>(), (*doc)["hosts"].get<std::vector<std::string>>(),
                     (*doc)["knownNets"].get<std::vector<std::string>>(),
                     (*doc)["servers"].get<std::vector<std::string>>()};
}

namespace {

// The built-in configuration, and the cached one when the release key signed it.
std::vector<RemoteConfig> trustedConfigs(const fs::path& remote, const PlayerFiles& player) {
  // Whatever cannot be read, parsed or verified is left out without an error. With an empty result
  // callers get stricter: no listed wide networks, and no archive digest that matches.
  std::vector<RemoteConfig> configs;
  if (auto builtin = parseConfig(nullptr)) configs.push_back(std::move(*builtin));
  auto bytes = readPlayerFile(player.dataFolder, remote, kMaxConfig, player.account);
  // concat appends without a separator, so "remote.json" is paired with "remote.json.sig".
  auto signature = readPlayerFile(player.dataFolder, fs::path(remote).concat(".sig"), kMaxSignature, player.account);
  if (bytes && signature) {
    // The signature is checked over the very bytes that are parsed, so a later change of the file
    // makes no difference.
    if (auto cached = verifySignedConfig(*bytes, *signature)) configs.push_back(std::move(*cached));
  }
  return configs;
}

}  // namespace

// Networks are collected as listed, narrow ones and repeats included; that is harmless, since
// routeAddress only searches the list.
std::vector<std::string> trustedWideNets(const fs::path& remote, const PlayerFiles& player) {
  std::vector<std::string> nets;
  for (const auto& c : trustedConfigs(remote, player)) {
    nets.insert(nets.end(), c.Routing.StaticNets.begin(), c.Routing.StaticNets.end());
    nets.insert(nets.end(), c.Routing.ProxyCIDRs.begin(), c.Routing.ProxyCIDRs.end());
  }
  return nets;
}

Result<PlayerFiles> playerFilesFor(const fs::path& ctl, const std::string& account) {
  const fs::path normal = ctl.lexically_normal();
  // A trailing separator leaves the normalised path without a file name, so one step up is taken:
  // "/data/run/core/" becomes "/data/run/core", whose data folder is "/data". Only the text of the
  // path is examined here.
  const fs::path control = normal.has_filename() ? normal : normal.parent_path();
  if (!control.is_absolute() || control.filename() != "core" || control.parent_path().filename() != "run")
    return fail(fmt::format("{} — не папка управления в папке данных игрока", pathToUtf8(ctl)));
  return PlayerFiles{control.parent_path().parent_path(), account};
}

Result<fs::path> acceptCoreArchive(const fs::path& archive, const fs::path& remote, const fs::path& folder,
                                   const PlayerFiles& player) {
  // The archive is held in memory from here on: the digest is computed and the files are unpacked
  // from the same bytes, so replacing the file in between changes nothing.
  auto bytes = readPlayerFile(player.dataFolder, archive, kMaxCoreDownload, player.account);
  if (!bytes) return fail("архив ядра не прочитан: " + bytes.error().text);
  const std::string digest = sha256Hex(*bytes);
  // One matching configuration is enough, and the hex digits may be in either case. A
  // configuration without a digest matches nothing.
  if (std::ranges::none_of(trustedConfigs(remote, player), [&](const RemoteConfig& c) {
        return !c.Core.SHA256.empty() && equalFoldAscii(c.Core.SHA256, digest);
      }))
    return fail("архив ядра не тот, что назван в конфигурации сообщества (контрольная сумма не совпадает)");
  std::error_code ec;
  // Emptied only once the digest has matched, so a refused archive leaves the folder as it was.
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  VESK_TRY(extractCore(*bytes, folder));
  const fs::path exe = folder / pathFromUtf8(coreExeName());
  // A matching digest does not show that the executable is there under this platform's name, and
  // the caller starts the returned path directly.
  if (!fs::is_regular_file(exe)) return fail(fmt::format("в архиве ядра нет {}", coreExeName()));
  return exe;
}

}  // namespace vesk
