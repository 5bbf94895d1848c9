#include "core/control.h"

#include <array>

namespace vesk {

std::string_view stateText(CoreState s) {
  switch (s) {
    case CoreState::Starting: return "starting";
    case CoreState::Running: return "running";
    case CoreState::Stopped: return "stopped";
    case CoreState::Error: return "error";
    case CoreState::Unknown: break;
  }
  return "";
}

CoreState parseCoreState(std::string_view text) {
  for (const CoreState s : {CoreState::Starting, CoreState::Running, CoreState::Stopped, CoreState::Error})
    if (stateText(s) == text) return s;
  return CoreState::Unknown;
}

Json toJson(const coreFile& f) {
  Json j;
  j["state"] = stateText(f.State);
  j["pid"] = f.PID;
  if (!f.Error.empty()) j["error"] = f.Error;
  if (!f.Run.empty()) j["run"] = f.Run;
  j["updated"] = f.Updated;
  return j;
}

Result<coreFile> parseCoreFile(const std::string& text) {
  const Json doc = VESK_TRY(parseJson(text));
  coreFile f;
  std::string state;
  const std::array<JsonField, 5> fields{{
      {"state", into(state)},
      {"pid", into(f.PID)},
      {"error", into(f.Error)},
      {"run", into(f.Run)},
      {"updated", into(f.Updated)},
  }};
  VESK_TRY(readObject(doc, fields));
  f.State = parseCoreState(state);
  return f;
}

std::vector<std::string> coreModeArgs(const CoreModeArgs& a) {
  return {"--core",           "--bin=" + a.bin, "--archive=" + a.archive,           "--remote=" + a.remote,
          "--route=" + a.route, "--ctl=" + a.ctl, "--parent=" + std::to_string(a.parent), "--run=" + a.run};
}

}  // namespace vesk
