#include "core/coreconfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "check/routes.h"
#include "config/cache.h"
#include "platform/protected.h"
#include "platform/system.h"
#include "singbox/download.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/strings.h"
#include "warp/warp.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// Far above any configuration a community publishes, and any signature.
constexpr size_t kMaxConfig = 4 * 1024 * 1024;
constexpr size_t kMaxSignature = 4096;

std::atomic<bool> gStandInKnobs{false};

// The members an object may have. A member without a shape holds no object at any depth: a text,
// number, flag, or a list of them. The core's own kinds name files in members ending in "_path"
// (certificates, keys, ECH configurations), network namespaces ("netns") and program state;
// none of them is listed, so a node object can make the core, with administrator rights, read or
// write nothing on the machine.
struct Shape {
  std::map<std::string, const Shape*, std::less<>> members;
  bool anyNames = false;  // a map of names to values without objects (HTTP headers)
};

const Shape kHeaders{{}, true};
const Shape kUtls{{{"enabled", nullptr}, {"fingerprint", nullptr}}};
const Shape kReality{{{"enabled", nullptr}, {"public_key", nullptr}, {"short_id", nullptr}}};
const Shape kEch{{{"enabled", nullptr},
                  {"config", nullptr},
                  {"query_server_name", nullptr},
                  {"pq_signature_schemes_enabled", nullptr},
                  {"dynamic_record_sizing_disabled", nullptr}}};
const Shape kTls{{{"enabled", nullptr},
                  {"disable_sni", nullptr},
                  {"server_name", nullptr},
                  {"insecure", nullptr},
                  {"alpn", nullptr},
                  {"min_version", nullptr},
                  {"max_version", nullptr},
                  {"cipher_suites", nullptr},
                  {"curve_preferences", nullptr},
                  {"certificate", nullptr},
                  {"certificate_public_key_sha256", nullptr},
                  {"client_certificate", nullptr},
                  {"client_key", nullptr},
                  {"fragment", nullptr},
                  {"fragment_fallback_delay", nullptr},
                  {"record_fragment", nullptr},
                  {"utls", &kUtls},
                  {"reality", &kReality},
                  {"ech", &kEch}}};
const Shape kTransport{{{"type", nullptr},
                        {"host", nullptr},
                        {"path", nullptr},  // the HTTP request's path, not a file
                        {"method", nullptr},
                        {"headers", &kHeaders},
                        {"idle_timeout", nullptr},
                        {"ping_timeout", nullptr},
                        {"max_early_data", nullptr},
                        {"early_data_header_name", nullptr},
                        {"service_name", nullptr},
                        {"permit_without_stream", nullptr}}};
const Shape kBrutal{{{"enabled", nullptr}, {"up_mbps", nullptr}, {"down_mbps", nullptr}}};
const Shape kMultiplex{{{"enabled", nullptr},
                        {"protocol", nullptr},
                        {"max_connections", nullptr},
                        {"min_streams", nullptr},
                        {"max_streams", nullptr},
                        {"padding", nullptr},
                        {"brutal", &kBrutal}}};
const Shape kUdpOverTcp{{{"enabled", nullptr}, {"version", nullptr}}};
const Shape kObfs{{{"type", nullptr}, {"password", nullptr}}};
const Shape kPeer{{{"address", nullptr},
                   {"port", nullptr},
                   {"public_key", nullptr},
                   {"pre_shared_key", nullptr},
                   {"allowed_ips", nullptr},
                   {"persistent_keepalive_interval", nullptr},
                   {"reserved", nullptr}}};

using MemberList = std::initializer_list<std::pair<const std::string, const Shape*>>;

// Every route: its kind, its tag (replaced by "proxy"), where its server is and how the core dials
// it. "detour" is not among them: the route is the node itself, never another outbound.
Shape routeShape(MemberList own) {
  Shape s{{{"type", nullptr},
           {"tag", nullptr},
           {"server", nullptr},
           {"server_port", nullptr},
           {"bind_interface", nullptr},
           {"inet4_bind_address", nullptr},
           {"inet6_bind_address", nullptr},
           {"routing_mark", nullptr},
           {"reuse_addr", nullptr},
           {"connect_timeout", nullptr},
           {"tcp_fast_open", nullptr},
           {"tcp_multi_path", nullptr},
           {"udp_fragment", nullptr},
           {"domain_resolver", nullptr},
           {"domain_strategy", nullptr},
           {"fallback_delay", nullptr}}};
  s.members.insert(own);
  return s;
}

