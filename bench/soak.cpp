// Soak: the launcher with a routed game session running and the page polling, for a long time. Resident
// memory, threads and open handles must stay flat. Usage: soak [seconds] (default 1800).
// Prints one line per sample and a summary; exits 1 when a figure grew or the session fell over.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "faults/harness.h"
#include "support/corefixture.h"
#include "support/fakes/game_server.h"
#include "support/testenv.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace vesk;
using namespace vesk::faults;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

int failWith(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  return 1;
}

std::optional<Json> getJson(httplib::Client& c, const std::string& path) {
  auto r = c.Get(path);
  if (!r || r->status != 200) return std::nullopt;
  auto doc = parseJson(r->body);
  return doc ? std::optional<Json>(*doc) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::atol(argv[1]) : 1800;
  vesk::test::TempDir base;
  // However the run ends: whatever is left under this data directory (core mode, the routing
  // core, the game) goes before the folder does.
  struct Cleanup {
    const fs::path& dir;
    ~Cleanup() {
      for (pid_t pid : processesWith(dir.string())) kill(pid, SIGKILL);
    }
  } cleanup{base.path()};
  fakes::FakeGameServer game;

  // A stand-in game: a script named like the game, so that the session sees it running.
  const auto redm = base.path() / "game" / "RedM.exe";
  vesk::test::spit(redm, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  chmod(redm.c_str(), 0755);
  const std::string config = dumpJson(Json{
      {"server", {{"address", "127.0.0.1"}, {"port", game.port()}}},
      {"check", {{"targets", Json::array({{{"name", "Vesk"}, {"group", "Vesk"},
                                           {"url", "http://{address}:{port}/info.json"}, {"required", true}}})},
                 {"timeoutMs", 2000}}},
      {"warp", {{"enabled", false}}},
      // One node through the stand-in routing core; nothing is looked up outside this machine.
      {"routing", {{"resolveHosts", Json::array()}, {"resolveDNS", Json::array()}}},
      {"nodes", Json::array({{{"id", "n1"}, {"name", "Узел"}, {"outbound", {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1}}}}})},
  });
  // The proxy route is forced, so that the session runs core mode and its routing core.
  vesk::test::spit(base.path() / "VESK Launcher" / "settings.json",
                      dumpJson(Json{{"autoCheck", false}, {"forceProxy", true}, {"redmPath", redm.string()}}));
  writeLoopbackConfig(base.path(), config);
  vesk::fakes::LoopbackHttp coreServer;
  serveSignedStandInCore(base.path(), coreServer);

  LauncherProcess launcher({.base = base.path(), .exe = VESK_SIGNED_EXE, .env = {"VESK_NOELEVATE=1"}});
  if (!launcher.waitReady()) return failWith("no ui.json");
  auto page = launcher.client(10s);

  // A check, then play on the route it offers.
  if (auto r = page.Post("/api/check"); !r || r->status != 200) return failWith("check refused");
  std::optional<Json> state;
  if (!test::waitUntil(
          [&] {
            state = getJson(page, "/api/state");
            return state && !(*state)["check"].value("running", true);
          },
          60s))
    return failWith("the check did not end");
  const std::string selected = (*state)["check"].value("selected", "");
  if (selected.empty()) return failWith("the check offered no route: " + dumpJson((*state)["check"]));
  if (auto r = page.Post("/api/play"); !r || r->status != 200)
    return failWith("play refused: " + (r ? r->body : httplib::to_string(r.error())));
  if (!test::waitUntil(
          [&] {
            state = getJson(page, "/api/state");
            return state && (*state)["tunnel"].value("state", "") == "running" && (*state)["tunnel"].value("game", false);
          },
          30s))
    return failWith("no running session: " + (state ? dumpJson((*state)["tunnel"]) : std::string("no state")));
  std::printf("soak: session on route %s, %ld s of polling\n", selected.c_str(), seconds);

  // The page: state every 0.5 s with the last notice id seen, the server status every 30 s.
  struct Sample {
    long at;
    Usage u;
  };
  std::vector<Sample> samples;
  long polls = 0, failures = 0;
  int64_t since = 0;
  const auto start = Clock::now();
  auto nextSample = start, nextStatus = start;
  std::printf("%8s %10s %8s %6s\n", "seconds", "rss KiB", "threads", "fds");
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    auto s = getJson(page, "/api/state?since=" + std::to_string(since));
    ++polls;
    if (!s) {
      ++failures;
    } else if ((*s)["notices"].is_array() && !(*s)["notices"].empty()) {
      since = (*s)["notices"].back().value("id", since);
    }
    if (Clock::now() >= nextStatus) {
      (void)page.Get("/api/site?p=/api/server-status");
      nextStatus += 30s;
    }
    if (Clock::now() >= nextSample) {
      if (auto u = usageOf(launcher.pid())) {
        const long at = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        samples.push_back({at, *u});
        std::printf("%8ld %10ld %8d %6d\n", at, u->rssKiB, u->threads, u->fds);
        std::fflush(stdout);
      }
      nextSample += std::chrono::seconds(std::max(2L, seconds / 30));
    }
    std::this_thread::sleep_for(500ms);
  }
  state = getJson(page, "/api/state");
  const bool stillRunning = state && (*state)["tunnel"].value("state", "") == "running";
  (void)page.Post("/api/stop");

  if (samples.size() < 4) return failWith("too few samples");
  // The first quarter warms up; after it nothing may keep growing.
  const size_t from = samples.size() / 4;
  auto [minRss, maxRss] = std::minmax_element(samples.begin() + static_cast<long>(from), samples.end(),
                                              [](const Sample& a, const Sample& b) { return a.u.rssKiB < b.u.rssKiB; });
  auto [minThr, maxThr] = std::minmax_element(samples.begin() + static_cast<long>(from), samples.end(),
                                              [](const Sample& a, const Sample& b) { return a.u.threads < b.u.threads; });
  auto [minFd, maxFd] = std::minmax_element(samples.begin() + static_cast<long>(from), samples.end(),
                                            [](const Sample& a, const Sample& b) { return a.u.fds < b.u.fds; });
  std::printf("soak: %ld polls, %ld failed; after warm-up rss %ld..%ld KiB, threads %d..%d, fds %d..%d; session %s\n",
              polls, failures, minRss->u.rssKiB, maxRss->u.rssKiB, minThr->u.threads, maxThr->u.threads,
              minFd->u.fds, maxFd->u.fds, stillRunning ? "running" : "gone");
  // Short-lived threads (a live ping, a site fetch) may be caught in a sample: a small band is
  // allowed, a trend is not.
  if (failures > 0) return failWith("polls failed");
  if (!stillRunning) return failWith("the session ended");
  if (samples.back().u.rssKiB > samples[from].u.rssKiB + samples[from].u.rssKiB / 10 + 4096)
    return failWith("resident memory grew");
  if (maxThr->u.threads > minThr->u.threads + 3) return failWith("threads grew");
  if (maxFd->u.fds > minFd->u.fds + 3) return failWith("open handles grew");
  return 0;
}
