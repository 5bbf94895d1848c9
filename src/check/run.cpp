#include "check/run.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "app/log.h"
#include "check/choice.h"
#include "check/history.h"
#include "check/nodes.h"
#include "check/probe.h"
#include "check/report.h"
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

using Clock = std::chrono::steady_clock;

// An exception that escaped a run: the run stops where it was, not done.
void endWithPanic(const std::string& text) {
  logf("check: panic: {}", text);
  withCheckState([&](CheckState& s) {
    s.Running = false;
    s.Error = text;
  });
}

// The settings are read before the check lock is taken; what the run remembers comes from the
// state under it (withMemory).
ChoiceRules choiceRules(const RemoteConfig& config) {
  const Settings settings = getSettings();
  return {.preferDirectMarginMs = static_cast<double>(config.Check.PreferDirectMarginMs),
          .forceProxy = settings.ForceProxy,
          .manualRoute = settings.ManualRoute,
          .lastRoute = settings.LastRoute,
          .previousBest = "",
          .passedOver = {}};
}

ChoiceRules withMemory(ChoiceRules rules, const CheckState& s) {
  rules.previousBest = s.PreviousBest;
  rules.passedOver = s.PassedOver;
  return rules;
}

void applyChoice(CheckState& s, const Choice& choice) {
  s.Best = choice.best->Cand.ID;
  s.Selected = choice.selected;
  s.Chosen = true;
  s.Summary = fmt::format("Лучший маршрут: {} — {} мс", choice.best->Cand.Name, fixed0(choice.best->PingMs));
}

// "a", "a и b", "a, b и c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " и " : ", ";
    out += items[i];
  }
  return out;
}

std::string withoutEllipsis(std::string text) {
  if (text.ends_with("…")) text.resize(text.size() - std::string_view("…").size());
  return text;
}

// The stages of a run, which go on side by side.
enum Part { kDirect, kCore, kNodes, kWarp, kParts };

