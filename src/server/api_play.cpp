#include "server/api_play.h"

#include <thread>

#include "app/log.h"
#include "check/state.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/tunnel.h"
#include "redm/redm.h"
#include "server/api.h"
#include "server/window.h"
#include "util/task.h"
#include "util/timefmt.h"

namespace vesk {
namespace {

void playFlow(const Candidate& cand) {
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

  auto stop = newSessionSignal();
  spawnTask("session", [stop, started = launched.has_value()] { sessionMonitor(stop, started); });

  if (getSettings().CloseOnPlay) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    killBrowser();
  }
}

}  // namespace

void handlePlay(const httplib::Request&, httplib::Response& res) {
  constexpr const char* kAlreadyStarting = "Маршрут уже запускается";
  const TunnelStatus tunnel = getTunnel();
  if (tunnel.State == TunnelState::Starting) return apiErr(res, 409, kAlreadyStarting);
  if (tunnel.State == TunnelState::Running) {
    if (auto launched = launchRedM(); !launched) return apiErr(res, 400, launched.error().text);
    return writeOK(res);
  }

  if (findRedM().empty())
    return apiErr(res, 400, "RedM не найден. Установите RedM или укажите путь к RedM.exe в настройках");
  const CheckState check = snapshotCheck();
  // A running check may already have chosen: nothing still under test can change that choice.
  if (check.Running && !check.Chosen) return apiErr(res, 409, "Дождитесь окончания проверки соединения");
  if (check.Selected.empty()) return apiErr(res, 400, "Сначала проверьте соединение");
  ResultPtr result;
  for (const auto& r : check.Results.value_or(std::vector<ResultPtr>{}))
    if (r->Cand.ID == check.Selected) result = r;
  const auto cand = getCand(check.Selected);
  if (!result || !cand || !result->OK) return apiErr(res, 400, "Маршрут недоступен — проверьте соединение ещё раз");

  // Of two plays at once only one gets past here.
  bool accepted = false;
  setTunnel([&](TunnelStatus& t) {
    if (holdsRoute(t.State)) return;
    t = TunnelStatus{};
    t.State = TunnelState::Starting;
    t.Route = cand->ID;
    t.RouteName = cand->Name;
    t.PingMs = result->PingMs;
    t.Direct = cand->Kind == RouteKind::Direct;
    accepted = true;
  });
  if (!accepted) return apiErr(res, 409, kAlreadyStarting);

  spawnTask("play", [c = *cand] { playFlow(c); });
  writeOK(res);
}

void handleStop(const httplib::Request&, httplib::Response& res) {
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
  writeOK(res);
}

}  // namespace vesk
