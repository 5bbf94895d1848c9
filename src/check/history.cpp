#include "check/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/app.h"
#include "app/log.h"
#include "check/choice.h"
#include "check/probe.h"
#include "check/state.h"
#include "platform/files.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLostForOutage = 3;   // as the session's own warning counts an outage
constexpr int kPingsToJudge = 10;   // a minute of live pings, one every 6 s
constexpr double kWorseLossPct = 5;   // percentage points above the check
constexpr double kWorseJitterMs = 20; // milliseconds above the check
constexpr auto kPassedOverFor = 24h;

// The last session of each route, as "sessions.json" of the current data folder holds it.
std::mutex gStoreLock;
fs::path gStorePath;
std::map<std::string, SessionSummary> gStore;

std::array<JsonField, 5> figuresFields(RouteFigures& f) {
  return {{{"id", into(f.ID)},
           {"name", into(f.Name)},
           {"pingMs", into(f.PingMs)},
           {"jitterMs", into(f.JitterMs)},
           {"lossPct", into(f.LossPct)}}};
}

// A member of the wrong kind keeps its default: the sessions only advise the choice. Absent
// figures are left out.
JsonAccess intoFigures(std::optional<RouteFigures>& out) {
  return {[&out](const Json& j) -> Result<> {
            if (!j.is_object()) return {};
            RouteFigures f;
            (void)readObject(j, figuresFields(f), true);
            out = f;
            return {};
          },
          [&out]() -> std::optional<Json> {
            if (!out) return std::nullopt;
            return writeRecord(*out, figuresFields);
          }};
}

std::array<JsonField, 12> summaryFields(SessionSummary& s) {
  return {{{"route", into(s.Route)},
           {"routeName", into(s.RouteName)},
           {"pingMs", into(s.PingMs)},
           {"jitterMs", into(s.JitterMs)},
           {"lossPct", into(s.LossPct)},
           {"outages", into(s.Outages)},
           {"pings", into(s.Pings)},
           {"seconds", into(s.Seconds)},
           {"endedAt", into(s.EndedAt)},
           {"check", intoFigures(s.Check)},
           {"direct", intoFigures(s.Direct)},
           {"runnerUp", intoFigures(s.RunnerUp)}}};
}

SessionSummary summaryFrom(const Json& j) {
  SessionSummary s;
  (void)readObject(j, summaryFields(s), true);
  return s;
}

// Under gStoreLock: the store of the current data folder. A file that cannot be read or parsed
// is an empty memory: the sessions only advise the choice.
void loadStore() {
  const fs::path path = dataDir() / "sessions.json";
  if (path == gStorePath) return;
  gStorePath = path;
  gStore.clear();
  const auto text = readFile(path);
  if (!text) return;
  const auto doc = parseJson(*text);
  if (!doc || !doc->is_object() || !doc->contains("routes") || !(*doc)["routes"].is_object()) {
    logf("session: sessions.json не прочитан — память сессий начинается заново");
    return;
  }
  for (const auto& [id, j] : (*doc)["routes"].items())
    if (j.is_object()) gStore[id] = summaryFrom(j);
}

std::optional<RouteFigures> figuresOf(const ResultPtr& r) {
  if (!r) return std::nullopt;
  return RouteFigures{.ID = r->Cand.ID, .Name = r->Cand.Name, .PingMs = r->PingMs, .JitterMs = r->JitterMs,
                      .LossPct = r->LossPct};
}

std::string percent(double v) { return fmt::format("{:.0f} %", v); }

}  // namespace

Json toJson(const SessionSummary& s) { return writeRecord(s, summaryFields); }

std::string badSession(const SessionSummary& s) {
  std::vector<std::string> why;
  if (s.Outages == 1) why.emplace_back("обрыв связи");
  if (s.Outages > 1) why.push_back(fmt::format("обрывы связи ({})", s.Outages));
  if (s.Pings >= kPingsToJudge) {
    const double checkLoss = s.Check ? s.Check->LossPct : 0;
    const double checkJitter = s.Check ? s.Check->JitterMs : 0;
    if (s.LossPct >= checkLoss + kWorseLossPct) why.push_back("потери " + percent(s.LossPct));
    if (s.JitterMs >= checkJitter + kWorseJitterMs) why.push_back(fmt::format("скачки пинга {:.0f} мс", s.JitterMs));
  }
  std::string out;
  for (const auto& w : why) out += (out.empty() ? "" : ", ") + w;
  return out;
}

