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

namespace {

std::array<JsonField, 5> coreFileFields(coreFile& f) {
  const JsonAccess state{[&f](const Json& v) -> Result<> {
                           std::string text;
                           VESK_TRY(readValue(v, text));
                           f.State = parseCoreState(text);
                           return {};
                         },
                         [&f]() -> std::optional<Json> { return Json(stateText(f.State)); }};
  return {{
      {"state", state},
      {"pid", into(f.PID)},
      {"error", intoUnlessEmpty(f.Error)},
      {"run", intoUnlessEmpty(f.Run)},
      {"updated", into(f.Updated)},
  }};
}

}  // namespace

Json toJson(const coreFile& f) { return writeRecord(f, coreFileFields); }

Result<coreFile> parseCoreFile(const std::string& text) {
  const Json doc = VESK_TRY(parseJson(text));
  coreFile f;
  VESK_TRY(readObject(doc, coreFileFields(f)));
  return f;
}

std::vector<std::string> coreModeArgs(const CoreModeArgs& a) {
  return {"--core",           "--bin=" + a.bin, "--archive=" + a.archive,           "--remote=" + a.remote,
          "--route=" + a.route, "--ctl=" + a.ctl, "--parent=" + std::to_string(a.parent), "--run=" + a.run};
}

}  // namespace vesk
