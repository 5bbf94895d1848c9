#include "singbox/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "net/socket.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/system.h"
#include "util/json.h"
#include "util/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kOutputCap = 262'144;

// The ports that leases hold (see PortLease).
std::mutex heldMu;
std::set<int> held;

std::string randomSuffix() {
  std::random_device random;
  return fmt::format("{:08x}{:04x}", random(), random() & 0xffff);
}

Result<fs::path> makeTempDir(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {
    const fs::path dir = parent / (prefix + randomSuffix());
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) break;
  }
  return fail(fmt::format("mkdir {}: {}", pathToUtf8(parent / (prefix + "*")), ec ? ec.message() : "exists"));
}

// A new file named prefix + random + suffix, readable by the owner only (it may hold keys).
Result<fs::path> makeTempFile(const fs::path& parent, const std::string& prefix, const std::string& suffix) {
  for (int i = 0; i < 100; ++i) {
    const fs::path file = parent / (prefix + randomSuffix() + suffix);
    std::ofstream out(file, std::ios::binary | std::ios::noreplace);
    if (!out) {
      std::error_code ec;
      if (fs::exists(file, ec)) continue;
      break;
    }
    out.close();
    std::error_code ec;
    fs::permissions(file, fs::perms(0600), fs::perm_options::replace, ec);
    return file;
  }
  return fail(fmt::format("open {}: не удалось создать файл", pathToUtf8(parent / (prefix + "*" + suffix))));
}

json object(std::initializer_list<std::pair<const char*, json>> members) {
  json o = json::object();
  for (const auto& [key, value] : members) o[key] = value;
  return o;
}

// A started probe core and which of its ports it listens on.
struct Launched {
  std::shared_ptr<singInstance> core;
  std::vector<bool> ready;
};

// partial: a core that listens on some of its ports when the time is up counts as started,
// with the rest not ready; otherwise it must listen on all of them. A core that exits before it
// is ready fails with CoreExited (worth another try on a fresh port), unlike one out of time.
Result<Launched> launchProbe(const fs::path& coreExe, const std::string& config, const std::vector<int>& ports,
                             bool partial = false) {
  auto dir = makeTempDir(runDir(), "probe-");
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A core that never started leaves no folder behind.
  const auto discard = [&dir](Error error) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    return std::unexpected(std::move(error));
  };
  const fs::path configPath = *dir / "config.json";
  if (auto w = writeFileAtomic(configPath, config, fs::perms(0600)); !w) return discard(w.error());

  auto child = startProcess(coreExe, {"run", "-c", pathToUtf8(configPath), "-D", pathToUtf8(*dir), "--disable-color"});
  if (!child) return discard(child.error());
  auto inst = std::make_shared<singInstance>();
  inst->cmd = std::move(*child);
  inst->dir = *dir;
  // Stopped on every way out but a successful start, a waiter that cannot be started included.
  ProbeGuard guard{inst};
  // The waiter: collects the output until the process closes it, then reaps the process, so
  // that once done is raised the output is complete.
  spawnTask("probe", [inst] {
    lockedWriter writer{inst->outMu, inst->out};
    for (std::string part = inst->cmd.readSome(); !part.empty(); part = inst->cmd.readSome()) writer.Write(part);
    (void)inst->cmd.wait();
    inst->done.fire();
  });

  // Ready only once the core itself listens on each port: a port that merely answers may be
  // another core's or another program's.
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  std::vector<bool> ready(ports.size(), false);
  while (true) {
    for (size_t i = 0; i < ports.size(); ++i)
      if (!ready[i]) ready[i] = listensOn(inst->cmd.pid(), ports[i]);
    if (std::ranges::all_of(ready, std::identity{}))
      return Launched{std::exchange(guard.probe, {}), std::move(ready)};
    // The core names the file it could not decode before its complaint; the player's result has
    // room for the complaint only.
    const auto words = [&] {
      return lastLines(replaceAll(inst->output(), "decode config at " + pathToUtf8(configPath) + ": ", ""), 6);
    };
    if (inst->done.fired()) return fail(ErrorKind::CoreExited, "ядро завершилось: " + words());
    if (std::chrono::steady_clock::now() >= deadline) {
      if (partial && std::ranges::any_of(ready, std::identity{}))
        return Launched{std::exchange(guard.probe, {}), std::move(ready)};
      return fail("ядро не запустилось: " + words());
    }
    std::this_thread::sleep_for(100ms);
  }
}