// One run's bookkeeping: the routes still without a verdict, what each stage is doing, and the
// tasks that test the routes. Its owner chooses the route as soon as no route still under test can
// change the choice.
class Run {
 public:
  Run(const RemoteConfig& config, const std::vector<Candidate>& nodes) : nodeCount_(nodes.size()) {
    pending_.push_back({.kind = RouteKind::Direct, .id = "direct", .idPrefix = ""});
    for (const Candidate& c : nodes) pending_.push_back({.kind = RouteKind::Node, .id = c.ID, .idPrefix = ""});
    if (config.Warp.Enabled) pending_.push_back({.kind = RouteKind::Warp, .id = "", .idPrefix = "warp-"});
    parts_[kDirect] = {.on = true, .counted = true, .full = "Проверяем прямое соединение…",
                       .label = "прямое соединение", .done = 0};
    parts_[kNodes].counted = nodeCount_ > 0;
    parts_[kWarp].counted = config.Warp.Enabled;
    std::lock_guard lock(mu_);
    publish();
  }
  // Every task has ended before the run's variables go.
  ~Run() { waitForTasks(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Starts a task of the run; an exception that escapes it ends the run as a panic once every
  // task has ended.
  void spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++tasks_;
    }
    try {
      spawnTask("check", [this, task = std::move(task)] {
        struct Ended {
          Run& run;
          ~Ended() { run.taskEnded(); }
        } ended{*this};
        guarded(task);
      });
    } catch (...) {
      taskEnded();
      throw;
    }
  }
  // Runs fn, keeping what escapes it as the run's panic.
  void guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      keepPanic(e.what());
    } catch (...) {
      keepPanic("неизвестная ошибка");
    }
  }
  std::optional<std::string> panic() {
    std::lock_guard lock(mu_);
    return panic_;
  }

  void verdict(ResultPtr r) { arrived(std::move(r), 0.5); }
  void result(ResultPtr r) { arrived(std::move(r), 1); }
  // No further verdict of this kind will come.
  void settle(RouteKind kind) {
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [&](const PendingRoute& p) { return p.kind == kind; });
    changed();
  }

  void show(Part part, std::string full, std::string label, double fraction) {
    std::lock_guard lock(mu_);
    PartState& s = parts_[part];
    s.on = s.counted = true;
    s.full = std::move(full);
    s.label = std::move(label);
    s.done = std::max(s.done, fraction);
    publish();
  }
  // A stage that will not run: nothing of it is left to do.
  void skip(Part part) {
    std::lock_guard lock(mu_);
    parts_[part].done = 1;
    publish();
  }
  void end(Part part) {
    std::lock_guard lock(mu_);
    if (!parts_[part].on) return;
    parts_[part].on = false;
    parts_[part].done = 1;
    publish();
  }

  // Until every task has ended: after each verdict, chooses the route once nothing still under
  // test can change the choice.
  void chooseWhileRunning(const RemoteConfig& config, Clock::time_point start) {
    std::unique_lock lock(mu_);
    bool chosen = false;
    for (uint64_t seen = 0;;) {
      cv_.wait(lock, [&] { return events_ != seen || tasks_ == 0; });
      seen = events_;
      const bool last = tasks_ == 0;
      if (!chosen) {
        const std::vector<PendingRoute> pending = pending_;
        lock.unlock();
        chosen = chooseIfSettled(config, pending, start);
        lock.lock();
      }
      if (last) return;
    }
  }

 private:
  struct PartState {
    bool on = false;       // under way now
    bool counted = false;  // has a share of the progress
    std::string full;      // the stage text while it runs alone
    std::string label;     // its words among others ("прямое соединение"); none for the core download
    double done = 0;       // the fraction of it done
  };

  // The result first, then the route leaves the pending list: whoever reads the list and then
  // the results finds every route in one of them.
  void arrived(ResultPtr r, double done) {
    const std::string id = r->Cand.ID;
    const RouteKind kind = r->Cand.Kind;
    addResult(std::move(r));
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [&](const PendingRoute& p) { return p.id == id; });
    if (kind == RouteKind::Direct) parts_[kDirect].done = std::max(parts_[kDirect].done, done);
    if (kind == RouteKind::Node && nodeCount_ > 0) {
      nodeDone_[id] = std::max(nodeDone_[id], done);
      double sum = 0;
      for (const auto& [node, d] : nodeDone_) sum += d;
      parts_[kNodes].done = sum / static_cast<double>(nodeCount_);
    }
    publish();
    changed();
  }

  bool chooseIfSettled(const RemoteConfig& config, const std::vector<PendingRoute>& pending,
                       Clock::time_point start) {
    const ChoiceRules rules = choiceRules(config);
    std::optional<Choice> choice;
    withCheckState([&](CheckState& s) {
      static const std::vector<ResultPtr> none;
      const auto& results = s.Results ? *s.Results : none;
      const ChoiceRules all = withMemory(rules, s);
      if (choiceSettled(results, pending, all)) choice = chooseRoute(results, all);
    });
    if (!choice) return false;
    // Settled: later verdicts cannot change it. The line first: whoever sees the choice finds it
    // in the log.
    logf("check: маршрут выбран за {}: {}", goDuration(Clock::now() - start), choice->selected);
    withCheckState([&](CheckState& s) { applyChoice(s, *choice); });
    return true;
  }

  // Under mu_. The stage text names what runs now; the progress is the share of the stages done,
  // and never goes back.
  void publish() {
    std::vector<std::string> checks;
    const PartState* alone = nullptr;
    int on = 0;
    double done = 0, counted = 0;
    for (const PartState& s : parts_) {
      if (s.on) {
        ++on;
        alone = &s;
        if (!s.label.empty()) checks.push_back(s.label);
      }
      if (s.counted) {
        counted += 1;
        done += s.done;
      }
    }
    if (on == 1) {
      stage_ = alone->full;
    } else if (on > 1) {
      const std::string list = listed(checks);
      if (!parts_[kCore].on)
        stage_ = "Проверяем " + list + "…";
      else
        stage_ = withoutEllipsis(parts_[kCore].full) + " · проверяем " + list + "…";
    }
    progress_ = std::max(progress_, 0.05 + 0.90 * (counted > 0 ? done / counted : 0));
    setStage(stage_, progress_);
  }

  // Under mu_.
  void changed() {
    ++events_;
    cv_.notify_all();
  }
  void keepPanic(const std::string& text) {
    std::lock_guard lock(mu_);
    if (!panic_) panic_ = text;
  }
  void taskEnded() {
    std::lock_guard lock(mu_);
    --tasks_;
    changed();
  }
  void waitForTasks() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tasks_ == 0; });
  }

  const size_t nodeCount_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t events_ = 0;
  int tasks_ = 0;
  std::optional<std::string> panic_;
  std::vector<PendingRoute> pending_;
  std::array<PartState, kParts> parts_;
  std::map<std::string, double> nodeDone_;
  std::string stage_;
  double progress_ = 0;
};

// A stage's findings, handed to the run.
class PartReport : public StageReport {
 public:
  PartReport(Run& run, RouteKind kind) : run_(run), kind_(kind) {}
  void verdict(ResultPtr r) override { run_.verdict(std::move(r)); }
  void result(ResultPtr r) override { run_.result(std::move(r)); }
  void settled() override { run_.settle(kind_); }
  void stage(const std::string& what, double fraction) override {
    // Only the WARP stage tells its own progress: how many entry points are still under way.
    run_.show(kWarp, "Cloudflare WARP: " + what + "…", "Cloudflare WARP (" + what + ")", fraction);
  }

