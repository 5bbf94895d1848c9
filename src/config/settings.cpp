#include "config/settings.h"

#include <array>
#include <mutex>

#include "app/app.h"
#include "platform/files.h"
#include "util/json.h"

namespace vesk {
namespace {

std::mutex gSettingsLock;
Settings gSettings;

std::filesystem::path settingsPath() { return dataDir() / "settings.json"; }

std::array<JsonField, 6> settingsFields(Settings& s) {
  return {{
      {"redmPath", into(s.RedMPath)},
      {"lastRoute", into(s.LastRoute)},
      {"autoCheck", into(s.AutoCheck)},
      {"forceProxy", into(s.ForceProxy)},
      {"closeOnPlay", into(s.CloseOnPlay)},
      {"manualRoute", into(s.ManualRoute)},
  }};
}

}  // namespace

Result<> readSettings(const Json& doc, Settings& s, bool skipWrongKind) {
  return readObject(doc, settingsFields(s), skipWrongKind);
}

void loadSettings() {
  auto text = readFile(settingsPath());
  // A missing or unparsable file leaves the record as it was, which at start-up means the
  // defaults.
  if (!text) return;
  auto doc = parseJson(*text);
  if (!doc) return;
  std::lock_guard lock(gSettingsLock);
  (void)readSettings(*doc, gSettings, /*skipWrongKind=*/true);
}

Settings getSettings() {
  std::lock_guard lock(gSettingsLock);
  return gSettings;
}

Json toJson(const Settings& s) { return writeRecord(s, settingsFields); }

std::string settingsJSON(const Settings& s) { return dumpJson(toJson(s), 2); }

void saveSettings() {
  std::string text = settingsJSON(getSettings());
  (void)writeFileAtomic(settingsPath(), text, std::filesystem::perms(0600));
}

void updateSettings(const std::function<void(Settings&)>& change) {
  {
    // The scope ends the lock before saveSettings, whose getSettings takes the same non-recursive
    // mutex and would deadlock. For that reason change must not call getSettings or updateSettings
    // either.
    std::lock_guard lock(gSettingsLock);
    change(gSettings);
  }
  saveSettings();
}

}  // namespace vesk