// A candidate's object retagged, and whether it goes among the endpoints.
struct RouteObject {
  json object;
  bool endpoint = false;
};

Result<RouteObject> routeObject(const Candidate& candidate, const std::string& tag) {
  auto route = retag(candidate.Outbound, tag);
  if (!route) return std::unexpected(prefixed(candidate.Name + ": ", route.error()));
  const json& type = (*route)["type"];
  const bool endpoint = candidate.Endpoint || (type.is_string() && (type == "wireguard" || type == "tailscale"));
  return RouteObject{std::move(*route), endpoint};
}

// The route's traffic enters at 127.0.0.1:port.
json mixedInbound(int port, const std::string& tag) {
  return object({{"listen", "127.0.0.1"}, {"listen_port", port}, {"tag", tag}, {"type", "mixed"}});
}

json routeRule(const std::string& inbound, const std::string& outbound) {
  return object({{"action", "route"}, {"inbound", json::array({inbound})}, {"outbound", outbound}});
}

}  // namespace

size_t lockedWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  if (buf.size() < kOutputCap) buf.append(bytes);
  return bytes.size();
}

void singInstance::Stop() {
  if (cmd.pid() == 0) return;
  cmd.kill();
  (void)done.waitFor(3s);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string singInstance::output() const {
  std::lock_guard lock(outMu);
  return out;
}

void stopProbe(const std::shared_ptr<singInstance>& instance) {
  if (instance) instance->Stop();
}

Result<json> retag(const std::string& objectJSON, const std::string& tag) {
  json o;
  try {
    o = json::parse(objectJSON);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!o.is_object()) return fail(fmt::format("json: cannot unmarshal {} into an object", o.type_name()));
  o["tag"] = tag;
  return o;
}

json directDnsServer(const std::string& dnsDirect) {
  return object({{"server", dnsDirect.empty() ? std::string("1.1.1.1") : dnsDirect},
                 {"tag", "dns-direct"},
                 {"type", "udp"}});
}

Result<std::string> buildProbeConfig(const Candidate& candidate, int port, const RemoteConfig& config) {
  auto route = routeObject(candidate, "proxy");
  if (!route) return std::unexpected(std::move(route.error()));

  json doc = object({
      {"dns", object({{"final", "dns-proxy"},
                      {"servers", json::array({object({{"detour", "proxy"},
                                                       {"server", config.Routing.DNSProxy},
                                                       {"tag", "dns-proxy"},
                                                       {"type", "udp"}}),
                                               object({{"detour", "proxy"},
                                                       {"server", "8.8.8.8"},
                                                       {"tag", "dns-proxy2"},
                                                       {"type", "udp"}}),
                                               directDnsServer(config.Routing.DNSDirect)})}})},
      {"inbounds", json::array({mixedInbound(port, "in")})},
      {"log", object({{"level", "warn"}, {"timestamp", true}})},
      {"route", object({{"auto_detect_interface", true},
                        {"default_domain_resolver", "dns-direct"},
                        {"final", "proxy"},
                        {"rules", json::array({routeRule("in", "proxy")})}})},
  });
  json outbounds = json::array({object({{"tag", "direct"}, {"type", "direct"}})});
  if (route->endpoint)
    doc["endpoints"] = json::array({std::move(route->object)});
  else
    outbounds.push_back(std::move(route->object));
  doc["outbounds"] = std::move(outbounds);
  return dumpJson(doc, 2);
}

Result<std::string> buildSharedProbeConfig(const std::vector<Candidate>& nodes, const std::vector<int>& ports,
                                           const RemoteConfig& config) {
  json servers = json::array(), dnsRules = json::array(), inbounds = json::array(), rules = json::array();
  json outbounds = json::array({object({{"tag", "direct"}, {"type", "direct"}})}), endpoints = json::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string proxy = fmt::format("proxy-{}", i + 1), in = fmt::format("in-{}", i + 1),
                      dns = fmt::format("dns-proxy-{}", i + 1);
    auto route = routeObject(nodes[i], proxy);
    if (!route) return std::unexpected(std::move(route.error()));
    (route->endpoint ? endpoints : outbounds).push_back(std::move(route->object));
    inbounds.push_back(mixedInbound(ports[i], in));
    rules.push_back(routeRule(in, proxy));
    // Each route's clients resolve names through that route alone, so no route's lookups depend
    // on another node.
    servers.push_back(
        object({{"detour", proxy}, {"server", config.Routing.DNSProxy}, {"tag", dns}, {"type", "udp"}}));
    dnsRules.push_back(object({{"action", "route"}, {"inbound", json::array({in})}, {"server", dns}}));
  }
  servers.push_back(directDnsServer(config.Routing.DNSDirect));
  json doc = object({
      // Every client query matches its inbound's rule; the rest are the core's own, which go
      // outside every route.
      {"dns", object({{"final", "dns-direct"}, {"rules", std::move(dnsRules)}, {"servers", std::move(servers)}})},
      {"inbounds", std::move(inbounds)},
      {"log", object({{"level", "warn"}, {"timestamp", true}})},
      {"outbounds", std::move(outbounds)},
      {"route", object({{"auto_detect_interface", true},
                        {"default_domain_resolver", "dns-direct"},
                        {"final", "direct"},
                        {"rules", std::move(rules)}})},
  });
  if (!endpoints.empty()) doc["endpoints"] = std::move(endpoints);
  return dumpJson(doc, 2);
}

