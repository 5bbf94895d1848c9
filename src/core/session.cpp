#include "core/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/notices.h"
#include "check/gamequery.h"
#include "check/history.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/control.h"
#include "core/tunnel.h"
#include "redm/redm.h"
#include "util/timefmt.h"

namespace vesk {
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCoreLost = "ядро маршрута завершилось без отчёта — маршрут не работает";

std::mutex gTunnelLock;  // guards gTunnel
TunnelStatus gTunnel;

std::mutex gSessionLock;
std::shared_ptr<StopSignal> gSession;

std::mutex gTimingLock;
SessionTimings gTimings;

SessionTimings timings() {
  std::lock_guard lock(gTimingLock);
  return gTimings;
}

void setTunnel(const std::function<void(TunnelStatus&)>& change) {
  std::lock_guard lock(gTunnelLock);
  change(gTunnel);
}

// The outage bookkeeping of one session, shared by its live pings; guarded by the status lock.
struct Outage {
  int lostInRow = 0;
  bool warned = false;
};

constexpr int kLostForOutage = 3;

double tenths(double v) { return std::round(v * 10) / 10; }

// Adds a live ping to the series and warns once per outage: after three lost pings in a row
// while the game runs, and again when the route answers. The warning goes out within the status
// change, so whoever sees the ping that decided it finds its notice too.
void recordPing(Outage& outage, double at, std::optional<double> ms, size_t cap) {
  setTunnel([&](TunnelStatus& t) {
    if (t.State != TunnelState::Running) return;
    // In order of start even when a slow ping ends after a later one.
    const PingPoint point{tenths(at), ms ? std::optional(tenths(*ms)) : std::nullopt};
    t.Pings.insert(std::ranges::upper_bound(t.Pings, point.At, {}, &PingPoint::At), point);
    if (t.Pings.size() > cap) t.Pings.erase(t.Pings.begin(), t.Pings.end() - static_cast<std::ptrdiff_t>(cap));
    if (ms) {
      t.PingMs = *ms;
      outage.lostInRow = 0;
      if (outage.warned) {
        logf("session: маршрут снова отвечает, {:.0f} мс", *ms);
        notify("success", "Маршрут снова отвечает", fmt::format("Пинг до сервера: {:.0f} мс.", *ms));
      }
      outage.warned = false;
    } else if (++outage.lostInRow >= kLostForOutage && t.Game && !outage.warned) {
      outage.warned = true;
      logf("session: маршрут не отвечает ({} пинга подряд потеряны)", kLostForOutage);
      notify("error", "Маршрут не отвечает",
             "Возможно, маршрут заблокирован. Остановите маршрут и запустите проверку заново.");
    }
  });
}

std::string_view stateText(TunnelState s) {
  switch (s) {
    case TunnelState::Idle: return "idle";
    case TunnelState::Starting: return "starting";
    case TunnelState::Running: return "running";
    case TunnelState::Error: return "error";
  }
  return "";
}

// The session from here on: a stop signal of its own, which ends the previous session's
// monitor, and a monitor that follows the game.
void followSession(bool gameLaunched) {
  auto stop = newSessionSignal();
  spawnTask("session", [stop, gameLaunched] { sessionMonitor(stop, gameLaunched); });
}

void playFlow(const Candidate& cand, const std::function<void()>& closeWindow) {
  const bool direct = cand.Kind == RouteKind::Direct;
  if (!direct) {
    if (auto started = startTunnel(cand); !started) {
      const std::string text = started.error().text;
      logf("play: {}", text);
      setTunnel([&](TunnelStatus& t) {
        t.State = TunnelState::Error;
        t.Error = text;
        notify("error", "Не удалось включить маршрут", text);
      });
      return;
    }
  }
  setTunnel([](TunnelStatus& t) {
    t.State = TunnelState::Running;
    t.Since = hhmm(std::chrono::system_clock::now());
    t.Error.clear();
  });

  const auto launched = launchRedM();
  if (!launched) {
    notify("error", "RedM не запущен", launched.error().text);
  } else {
    std::string text = "Подключаемся к " + cfg()->Server.Name;
    // a route's name is a place ("Германия · Франкфурт"), which does not take the case «через» asks for
    if (!direct) text += " через маршрут «" + cand.Name + "»";
    notify("success", "Запускаем RedM", text);
  }
  followSession(launched.has_value());

  if (getSettings().CloseOnPlay) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    closeWindow();
  }
}

}  // namespace

Json toJson(const TunnelStatus& t) {
  Json j;
  j["state"] = stateText(t.State);
  j["route"] = t.Route;
  j["routeName"] = t.RouteName;
  if (!t.Since.empty()) j["since"] = t.Since;
  if (!t.Error.empty()) j["error"] = t.Error;
  j["pingMs"] = t.PingMs;
  j["game"] = t.Game;
  j["direct"] = t.Direct;
  if (t.State == TunnelState::Running) {
    Json pings = Json::array();
    for (const auto& p : t.Pings) pings.push_back(Json::array({p.At, p.Ms ? Json(*p.Ms) : Json()}));
    j["pings"] = std::move(pings);
  }
  return j;
}

TunnelStatus getTunnel() {
  std::lock_guard lock(gTunnelLock);
  return gTunnel;
}