 private:
  Run& run_;
  RouteKind kind_;
};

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
  // Read before the check lock: the memory of sessions has a lock and a file of its own.
  const auto passedOver = passedOverRoutes(std::chrono::system_clock::now());
  bool started = false;
  withCheckState([&](CheckState& s) {
    if (s.Running) return;
    CheckState fresh;
    fresh.Running = true;
    fresh.Stage = "Подготовка…";
    fresh.Selected = s.Selected;
    fresh.PreviousBest = s.Best;
    fresh.PassedOver = passedOver;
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

// The direct test needs no routing core, so it runs from the start beside the core's download;
// the node and WARP stages run side by side once the core is present. The configuration is the
// one published when the run began, from its routes to its choice: one published meanwhile waits
// for the next run.
void runCheck() {
  const ConfigPtr conf = cfg();
  const auto start = Clock::now();
  logf("check: старт");
  std::map<std::string, std::string> passedOver;
  withCheckState([&](const CheckState& s) { passedOver = s.PassedOver; });
  for (const auto& [id, why] : passedOver) logf("check: {} в стороне: {}", id, why);
  const std::string server = serverEndpoint(*conf);
  const std::vector<Candidate> nodes = nodeCandidates(*conf);
  std::optional<Error> coreFailure;
  auto direct = std::make_shared<CheckResult>(routeResult(directRoute()));
  putCand(direct->Cand);

  Run run(*conf, nodes);
  run.spawn([&] {
    testRoute(*direct, std::nullopt, server, *conf,
              [&](const CheckResult& verdict) { run.verdict(std::make_shared<const CheckResult>(verdict)); });
    run.result(direct);
    run.end(kDirect);
  });
  run.spawn([&] {
    auto core = ensureCore(
        *conf, [&](const std::string& text, double fraction) { run.show(kCore, text, "", fraction); });
    run.end(kCore);
    if (!core) {
      coreFailure = core.error();
      run.settle(RouteKind::Node);
      run.settle(RouteKind::Warp);
      run.skip(kNodes);
      run.skip(kWarp);
      return;
    }
    for (const Candidate& c : nodes) putCand(c);
    std::vector<std::function<void()>> stages;
    if (!nodes.empty())
      stages.emplace_back([&] {
        run.guarded([&] {
          run.show(kNodes, fmt::format("Проверяем серверы Vesk ({})…", nodes.size()),
                   fmt::format("серверы Vesk ({})", nodes.size()), 0);
          PartReport report(run, RouteKind::Node);
          testCandidatesTogether(*core, nodes, server, *conf, report);
        });
        run.settle(RouteKind::Node);
        run.end(kNodes);
      });
    if (conf->Warp.Enabled)
      stages.emplace_back([&] {
        run.guarded([&] {
          run.show(kWarp, "Подключаем Cloudflare WARP…", "Cloudflare WARP", 0);
          auto account = loadOrRegisterWarp();
          if (!account) {
            run.result(std::make_shared<const CheckResult>(routeResult(
                warpRegistrationRoute(*conf), "WARP недоступен: " + humanNetErr(account.error()))));
            return;
          }
          PartReport report(run, RouteKind::Warp);
          testWarp(*core, *account, server, *conf, report);
        });
        run.settle(RouteKind::Warp);
        run.end(kWarp);
      });
    runTogether("check", stages);
  });
  run.chooseWhileRunning(*conf, start);

  if (const auto panic = run.panic()) throw std::runtime_error(*panic);
  if (coreFailure) return finishCheck(*conf, coreFailure->text);
  // The line first: whoever sees the check end finds it in the log.
  logf("check: завершено за {}", goDuration(Clock::now() - start));
  finishCheck(*conf, "");
}

void finishCheck(const RemoteConfig& config, const std::string& error) {
  // Read before the check lock: no other lock is taken inside it.
  const ChoiceRules rules = choiceRules(config);
  const auto now = std::chrono::system_clock::now();
  withCheckState([&](CheckState& s) {
    s.Running = false;
    s.Done = true;
    s.Progress = 1;
    s.Error = error;
    s.FinishedAt = hhmm(now);

    static const std::vector<ResultPtr> none;
    const std::optional<Choice> choice = chooseRoute(s.Results ? *s.Results : none, withMemory(rules, s));
    if (!choice) {
      s.Best.clear();
      s.Selected.clear();
      s.Chosen = false;
      s.Stage = "Нет рабочего маршрута";
      s.Summary = "Ни один маршрут не дал доступ ко всем адресам Rockstar и RedM.";
      return;
    }
    applyChoice(s, *choice);
    s.Stage = "Готово";
  });
}

bool selectRoute(const std::string& id) {
  std::optional<Pick> pick;
  withCheckState([&](CheckState& s) {
    static const std::vector<ResultPtr> none;
    pick = pickRoute(s.Results ? *s.Results : none, s.Best, id);
    if (pick) s.Selected = pick->route;
  });
  if (!pick) return false;
  updateSettings([&](Settings& s) {
    s.LastRoute = pick->route;
    s.ManualRoute = pick->own;
  });
  return true;
}

}  // namespace vesk