PortLease& PortLease::operator=(PortLease&& other) noexcept {
  if (this != &other) {
    PortLease released(std::move(*this));
    ports_ = std::exchange(other.ports_, {});
  }
  return *this;
}

PortLease::~PortLease() {
  if (ports_.empty()) return;
  std::lock_guard lock(heldMu);
  for (int port : ports_) held.erase(port);
}

Result<PortLease> freePorts(int n) {
  // All listeners stay open until the last is taken, so the system hands out different ports. A
  // port that a lease holds is passed over, its listener kept open so that the system moves on:
  // while this listener has the port nobody else can be given it, and whoever had it before
  // entered it in held before letting it go.
  std::vector<Socket> listeners;
  std::vector<int> ports;
  while (std::ssize(ports) < n) {
    Socket l = VESK_TRY(Socket::listenTCP(NetAddr::ipv4(127, 0, 0, 1, 0)));
    const NetAddr local = VESK_TRY(l.localAddr());
    listeners.push_back(std::move(l));
    std::lock_guard lock(heldMu);
    if (!held.contains(local.port)) ports.push_back(local.port);
  }
  std::lock_guard lock(heldMu);
  held.insert(ports.begin(), ports.end());
  return PortLease(std::move(ports));
}

Result<std::shared_ptr<singInstance>> startProbe(const fs::path& coreExe, const std::string& config,
                                                 const std::vector<int>& ports) {
  auto probe = launchProbe(coreExe, config, ports);
  if (!probe) return std::unexpected(std::move(probe.error()));
  return std::move(probe->core);
}