bool beginPlay(const Candidate& cand, double pingMs, std::function<void()> closeWindow) {
  // Of two plays at once only one gets past here.
  bool accepted = false;
  setTunnel([&](TunnelStatus& t) {
    if (holdsRoute(t.State)) return;
    t = TunnelStatus{};
    t.State = TunnelState::Starting;
    t.Route = cand.ID;
    t.RouteName = cand.Name;
    t.PingMs = pingMs;
    t.Direct = cand.Kind == RouteKind::Direct;
    accepted = true;
  });
  if (!accepted) return false;
  spawnTask("play", [cand, closeWindow = std::move(closeWindow)] { playFlow(cand, closeWindow); });
  return true;
}

void stopPlay() {
  const auto stopped = stopTunnel();
  fireSessionSignal();
  if (!stopped) {
    // The route still runs: saying that traffic goes direct again would be false.
    setTunnel([&](TunnelStatus& t) {
      t.State = TunnelState::Error;
      t.Error = stopped.error().text;
    });
    notify("error", "Маршрут не отключён", stopped.error().text);
  } else {
    setTunnel([](TunnelStatus& t) { t = TunnelStatus{}; });
    notify("info", "Маршрут отключён", "Трафик RedM снова идёт напрямую.");
  }
}

void restoreTunnelState() {
  const auto corePid = takeOverRunningCore();
  if (!corePid) return;
  logf("ui: найдено работающее ядро pid={} — продолжаем сессию", *corePid);
  setTunnel([](TunnelStatus& t) {
    t = TunnelStatus{};
    t.State = TunnelState::Running;
    t.RouteName = "активный маршрут";
    t.Since = hhmm(std::chrono::system_clock::now());
  });
  followSession(false);
}

void sessionMonitor(std::shared_ptr<StopSignal> stop, bool gameLaunched) {
  const SessionTimings timing = timings();
  const Clock::time_point began = Clock::now();
  const auto outage = std::make_shared<Outage>();
  const SessionMemory memory(getTunnel().Route);
  Clock::time_point lastPing{};    // zero before the first live ping
  Clock::time_point gameGoneAt{};  // zero while the game runs or before it was seen
  bool gameSeen = false;
  LostCoreWatch watch;
  // A stop or a new play may have moved the status on since the copy. The notice is posted within
  // the status change, so whoever sees the status finds its notice too.
  const auto failSession = [](const std::string& title, const std::string& text, bool onlyWhileRunning) {
    setTunnel([&](TunnelStatus& t) {
      if (onlyWhileRunning && t.State != TunnelState::Running) return;
      t.State = TunnelState::Error;
      t.Error = text;
      notify("error", title, text);
    });
  };
  while (!stop->waitFor(timing.Turn)) {
    const bool game = gameRunning();
    setTunnel([&](TunnelStatus& t) { t.Game = game; });
    const TunnelStatus status = getTunnel();

    if (status.State == TunnelState::Running && !status.Direct && !controlDir().empty()) {
      if (auto f = readCoreFile(); f && f->State == CoreState::Error) {
        failSession("Маршрут остановлен", f->Error, true);
      } else if (f && f->State == CoreState::Running && watch.lost(*f, timing.CoreReportGrace)) {
        logf("session: {}", kCoreLost);
        failSession("Маршрут остановлен", kCoreLost, true);
      }
    }

    if (status.State == TunnelState::Running && (lastPing == Clock::time_point{} || Clock::now() - lastPing > timing.PingEvery)) {
      lastPing = Clock::now();
      const double at = std::chrono::duration<double>(lastPing - began).count();
      spawnTask("session", [stop, outage, at, cap = timing.SeriesCap, record = memory.record()] {
        const LivePing ping = livePing();
        if (stop->fired()) return;
        record->add(at, ping);
        recordPing(*outage, at, ping.ok ? std::optional(ping.ms) : std::nullopt, cap);
      });
    }

    const auto endSession = [&](const char* log, const char* title, const char* text) {
      logf("{}", log);
      const Result<> stopped = status.Direct ? Result<>{} : stopTunnel();
      if (stop->fired()) return;
      if (!stopped) return failSession("Маршрут не отключён", stopped.error().text, false);
      setTunnel([&](TunnelStatus& t) {
        t = TunnelStatus{};
        notify("info", title, text);
      });
    };
    if (game) {
      gameSeen = true;
      gameGoneAt = {};
    } else if (gameSeen && status.State == TunnelState::Running) {
      if (gameGoneAt == Clock::time_point{}) gameGoneAt = Clock::now();
      if (Clock::now() - gameGoneAt > timing.GameGoneGrace)
        return endSession("session: игра закрыта — завершаем сессию", "Сессия завершена", "RedM закрыт, маршрут отключён.");
    } else if (gameLaunched && !gameSeen && status.State == TunnelState::Running &&
               Clock::now() - began > timing.GameNeverSeenGrace) {
      // The game was started and is gone before a turn saw it: a route kept up for it would
      // stay until the player noticed.
      return endSession("session: RedM закрылся сразу после запуска — завершаем сессию", "Сессия завершена",
                        "RedM закрылся сразу после запуска — маршрут отключён.");
    }
  }
}

std::shared_ptr<StopSignal> newSessionSignal() {
  auto fresh = std::make_shared<StopSignal>();
  std::lock_guard lock(gSessionLock);
  if (gSession) gSession->fire();
  gSession = fresh;
  return fresh;
}

void fireSessionSignal() {
  std::lock_guard lock(gSessionLock);
  if (gSession) gSession->fire();
}

void setSessionTimings(const SessionTimings& t) {
  std::lock_guard lock(gTimingLock);
  gTimings = t;
}

void setTunnelForTests(const std::function<void(TunnelStatus&)>& change) { setTunnel(change); }

}  // namespace vesk