// The kinds of proxy node a route may be, each with its own members. The release core has more
// kinds, and some of them do far more than carry traffic: "tor" starts a program with arguments
// and a folder of the object's choosing, "tailscale" keeps state in a folder and can serve SSH,
// and "selector", "urltest" or "direct" would route around the node.
const std::map<std::string, Shape, std::less<>>& nodeKinds() {
  static const std::map<std::string, Shape, std::less<>> kinds{
      {"socks", routeShape({{"version", nullptr}, {"username", nullptr}, {"password", nullptr}, {"network", nullptr},
                            {"udp_over_tcp", &kUdpOverTcp}})},
      {"http", routeShape({{"username", nullptr}, {"password", nullptr}, {"path", nullptr}, {"headers", &kHeaders},
                           {"tls", &kTls}})},
      {"shadowsocks", routeShape({{"method", nullptr}, {"password", nullptr}, {"plugin", nullptr},
                                  {"plugin_opts", nullptr}, {"network", nullptr}, {"udp_over_tcp", &kUdpOverTcp},
                                  {"multiplex", &kMultiplex}})},
      {"vmess", routeShape({{"uuid", nullptr}, {"security", nullptr}, {"alter_id", nullptr},
                            {"global_padding", nullptr}, {"authenticated_length", nullptr}, {"network", nullptr},
                            {"tls", &kTls}, {"packet_encoding", nullptr}, {"multiplex", &kMultiplex},
                            {"transport", &kTransport}})},
      {"trojan", routeShape({{"password", nullptr}, {"network", nullptr}, {"tls", &kTls}, {"multiplex", &kMultiplex},
                             {"transport", &kTransport}})},
      {"naive", routeShape({{"username", nullptr}, {"password", nullptr}, {"insecure_concurrency", nullptr},
                            {"extra_headers", &kHeaders}, {"udp_over_tcp", &kUdpOverTcp}, {"quic", nullptr},
                            {"quic_congestion_control", nullptr}, {"tls", &kTls}})},
      {"hysteria", routeShape({{"server_ports", nullptr}, {"hop_interval", nullptr}, {"up", nullptr},
                               {"up_mbps", nullptr}, {"down", nullptr}, {"down_mbps", nullptr}, {"obfs", nullptr},
                               {"auth", nullptr}, {"auth_str", nullptr}, {"recv_window_conn", nullptr},
                               {"recv_window", nullptr}, {"disable_mtu_discovery", nullptr}, {"network", nullptr},
                               {"tls", &kTls}})},
      {"hysteria2", routeShape({{"server_ports", nullptr}, {"hop_interval", nullptr}, {"up_mbps", nullptr},
                                {"down_mbps", nullptr}, {"obfs", &kObfs}, {"password", nullptr},
                                {"network", nullptr}, {"tls", &kTls}, {"brutal_debug", nullptr}})},
      {"shadowtls", routeShape({{"version", nullptr}, {"password", nullptr}, {"tls", &kTls}})},
      {"tuic", routeShape({{"uuid", nullptr}, {"password", nullptr}, {"congestion_control", nullptr},
                           {"udp_relay_mode", nullptr}, {"udp_over_stream", nullptr},
                           {"zero_rtt_handshake", nullptr}, {"heartbeat", nullptr}, {"network", nullptr},
                           {"tls", &kTls}})},
      {"vless", routeShape({{"uuid", nullptr}, {"flow", nullptr}, {"network", nullptr}, {"tls", &kTls},
                            {"packet_encoding", nullptr}, {"multiplex", &kMultiplex}, {"transport", &kTransport}})},
      {"anytls", routeShape({{"password", nullptr}, {"idle_session_check_interval", nullptr},
                             {"idle_session_timeout", nullptr}, {"min_idle_session", nullptr}, {"tls", &kTls}})},
      {"ssh", routeShape({{"user", nullptr}, {"password", nullptr}, {"private_key", nullptr},
                          {"private_key_passphrase", nullptr}, {"host_key", nullptr},
                          {"host_key_algorithms", nullptr}, {"client_version", nullptr}})},
      // A userspace endpoint only: "system" would have the core make a kernel interface of the
      // object's naming.
      {"wireguard", routeShape({{"address", nullptr}, {"private_key", nullptr}, {"peers", &kPeer}, {"mtu", nullptr},
                                {"listen_port", nullptr}, {"udp_timeout", nullptr}, {"workers", nullptr}})},
  };
  return kinds;
}

bool holdsObject(const Json& v) {
  if (v.is_object()) return true;
  return v.is_array() && std::ranges::any_of(v, holdsObject);
}

Result<> fits(const Json& v, const Shape* shape, const std::string& at) {
  if (!shape) {
    if (holdsObject(v)) return fail(fmt::format("«{}» — вложенный объект здесь не допускается", at));
    return {};
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i)
      VESK_TRY(fits(v[i], shape, fmt::format("{}[{}]", at, i)));
    return {};
  }
  if (!v.is_object()) return {};  // the core judges a plain value in an object's place itself
  for (const auto& [key, value] : v.items()) {
    const std::string place = at.empty() ? key : at + "." + key;
    if (shape->anyNames) {
      VESK_TRY(fits(value, nullptr, place));
      continue;
    }
    const auto member = shape->members.find(key);
    if (member == shape->members.end()) return fail(fmt::format("лишний член «{}»", place));
    VESK_TRY(fits(value, member->second, place));
  }
  return {};
}