void SessionRecord::add(double at, const LivePing& ping) {
  std::lock_guard lock(mu_);
  pings_.emplace_back(at, ping);
}

SessionSummary SessionRecord::summary(const std::string& route, double seconds) const {
  std::lock_guard lock(mu_);
  // In the order they started: a slow lost ping may end after a later one.
  std::vector<std::pair<double, LivePing>> inOrder = pings_;
  std::ranges::stable_sort(inOrder, {}, &std::pair<double, LivePing>::first);
  SessionSummary s;
  s.Route = route;
  s.Seconds = seconds;
  s.Pings = static_cast<int64_t>(pings_.size());
  std::vector<double> answered;
  double loss = 0;
  int lostInRow = 0;
  for (const auto& [at, p] : inOrder) {
    loss += p.lossPct;
    if (p.ok) {
      answered.push_back(p.ms);
      lostInRow = 0;
    } else if (++lostInRow == kLostForOutage) {
      ++s.Outages;
    }
  }
  if (!pings_.empty()) s.LossPct = loss / static_cast<double>(pings_.size());
  std::tie(s.PingMs, s.JitterMs) = stats(answered);
  return s;
}

SessionMemory::SessionMemory(std::string route)
    : route_(std::move(route)), began_(std::chrono::steady_clock::now()), record_(std::make_shared<SessionRecord>()) {}

SessionMemory::~SessionMemory() {
  try {
    SessionSummary s =
        record_->summary(route_, std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count());
    if (route_.empty() || s.Pings == 0) return;
    rememberSession(std::move(s), std::chrono::system_clock::now());
  } catch (const std::exception& e) {
    logf("session: память сессии: {}", e.what());
  }
}

void rememberSession(SessionSummary s, std::chrono::system_clock::time_point endedAt) {
  s.EndedAt = std::chrono::duration_cast<std::chrono::seconds>(endedAt.time_since_epoch()).count();
  // The check's figures beside the session's: of the route played, of the direct route, and of
  // the route the choice would have taken next.
  const CheckState check = snapshotCheck();
  ResultPtr played, direct, runnerUp;
  for (const auto& r : check.Results.value_or(std::vector<ResultPtr>{})) {
    if (r->Cand.ID == s.Route) played = r;
    if (r->Cand.Kind == RouteKind::Direct) direct = r;
  }
  for (const auto& r : check.Results.value_or(std::vector<ResultPtr>{}))
    if (r->OK && r->Cand.ID != s.Route && r->Cand.Kind != RouteKind::Direct &&
        (!runnerUp || routeScore(*r) < routeScore(*runnerUp)))
      runnerUp = r;
  if (played) {
    s.Check = figuresOf(played);
    if (s.RouteName.empty()) s.RouteName = played->Cand.Name;
  }
  if (direct && direct->Cand.ID != s.Route) s.Direct = figuresOf(direct);
  s.RunnerUp = figuresOf(runnerUp);

  const std::string bad = badSession(s);
  logf("session: итог {}: пинг {:.0f} мс, скачки {:.0f} мс, потери {:.0f}%, обрывов {}, {:.0f} с{}", s.Route,
       s.PingMs, s.JitterMs, s.LossPct, s.Outages, s.Seconds, bad.empty() ? "" : " — плохая сессия: " + bad);
  std::lock_guard lock(gStoreLock);
  loadStore();
  gStore[s.Route] = s;
  Json routes = Json::object();
  for (const auto& [id, summary] : gStore) routes[id] = toJson(summary);
  if (auto written = writeFileAtomic(gStorePath, Json{{"routes", routes}}.dump(2)); !written)
    logf("session: sessions.json не записан: {}", written.error().text);
}

std::map<std::string, std::string> passedOverRoutes(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(gStoreLock);
  loadStore();
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::map<std::string, std::string> out;
  for (const auto& [id, s] : gStore) {
    if (nowSeconds - s.EndedAt >= std::chrono::duration_cast<std::chrono::seconds>(kPassedOverFor).count()) continue;
    if (const std::string bad = badSession(s); !bad.empty()) out[id] = "в прошлой сессии: " + bad;
  }
  return out;
}

std::optional<SessionSummary> lastSession() {
  std::lock_guard lock(gStoreLock);
  loadStore();
  const SessionSummary* last = nullptr;
  for (const auto& [id, s] : gStore)
    if (!last || s.EndedAt > last->EndedAt) last = &s;
  if (!last) return std::nullopt;
  return *last;
}

}  // namespace vesk
