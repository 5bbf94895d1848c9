#include "server/api_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "app/app.h"
#include "check/run.h"
#include "check/state.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/session.h"
#include "platform/system.h"
#include "redm/redm.h"
#include "server/api.h"
#include "update/update.h"
#include "util/json.h"
#include "util/strings.h"

namespace vesk {
namespace {

// The first "since" value as a decimal integer; 0 when absent or not a number.
int64_t sinceParam(const httplib::Request& req) {
  const std::string text = req.get_param_value("since");
  int64_t since = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return since;
}

struct SentSettings {
  Settings record;
  bool hasPath = false;  // the body names the game path
};

// The body as a fresh settings record: whatever it leaves out counts as empty or false, except
// the game path, which the page's toggles leave out so as not to undo a path set meanwhile.
Result<SentSettings> readSentSettings(const std::string& body) {
  const Json doc = VESK_TRY(parseJson(body));
  if (!doc.is_object()) return fail(fmt::format("json: cannot unmarshal {} into an object", doc.type_name()));
  SentSettings sent;
  sent.record.AutoCheck = false;
  VESK_TRY(readSettings(doc, sent.record, /*skipWrongKind=*/false));
  sent.hasPath =
      std::ranges::any_of(doc.items(), [](const auto& member) { return equalFoldAscii(member.key(), "redmPath"); });
  return sent;
}

}  // namespace

void handleState(const httplib::Request& req, httplib::Response& res) {
  const ConfigPtr c = cfg();
  const int64_t since = sinceParam(req);
  const std::string redm = findRedM();
  const std::string source = configSource();

  // The states before the notices: a session, an update and a check post their notice no later
  // than their status changes, so the notice of any status this answer shows is in it too.
  Json tunnel = toJson(getTunnel());
  const UpdateState updateState = getUpdate();
  Json update = toJson(updateState);
  // the page tells the size of an available update before the player installs it, and while it downloads
  if (updateState.State == UpdatePhase::Available || updateUnderWay(updateState.State))
    update["size"] = pendingUpdateSize();
  Json check = toJson(snapshotCheck());
  Json notices = nullptr;
  for (const auto& n : noticesSince(since)) notices.push_back(toJson(n));

  // Members in ascending key order, as for every object built from a map.
  Json out;
  out["check"] = std::move(check);
  out["configSource"] = source;
  out["dataDir"] = pathToUtf8(dataDir());
  out["links"] = c->Links;
  out["notices"] = std::move(notices);
  out["redm"] = Json{{"download", c->RedM.DownloadURL}, {"found", !redm.empty()}, {"path", redm}};
  // What a check sets out to test, so that the page can name what a failed core download left
  // untested.
  out["routes"] = Json{{"nodes", c->Nodes.size()}, {"warp", c->Warp.Enabled}};
  out["server"] = Json{{"address", c->Server.Address}, {"name", c->Server.Name}, {"port", c->Server.Port}};
  out["settings"] = toJson(getSettings());
  out["tunnel"] = std::move(tunnel);
  // A build without a release key takes unsigned configurations and updates: the player is told.
  out["unsigned"] = releaseKey().empty();
  out["update"] = std::move(update);
  out["version"] = std::string(kVersion);
  writeJSON(res, out);
}

void handleCheck(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    const TunnelStatus tunnel = getTunnel();
    if (tunnel.State == TunnelState::Running && !tunnel.Direct) {
      apiErr(res, 409, "Сначала завершите игровую сессию — проверка идёт без активного маршрута");
      return;
    }
    startCheck();
  }
  writeJSON(res, toJson(snapshotCheck()));
}

void handleSelect(const httplib::Request& req, httplib::Response& res) {
  std::string id;
  if (auto doc = parseJson(req.body)) {
    const JsonField fields[] = {{"id", into(id)}};
    (void)readObject(*doc, fields, /*skipWrongKind=*/true);
  }

  if (!selectRoute(id)) {
    apiErr(res, 400, "Этот маршрут не прошёл проверку");
    return;
  }
  writeOK(res);
}

void handleSettings(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    auto sent = readSentSettings(req.body);
    if (!sent) {
      apiErr(res, 400, sent.error().text);
      return;
    }
    // The route choice belongs to "/api/select" and the check run, not to this form.
    updateSettings([&sent](Settings& s) {
      Settings& record = sent->record;
      record.LastRoute = s.LastRoute;
      record.ManualRoute = s.ManualRoute;
      if (!sent->hasPath) record.RedMPath = s.RedMPath;
      s = record;
    });
  }
  writeJSON(res, toJson(getSettings()));
}

}  // namespace vesk