// The cached configuration when the release key signed it.
std::optional<RemoteConfig> signedCache(const fs::path& remote, const PlayerFiles& player) {
  auto bytes = readPlayerFile(player.dataFolder, remote, kMaxConfig, player.account);
  auto signature = readPlayerFile(player.dataFolder, fs::path(remote).concat(".sig"), kMaxSignature, player.account);
  if (!bytes || !signature) return std::nullopt;
  auto cached = verifySignedConfig(*bytes, *signature);
  if (!cached) return std::nullopt;
  return std::move(*cached);
}

RemoteConfig builtinConfig() { return parseConfig(nullptr).value(); }

// "warp-" + entry point + "-" + port, as the check names a WARP route.
std::optional<std::pair<std::string, int64_t>> warpEntry(std::string_view id) {
  if (!id.starts_with("warp-")) return std::nullopt;
  id.remove_prefix(5);
  const size_t dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = id.substr(dash + 1);
  int64_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return std::pair{std::string(id.substr(0, dash)), port};
}

Result<Candidate> trustedNode(const std::string& id, const RemoteConfig& config) {
  for (size_t i = 0; i < config.Nodes.size(); ++i) {
    const Node& node = config.Nodes[i];
    Candidate route = nodeRoute(node, i);
    if (route.ID != id) continue;
    if (node.Disabled) return fail(fmt::format("узел «{}» отключён в конфигурации сообщества", id));
    if (auto ok = acceptNodeObject(route.Outbound); !ok) return std::unexpected(prefixed(fmt::format("узел «{}»: ", id), ok.error()));
    return route;
  }
  return fail(fmt::format("узла «{}» нет в конфигурации сообщества", id));
}

Result<Candidate> trustedWarp(const std::string& id, const RemoteConfig& config,
                              const std::function<Result<std::string>()>& warpText) {
  const auto entry = warpEntry(id);
  if (!entry) return fail(fmt::format("маршрут WARP «{}» не распознан", id));
  const auto& [ip, port] = *entry;
  if (std::ranges::find(config.Warp.Endpoints, ip) == config.Warp.Endpoints.end() ||
      std::ranges::find(config.Warp.Ports, port) == config.Warp.Ports.end())
    return fail(fmt::format("точки входа WARP {}:{} нет в конфигурации сообщества", ip, port));
  const std::string text = VESK_TRY(warpText());
  const WarpAccount account = VESK_TRY(readWarpAccount(text));
  return warpRoute(config, account, ip, port);
}

}  // namespace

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

RemoteConfig trustedConfig(const fs::path& remote, const PlayerFiles& player) {
  if (auto cached = signedCache(remote, player)) return std::move(*cached);
  return builtinConfig();
}

Result<std::string> routeArgument(const Candidate& route) {
  switch (route.Kind) {
    case RouteKind::Node: return "node:" + route.ID;
    case RouteKind::Warp: return "warp:" + route.ID;
    case RouteKind::Direct: break;
  }
  return fail("прямой маршрут идёт без ядра маршрутизации");
}

Result<Candidate> trustedRoute(const std::string& route, const RemoteConfig& config,
                               const std::function<Result<std::string>()>& warpText) {
  const size_t colon = route.find(':');
  const std::string kind = route.substr(0, colon), id = colon == std::string::npos ? "" : route.substr(colon + 1);
  if (kind == "node" && !id.empty()) return trustedNode(id, config);
  if (kind == "warp" && !id.empty()) return trustedWarp(id, config, warpText);
  return fail(fmt::format("маршрут «{}» не распознан", route));
}

Result<> acceptNodeObject(const std::string& outbound) {
  const auto doc = parseJson(outbound);
  if (!doc || !doc->is_object()) return fail("объект узла — не объект JSON");
  const Json type = doc->value("type", Json());
  const auto& kinds = nodeKinds();
  const auto kind = type.is_string() ? kinds.find(type.get<std::string>()) : kinds.end();
  if (kind == kinds.end()) return fail("«type» — такой вид узла не допускается");
  if (!gStandInKnobs) return fits(*doc, &kind->second, "");
  Json checked = *doc;
  checked.erase("fakecore");
  return fits(checked, &kind->second, "");
}

void acceptStandInKnobs() { gStandInKnobs = true; }

Result<fs::path> acceptCoreArchive(const fs::path& archive, const fs::path& remote, const fs::path& folder,
                                   const PlayerFiles& player) {
  auto bytes = readPlayerFile(player.dataFolder, archive, kMaxCoreDownload, player.account);
  if (!bytes) return std::unexpected(prefixed("архив ядра не прочитан: ", bytes.error()));
  const std::string digest = sha256Hex(*bytes);
  const auto named = [&](const RemoteConfig& c) { return !c.Core.SHA256.empty() && equalFoldAscii(c.Core.SHA256, digest); };
  const auto cached = signedCache(remote, player);
  if (!named(builtinConfig()) && !(cached && named(*cached)))
    return fail("архив ядра не тот, что назван в конфигурации сообщества (контрольная сумма не совпадает)");
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  VESK_TRY(extractCore(*bytes, folder));
  const fs::path exe = folder / pathFromUtf8(coreExeName());
  if (!fs::is_regular_file(exe)) return fail(fmt::format("в архиве ядра нет {}", coreExeName()));
  return exe;
}

}  // namespace vesk
