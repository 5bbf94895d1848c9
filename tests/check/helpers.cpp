/*
 * Starts from the built-in configuration and strips it down to one loopback server, and fills in
 * results by hand, so that tests of the choice need no route run.
 */
#include "helpers.h"

namespace vesk::test {

RemoteConfig loopbackConfig(int port) {
  RemoteConfig c = *parseConfig(nullptr);
  c.Server.Address = "127.0.0.1";
  c.Server.Port = port;
  c.Check.Targets.clear();
  c.Check.TimeoutMs = 2000;
  c.Check.PingSamples = 3;
  c.Warp.Enabled = false;
  c.Nodes.clear();
  return c;
}

ResultPtr makeResult(const std::string& id, RouteKind kind, bool ok, double pingMs, const std::string& name) {
  auto r = std::make_shared<CheckResult>();
  r->Cand.ID = id;
  r->Cand.Name = name.empty() ? id : name;
  r->Cand.Kind = kind;
  r->OK = ok;
  r->PingMs = pingMs;
  // Present but empty, unlike the result of a node whose core did not start, which has no target
  // list.
  r->Targets.emplace();
  if (!ok) r->Error = "Игровой сервер недоступен";
  return r;
}

}  // namespace vesk::test
