#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <shared_mutex>

#include "app/app.h"
#include "app/embedded.h"
#include "app/log.h"
#include "config/cache.h"
#include "net/address.h"
#include "net/http.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/task.h"

namespace vesk {
namespace {

// Guards gConfig and gSource, which change together. A caller that asks for cfg() and then
// configSource() locks twice, so a publish may fall between the two answers.
std::shared_mutex gConfigLock;
ConfigPtr gConfig;
std::string gSource = "встроенный";
// Unset means the built-in key applies. No lock covers it, so it has to be set before loadConfig
// starts the background task that reads it.
std::optional<std::string> gReleaseKey;

constexpr size_t kSignatureLimit = 4096;

Result<> readTarget(const Json& v, CheckTarget& t) {
  const std::array<JsonField, 4> fields{{
      {"name", into(t.Name)},
      {"group", into(t.Group)},
      {"url", into(t.URL)},
      {"required", into(t.Required)},
  }};
  return readObject(v, fields);
}

Result<> readNode(const Json& v, Node& n) {
  const std::array<JsonField, 6> fields{{
      {"id", into(n.ID)},
      {"name", into(n.Name)},
      {"region", into(n.Region)},
      {"kind", into(n.Kind)},
      {"disabled", into(n.Disabled)},
      // Kept as given, null included, and handed to the routing core later.
      {"outbound", [&n](const Json& o) -> Result<> {
         n.Outbound = dumpJson(o);
         return {};
       }},
  }};
  return readObject(v, fields);
}

// Writes into c as it stands, which lets parseConfig call it twice: the built-in text first, then
// the given document over it. An error may leave c partly written, so callers must not use the
// record after one.
Result<> decodeOver(const Json& doc, RemoteConfig& c) {
  const std::array<JsonField, 12> fields{{
      {"configVersion", into(c.ConfigVersion)},
      {"server", intoObject({{"name", into(c.Server.Name)},
                         {"address", into(c.Server.Address)},
                         {"port", into(c.Server.Port)}})},
      {"marker", intoObject({{"enabled", into(c.Marker.Enabled)}, {"token", into(c.Marker.Token)}})},
      {"redm", intoObject({{"args", into(c.RedM.Args)}, {"downloadUrl", into(c.RedM.DownloadURL)}})},
      {"site", intoObject({{"base", into(c.Site.Base)}, {"fallback", into(c.Site.Fallback)}})},
      {"links", into(c.Links)},
      {"update", intoObject({{"base", into(c.Update.Base)}, {"publicKey", into(c.Update.PublicKey)}})},
      {"core", intoObject({{"version", into(c.Core.Version)},
                       {"urls", into(c.Core.URLs)},
                       {"sha256", into(c.Core.SHA256)}})},
      {"check", intoObject({{"targets", [&c](const Json& v) { return readList(v, c.Check.Targets, readTarget); }},
                        {"timeoutMs", into(c.Check.TimeoutMs)},
                        {"preferDirectMarginMs", into(c.Check.PreferDirectMarginMs)},
                        {"pingSamples", into(c.Check.PingSamples)}})},
      {"routing", intoObject({{"processRegex", into(c.Routing.ProcessRegex)},
                          {"processNames", into(c.Routing.ProcessNames)},
                          {"proxyDomains", into(c.Routing.ProxyDomains)},
                          {"proxyCidrs", into(c.Routing.ProxyCIDRs)},
                          {"resolveHosts", into(c.Routing.ResolveHosts)},
                          {"staticNets", into(c.Routing.StaticNets)},
                          {"resolveDns", into(c.Routing.ResolveDNS)},
                          {"publicDns", into(c.Routing.PublicDNS)},
                          {"dnsDirect", into(c.Routing.DNSDirect)},
                          {"dnsProxy", into(c.Routing.DNSProxy)},
                          {"tunMtu", into(c.Routing.TunMTU)}})},
      {"warp", intoObject({{"enabled", into(c.Warp.Enabled)},
                       {"endpoints", into(c.Warp.Endpoints)},
                       {"ports", into(c.Warp.Ports)},
                       {"maxProbes", into(c.Warp.MaxProbes)},
                       {"name", into(c.Warp.Name)}})},
      {"nodes", [&c](const Json& v) { return readList(v, c.Nodes, readNode); }},
  }};
  return readObject(doc, fields);
}

Result<> decodeText(std::string_view text, RemoteConfig& c) {
  return decodeOver(VESK_TRY(parseJson(text)), c);
}

// Runs after both decodes, so it also catches a number that the document itself set too low: a
// timeoutMs of -5 becomes 7000, just like a missing one. PreferDirectMarginMs is left alone, so 0
// stays a usable margin.
void fillGaps(RemoteConfig& c) {
  if (c.Server.Port == 0) c.Server.Port = 30120;
  if (c.Check.TimeoutMs < 1) c.Check.TimeoutMs = 7000;
  if (c.Check.PingSamples < 1) c.Check.PingSamples = 5;
  if (c.Routing.TunMTU < 1) c.Routing.TunMTU = 1400;
  if (c.Warp.MaxProbes < 1) c.Warp.MaxProbes = 8;
}

// Keeps the entries that ok accepts and records the others, so that one bad entry costs only
// itself and not the routing core's start.
template <typename T, typename Ok>
void keepUsable(std::vector<T>& values, const char* place, const char* why, Ok ok, std::vector<RefusedValue>& refused) {
  // The predicate records an entry before erase_if removes it, so the text is formatted from the
  // intact value. With the ports 0, 443 and 70000 the list keeps 443, and refused gains "0" and
  // "70000".
  std::erase_if(values, [&](const T& v) {
    if (ok(v)) return false;
    refused.push_back({place, fmt::format("{}", v), why});
    return true;
  });
}

// What the routing core cannot decode: a network without its prefix length, a DNS server the
// tunnel routes as an IPv4 host, a port outside the UDP range.
void leaveOutRefused(RemoteConfig& c) {
  const auto prefix = [](const std::string& v) { return isPrefix(v); };
  keepUsable(c.Routing.StaticNets, "routing.staticNets", "нужна сеть с длиной префикса (a.b.c.d/n)", prefix, c.Refused);
  keepUsable(c.Routing.ProxyCIDRs, "routing.proxyCidrs", "нужна сеть с длиной префикса (a.b.c.d/n)", prefix, c.Refused);
  keepUsable(c.Routing.PublicDNS, "routing.publicDns", "нужен IPv4-адрес",
             [](const std::string& v) { return isIPv4(v); }, c.Refused);
  keepUsable(c.Warp.Ports, "warp.ports", "порт вне 1–65535", [](int64_t p) { return p >= 1 && p <= 65535; }, c.Refused);
}

// True when a download address's file name is a Windows release archive.
bool namesWindowsArchive(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    // The query and fragment are cut off first, so that a slash or a word inside them cannot pass
    // for the file name. "a/windows/core.zip?os=windows" yields "core.zip" and does not match,
    // because directories do not count either. Without any slash, rfind gives npos, and adding 1
    // wraps to 0, which takes the whole path.
    const std::string_view path = std::string_view(url).substr(0, url.find_first_of("?#"));
    const std::string_view file = path.substr(path.rfind('/') + 1);
    if (toLowerAscii(file).find("windows") != std::string::npos) return true;
  }
  return false;
}

std::string configURL(const RemoteConfig& c) {
  // Trailing slashes are removed from the copy, so "site", "site/" and "site//" all give
  // "site/config.json".
  std::string base = c.Update.Base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/config.json";
}

std::filesystem::path signaturePath(const std::filesystem::path& file) {
  auto sig = file;
  // += appends to the file name itself, whereas /= would make ".sig" an entry inside a directory
  // of that name.
  sig += ".sig";
  return sig;
}

// The newest configVersion accepted with a valid signature, kept beside the cache so that losing
// or replacing the cache does not lower it; 0 when none was.
std::filesystem::path floorPath() { return dataDir() / "config.version"; }

// A missing, empty, malformed or overflowing file counts as 0. The whole trimmed text must be a
// number: "12" with a line feed gives 12, while "12x" gives 0 because parsing stops before the
// end.
int64_t acceptedFloor() {
  const std::string text = trimSpace(readFile(floorPath()).value_or(""));
  int64_t floor = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), floor);
  return ec == std::errc() && end == text.data() + text.size() ? floor : 0;
}