Result<CandidateProbe> startCandidateProbe(const fs::path& coreExe, const Candidate& candidate, int port,
                                           const std::string& probeConfig, const RemoteConfig& config) {
  auto first = launchProbe(coreExe, probeConfig, {port});
  if (first) return CandidateProbe{.core = std::move(first->core), .port = port, .lease = {}};
  if (first.error().kind != ErrorKind::CoreExited) return std::unexpected(std::move(first.error()));
  logf("check: {}: {}; ещё одна попытка на другом порту", candidate.ID, first.error().text);
  auto fresh = freePorts(1);
  if (!fresh) return std::unexpected(std::move(first.error()));
  const int freshPort = fresh->ports().front();
  const std::string freshConfig = VESK_TRY(buildProbeConfig(candidate, freshPort, config));
  auto second = launchProbe(coreExe, freshConfig, {freshPort});
  if (!second) return std::unexpected(std::move(second.error()));
  return CandidateProbe{.core = std::move(second->core), .port = freshPort, .lease = std::move(*fresh)};
}

std::string lastLines(const std::string& text, int n) {
  const std::string trimmed = trimSpace(text);
  std::vector<std::string_view> lines;
  std::string_view rest = trimmed;
  while (true) {
    const size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const size_t keep = std::min(lines.size(), static_cast<size_t>(std::max(n, 0)));
  std::string out;
  for (size_t i = lines.size() - keep; i < lines.size(); ++i) {
    if (i > lines.size() - keep) out += " | ";
    out += lines[i];
  }
  return out;
}

Result<> checkCoreConfig(const fs::path& coreExe, const std::string& config) {
  const fs::path file = VESK_TRY(makeTempFile(runDir(), "check-", ".json"));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(config.data(), static_cast<std::streamsize>(config.size()));
  }
  struct Run {
    ChildProcess child;
    std::mutex mu;
    std::string out;
    StopSignal closed;
  };
  std::string runError;
  std::string output;
  auto child = startProcess(coreExe, {"check", "-c", pathToUtf8(file)});
  if (!child) {
    runError = child.error().text;
  } else {
    auto run = std::make_shared<Run>();
    run->child = std::move(*child);
    spawnTask("core-check", [run] {
      lockedWriter writer{run->mu, run->out};
      for (std::string part = run->child.readSome(); !part.empty(); part = run->child.readSome()) writer.Write(part);
      run->closed.fire();
    });
    const std::optional<int> code = run->child.wait(15s);
    if (!code) {
      run->child.kill();
      (void)run->child.wait();
      runError = "проверка не закончилась за 15 с";
    } else if (*code != 0) {
      runError = fmt::format("exit status {}", *code);
    }
    (void)run->closed.waitFor(3s);
    std::lock_guard lock(run->mu);
    output = run->out;
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (!runError.empty()) return fail(fmt::format("{}: {}", runError, lastLines(output, 4)));
  return {};
}

std::string shortError(std::string_view text) {
  if (text.size() <= 160) return std::string(text);
  return std::string(text.substr(0, 160)) + "…";
}

Result<SharedProbe> startSharedProbe(const fs::path& coreExe, const std::vector<Candidate>& nodes,
                                     const std::vector<int>& ports, const RemoteConfig& config) {
  const std::string probeConfig = VESK_TRY(buildSharedProbeConfig(nodes, ports, config));
  auto launched = launchProbe(coreExe, probeConfig, ports, true);
  if (!launched) return std::unexpected(std::move(launched.error()));
  return SharedProbe{std::move(launched->core), std::move(launched->ready)};
}

Result<SharedProbe> shareProbe(const fs::path& coreExe, const std::vector<Candidate>& candidates,
                               const std::vector<int>& ports, const RemoteConfig& config) {
  SharedProbe out{nullptr, std::vector<bool>(candidates.size(), false)};
  std::vector<size_t> sharable;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (retag(candidates[i].Outbound, "proxy")) sharable.push_back(i);
  if (sharable.size() < 2) return out;
  std::vector<Candidate> shared;
  std::vector<int> sharedPorts;
  for (const size_t i : sharable) {
    shared.push_back(candidates[i]);
    sharedPorts.push_back(ports[i]);
  }
  SharedProbe launched = VESK_TRY(startSharedProbe(coreExe, shared, sharedPorts, config));
  out.core = std::move(launched.core);
  for (size_t j = 0; j < sharable.size(); ++j) out.ready[sharable[j]] = launched.ready[j];
  return out;
}

}  // namespace vesk
