#pragma once
// The user's own choices, kept in memory and mirrored to "settings.json".
#include <functional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace vesk {

struct Settings {
  std::string RedMPath;
  std::string LastRoute;
  bool AutoCheck = true;
  bool ForceProxy = false;
  bool CloseOnPlay = false;
  bool ManualRoute = false;
};

void loadSettings();
Settings getSettings();
// Writes the current record to "settings.json"; a write failure is ignored.
void saveSettings();
// Changes fields under the settings lock, then saves outside it.
void updateSettings(const std::function<void(Settings&)>& change);

// The file text: every key in field order, two-space indentation, no trailing line feed.
std::string settingsJSON(const Settings& s);
// The record with its keys in field order.
Json toJson(const Settings& s);
// Decodes a JSON object over s: keys match ignoring case, unknown keys are ignored. A value
// of the wrong kind fails with the reader's text, or with skipWrongKind leaves just that field.
Result<> readSettings(const Json& doc, Settings& s, bool skipWrongKind);

}  // namespace vesk