// A signed configuration older than the newest one accepted would bring back what the community
// took away (a node, a core): refused. Unsigned builds take what they get.
Result<> notOlderThanAccepted(int64_t version, int64_t floor) {
  // An equal version passes, so fetching the same document again is accepted: with a floor of 7,
  // versions 7 and 8 pass and 6 is refused.
  if (releaseKey().empty() || version >= floor) return {};
  return fail(fmt::format("версия {} старее принятой {}", version, floor));
}

// floor: the version of the cached copy in use (0 for the built-in one, whose number sets none).
void fetchConfig(std::string url, std::filesystem::path cachePath, int64_t floor) {
  // Each failed download, parse or check logs and returns before anything is written or published,
  // so the configuration from loadConfig stays in use.
  auto body = httpGetBytes(url, std::chrono::seconds(10), 1'048'576);
  if (!body) {
    logf("config: не удалось скачать {}: {}", url, body.error().text);
    return;
  }
  // Parsing has to come before the signature check, because the signature is verified for the
  // configVersion that the document states. Until that check passes, the parsed record is neither
  // cached nor published.
  auto parsed = parseConfig(&*body);
  if (!parsed) {
    logf("config: ошибка разбора: {}", parsed.error().text);
    return;
  }
  const int64_t version = parsed->ConfigVersion;
  auto signature = fetchSignatureFor(url, "config.json", std::to_string(version), *body);
  if (!signature) {
    logf("config: {} отклонён: {}", url, signature.error().text);
    return;
  }
  // The larger floor counts, since either source can be missing or behind: a cached copy at 5 and
  // a recorded 7 refuse version 6.
  if (auto fresh = notOlderThanAccepted(version, std::max(floor, acceptedFloor())); !fresh) {
    logf("config: {} отклонён: {}", url, fresh.error().text);
    return;
  }
  // An empty signature here means that no release key is built in, so an unsigned build never
  // raises the floor. With the floor written ahead of the cache, a crash in between leaves an
  // older cache below it, which readCachedConfig then refuses.
  if (!signature->empty()) (void)writeFileAtomic(floorPath(), std::to_string(version));
  // The signature first: a crash between the two leaves a pair that fails the check, never an
  // unsigned cache that passes it.
  if (!signature->empty()) (void)writeFileAtomic(signaturePath(cachePath), *signature);
  (void)writeFileAtomic(cachePath, *body, std::filesystem::perms(0600));  // node credentials
  // Counted now because the next line moves the record away.
  size_t nodes = parsed->Nodes.size();
  publishConfig(std::move(*parsed), "сайт");
  logf("config: загружен с сайта (v{}, узлов: {})", version, nodes);
}

}  // namespace

