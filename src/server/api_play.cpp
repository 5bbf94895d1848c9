#include "server/api_play.h"

#include "check/state.h"
#include "core/session.h"
#include "redm/redm.h"
#include "server/api.h"
#include "server/window.h"

namespace vesk {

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

  if (!beginPlay(*cand, result->PingMs, killBrowser)) return apiErr(res, 409, kAlreadyStarting);
  writeOK(res);
}

void handleStop(const httplib::Request&, httplib::Response& res) {
  stopPlay();
  writeOK(res);
}

}  // namespace vesk
