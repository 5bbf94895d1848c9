#include "check/run.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "app/log.h"
#include "check/nodes.h"
#include "check/probe.h"
#include "check/route.h"
#include "check/routes.h"
#include "check/state.h"
#include "check/warp_stage.h"
#include "config/config.h"
#include "config/settings.h"
#include "singbox/download.h"
#include "util/task.h"
#include "util/timefmt.h"
#include "warp/warp.h"

namespace vesk {
namespace {

// An exception that escaped a run: the run stops where it was, not done.
void endWithPanic(const std::string& text) {
  logf("check: panic: {}", text);
  withCheckState([&](CheckState& s) {
    s.Running = false;
    s.Error = text;
  });
}

// The passed result with the smallest ping among those the filter accepts; the first added wins a tie.
const CheckResult* fastestPassed(const std::vector<ResultPtr>& results, bool (*accept)(const CheckResult&)) {
  const CheckResult* best = nullptr;
  for (const auto& r : results)
    if (r->OK && accept(*r) && (!best || r->PingMs < best->PingMs)) best = r.get();
  return best;
}

bool anyRoute(const CheckResult&) { return true; }
bool isDirect(const CheckResult& r) { return r.Cand.Kind == RouteKind::Direct; }
bool notDirect(const CheckResult& r) { return r.Cand.Kind != RouteKind::Direct; }

}  // namespace

std::vector<Candidate> nodeCandidates(const RemoteConfig& config) {
  std::vector<Candidate> out;
  for (size_t i = 0; i < config.Nodes.size(); ++i) {
    const Node& n = config.Nodes[i];
    if (n.Disabled || n.Outbound.empty()) continue;
    out.push_back(nodeRoute(n, i));
  }
  return out;
}

bool startCheck() {
  bool started = false;
  withCheckState([&](CheckState& s) {
    if (s.Running) return;
    CheckState fresh;
    fresh.Running = true;
    fresh.Stage = "Подготовка…";
    fresh.Selected = s.Selected;
    s = std::move(fresh);
    started = true;
  });
  if (!started) return false;
  try {
    spawnTask("check", [] {
      try {
        runCheck();
      } catch (const std::exception& e) {
        endWithPanic(e.what());
      } catch (...) {
        endWithPanic("неизвестная ошибка");
      }
    });
  } catch (const std::exception& e) {
    // No run will end this one: a later request must be able to start again.
    withCheckState([&](CheckState& s) {
      s.Running = false;
      s.Error = e.what();
    });
    throw;
  }
  return true;
}

void runCheck() {
  const ConfigPtr conf = cfg();
  const auto start = std::chrono::steady_clock::now();
  logf("check: старт");
  const std::string server = serverEndpoint(*conf);

  setStage("Проверяем прямое соединение…", 0.05);
  auto direct = std::make_shared<CheckResult>(routeResult(directRoute()));
  testRoute(*direct, std::nullopt, server, *conf);
  addResult(direct);
  putCand(direct->Cand);

  auto core = ensureCore([](const std::string& text, double fraction) { setStage(text, 0.10 + 0.20 * fraction); });
  if (!core) {
    finishCheck(core.error().text);
    return;
  }

  const std::vector<Candidate> nodes = nodeCandidates(*conf);
  for (const Candidate& c : nodes) putCand(c);
  if (!nodes.empty()) {
    setStage(fmt::format("Проверяем серверы Vesk ({})…", nodes.size()), 0.35);
    testCandidatesTogether(*core, nodes, server, *conf);
  }

  if (conf->Warp.Enabled) {
    setStage("Подключаем Cloudflare WARP…", 0.55);
    auto account = loadOrRegisterWarp();
    if (!account) {
      addResult(std::make_shared<const CheckResult>(
          routeResult(warpRegistrationRoute(*conf), "WARP недоступен: " + humanNetErr(account.error().text))));
    } else {
      testWarp(*core, *account, server, *conf);
    }
  }

  // The line first: whoever sees the check end finds it in the log.
  logf("check: завершено за {}", goDuration(std::chrono::steady_clock::now() - start));
  finishCheck("");
}

void finishCheck(const std::string& error) {
  // Read before the check lock: no other lock is taken inside it.
  const ConfigPtr conf = cfg();
  const Settings settings = getSettings();
  const auto now = std::chrono::system_clock::now();
  withCheckState([&](CheckState& s) {
    s.Running = false;
    s.Done = true;
    s.Progress = 1;
    s.Error = error;
    s.FinishedAt = hhmm(now);

    static const std::vector<ResultPtr> none;
    const auto& results = s.Results ? *s.Results : none;
    const CheckResult* best = fastestPassed(results, anyRoute);
    const CheckResult* direct = fastestPassed(results, isDirect);
    const CheckResult* choice = best;
    if (best && direct &&
        (best == direct ||
         (!settings.ForceProxy &&
          direct->PingMs <= best->PingMs + static_cast<double>(conf->Check.PreferDirectMarginMs))))
      choice = direct;
    if (settings.ForceProxy && choice && isDirect(*choice))
      if (const CheckResult* proxied = fastestPassed(results, notDirect)) choice = proxied;

    if (!choice) {
      s.Best.clear();
      s.Selected.clear();
      s.Stage = "Нет рабочего маршрута";
      s.Summary = "Ни один маршрут не дал доступ ко всем адресам Rockstar и RedM.";
      return;
    }
    s.Best = choice->Cand.ID;
    s.Selected = choice->Cand.ID;
    if (settings.ManualRoute && !settings.LastRoute.empty())
      for (const auto& r : results)
        if (r->Cand.ID == settings.LastRoute && r->OK) s.Selected = settings.LastRoute;
    s.Stage = "Готово";
    s.Summary = fmt::format("Лучший маршрут: {} — {} мс", choice->Cand.Name, fixed0(choice->PingMs));
  });
}

}  // namespace vesk