std::string RemoteConfig::expand(std::string_view text) const {
  const std::array<std::pair<std::string_view, std::string>, 5> table{{
      {"{address}", Server.Address},
      {"{port}", std::to_string(Server.Port)},
      {"{version}", std::string(kVersion)},
      {"{token}", Marker.Token},
      {"{ver}", Core.Version},
  }};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [key, value] : table) {
        // The closing brace is part of each key, so "{ver}" cannot match the start of "{version}".
        // An inserted value is not scanned again, and an unknown name is copied as it is: with
        // port 30120, "{port}{x}" becomes "30120{x}".
        if (text.substr(i, key.size()) == key) {
          out += value;
          i += key.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

Result<RemoteConfig> parseConfig(const std::string* bytes) {
  RemoteConfig c;
  VESK_TRY(decodeText(builtinConfigText(), c));
  // Copied before the given document can overwrite it, so that the choice of core below can be
  // undone.
  const auto builtinCore = c.Core;
  if (bytes) {
    // Only a null pointer asks for the built-in configuration; an empty file or download is an
    // error, so it cannot pass for a valid document.
    if (bytes->empty()) return fail("unexpected end of JSON input");
    VESK_TRY(decodeText(*bytes, c));
  }
  // The community publishes the Windows core and its digest; another build cannot run that
  // archive and keeps the core its own built-in configuration names.
  if (!kWindowsBuild && namesWindowsArchive(c.Core.URLs)) c.Core = builtinCore;
  // Must follow both decodes, because either may have written its own publicKey into the record.
  c.Update.PublicKey = releaseKey();
  fillGaps(c);
  leaveOutRefused(c);
  return c;
}

void publishConfig(RemoteConfig config, std::string source) {
  // Logging comes before the move that empties config, and the snapshot is built before the lock
  // is taken, so readers wait only for the two assignments.
  for (const RefusedValue& r : config.Refused)
    logf("config: {} «{}» пропущено: {}", r.Place, r.Value, r.Why);
  auto ptr = std::make_shared<const RemoteConfig>(std::move(config));
  std::unique_lock lock(gConfigLock);
  gConfig = std::move(ptr);
  gSource = std::move(source);
}

void loadConfig() {
  auto builtin = parseConfig(nullptr);
  // With no built-in configuration there is nothing to fall back on, and cfg() could not keep its
  // promise of a non-null result, so the process stops here. A bad cached copy merely leaves the
  // built-in one chosen.
  if (!builtin) {
    logf("config: встроенная конфигурация повреждена: {}", builtin.error().text);
    std::abort();
  }
  RemoteConfig chosen = std::move(*builtin);
  std::string source = "встроенный";
  if (releaseKey().empty()) logf("config: ключ выпусков не встроен — конфигурация и обновления не проверяются подписью");
  auto cachePath = configCachePath();
  int64_t floor = 0;
  if (auto cached = readCachedConfig(cachePath)) {
    chosen = std::move(*cached);
    source = "кэш";
    floor = chosen.ConfigVersion;
  }
  // Taken before chosen is moved, and from the chosen copy, so a cached configuration's
  // update.base decides where the next one is fetched.
  std::string url = configURL(chosen);
  // Published before the task starts: in the other order a quick fetch could be overwritten by
  // this older copy.
  publishConfig(std::move(chosen), std::move(source));
  // The task may outlive this call, so it captures its values by copy.
  spawnTask("config", [url, cachePath, floor] { fetchConfig(url, cachePath, floor); });
}

ConfigPtr cfg() {
  // Copying the pointer under the shared lock gives the caller its own reference, so the snapshot
  // outlives a later publish. Work that needs consistent values should keep one pointer rather
  // than call cfg() repeatedly.
  std::shared_lock lock(gConfigLock);
  return gConfig;
}

std::string configSource() {
  std::shared_lock lock(gConfigLock);
  return gSource;
}

std::filesystem::path configCachePath() { return dataDir() / "config.cache.json"; }

Result<RemoteConfig> verifySignedConfig(const std::string& bytes, const std::string& signature) {
  if (releaseKey().empty()) return fail("ключ выпусков не встроен");
  // The version must be read from the bytes before they can be verified, so a document that does
  // not parse fails here without a signature check.
  RemoteConfig parsed = VESK_TRY(parseConfig(&bytes));
  VESK_TRY(verifyRelease("config.json", std::to_string(parsed.ConfigVersion), bytes, signature, releaseKey()));
  return parsed;
}

std::optional<RemoteConfig> readCachedConfig(const std::filesystem::path& path) {
  auto cached = readFile(path);
  // An unreadable or unparsable copy is dropped without a log line; a failed signature or version
  // check is logged. Either way loadConfig carries on with the built-in configuration.
  if (!cached) return std::nullopt;
  auto parsed = parseConfig(&*cached);
  if (!parsed) return std::nullopt;
  if (!releaseKey().empty()) {
    auto sig = readFile(signaturePath(path));
    // A missing signature file counts the same as one that does not verify.
    if (!sig || !verifySignedConfig(*cached, *sig)) {
      logf("config: кэш без действующей подписи не используется");
      return std::nullopt;
    }
    if (auto fresh = notOlderThanAccepted(parsed->ConfigVersion, acceptedFloor()); !fresh) {
      logf("config: кэш не используется: {}", fresh.error().text);
      return std::nullopt;
    }
  }
  return std::move(*parsed);
}

const std::string& releaseKey() {
  // Decodes the built-in text directly instead of through parseConfig, which calls releaseKey
  // itself and would re-enter this static's initialisation.
  static const std::string builtin = [] {
    RemoteConfig c;
    (void)decodeText(builtinConfigText(), c);
    return c.Update.PublicKey;
  }();
  return gReleaseKey ? *gReleaseKey : builtin;
}

void setReleaseKey(std::string key) { gReleaseKey = std::move(key); }

Result<std::string> fetchSignatureFor(const std::string& url, std::string_view kind, std::string_view version,
                                      std::string_view body) {
  if (releaseKey().empty()) return std::string();
  auto signature = httpGetBytes(url + ".sig", std::chrono::seconds(10), kSignatureLimit);
  if (!signature) return std::unexpected(prefixed("нет подписи: ", signature.error()));
  VESK_TRY(verifyRelease(kind, version, body, *signature, releaseKey()));
  return std::move(*signature);
}

}  // namespace vesk
