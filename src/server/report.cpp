#include "server/report.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "check/state.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/tunnel.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/userdirs.h"
#include "server/ui.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

constexpr size_t kCoreLogTail = 256 * 1024;
constexpr const char* kHidden = "***";

// Members that carry a secret, by name: the node kinds the routing core knows call their keys,
// passwords, pre-shared keys, tokens, pins, user names and obfuscation parameters in many ways
// ("psk", "client_key", "static_key", "key_password", "protocol_param", "username" …), and a kind
// added later names its own the same way, so the names are matched by pattern rather than listed.
// Ids and tokens of other records are no secrets, so "warp.json"'s are taken by value
// (knownSecrets).
bool isSecretKey(std::string key) {
  key = toLowerAscii(key);
  for (std::string_view part : {"key", "psk", "secret", "pass", "token", "auth"})
    if (key.find(part) != std::string::npos) return true;
  return key == "pin" || key == "pins" || key == "short_id" || key == "uuid" || key == "obfs" ||
         key.ends_with("_param") || key.starts_with("user");
}

// Replaces every text, number and truth value inside j, collecting the texts when secrets is given.
void hideAll(Json& j, std::vector<std::string>* secrets) {
  if (j.is_object() || j.is_array()) {
    for (auto& value : j) hideAll(value, secrets);
  } else if (!j.is_null()) {
    if (secrets && j.is_string()) secrets->push_back(j.get<std::string>());
    j = kHidden;
  }
}

// Replaces the secret members at any depth, whole (lists and objects too: a key may come as a list
// of lines), and every value of a transport's "headers", collecting their texts when secrets is
// given.
void hideSecretMembers(Json& j, std::vector<std::string>* secrets) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (key == "headers" || isSecretKey(key))
        hideAll(value, secrets);
      else
        hideSecretMembers(value, secrets);
    }
  } else if (j.is_array()) {
    for (auto& value : j) hideSecretMembers(value, secrets);
  }
}

// Every secret the launcher holds, as text: the UI token, the WARP key, token and device id, the
// marker token and the nodes' secret members. Logs may quote any of them, as they are or escaped
// inside a JSON text. Longest first, so that a secret holding a shorter one goes whole.
std::vector<std::string> knownSecrets() {
  std::vector<std::string> secrets{uiToken(), cfg()->Marker.Token};
  if (auto text = readFile(dataDir() / "warp.json")) {
    if (auto warp = parseJson(*text); warp && warp->is_object()) {
      for (const char* key : {"private_key", "token", "id"})
        if (auto it = warp->find(key); it != warp->end() && it->is_string()) secrets.push_back(it->get<std::string>());
    }
  }
  for (const auto& node : cfg()->Nodes) {
    if (auto outbound = parseJson(node.Outbound)) hideSecretMembers(*outbound, &secrets);
  }
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  for (size_t i = 0, n = secrets.size(); i < n; ++i) {
    const std::string quoted = dumpJson(Json(secrets[i]));
    if (std::string escaped = quoted.substr(1, quoted.size() - 2); escaped != secrets[i]) secrets.push_back(std::move(escaped));
  }
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string hideSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) text = replaceAll(text, secret, kHidden);
  return text;
}

std::string jsonFile(Json j, const std::vector<std::string>& secrets) {
  hideSecretMembers(j, nullptr);
  return hideSecrets(dumpJson(j, 2), secrets);
}

std::string tail(const std::string& text, size_t limit) {
  return text.size() > limit ? text.substr(text.size() - limit) : text;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

la_ssize_t appendTo(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

struct Entry {
  std::string name;
  std::string bytes;
};

Result<std::string> zipOf(const std::vector<Entry>& entries) {
  std::string out;
  std::unique_ptr<archive, ArchiveFree> writer(archive_write_new());
  archive* a = writer.get();
  if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK)
    return fail(std::string("zip: ") + archive_error_string(a));
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.bytes.size()));
    archive_entry_set_mtime(entry.get(), now, 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK ||
        archive_write_data(a, e.bytes.data(), e.bytes.size()) != static_cast<la_ssize_t>(e.bytes.size()))
      return fail(std::string("zip: ") + archive_error_string(a));
  }
  if (archive_write_close(a) != ARCHIVE_OK) return fail(std::string("zip: ") + archive_error_string(a));
  return out;
}

// "2026-12-15_11-50-07": the local date and time, fit for a file name.
std::string fileStamp() {
  std::string stamp = logStamp(std::chrono::system_clock::now()).substr(0, 19);
  for (char& c : stamp) {
    if (c == ' ') c = '_';
    if (c == ':') c = '-';
  }
  return stamp;
}

}  // namespace

Result<fs::path> writeReport(const fs::path& folder) {
  const auto secrets = knownSecrets();
  std::vector<Entry> entries;
  const fs::path logs = dataDir() / "logs";
  // An elevated core mode logs in its protected folder.
  const fs::path coreLogs = coreModeElevated() ? coreHome(runDir() / "core") : logs;
  for (const fs::path& file : {logs / "launcher.log", logs / "launcher.log.1", coreLogs / "core.log"}) {
    const std::string name = pathToUtf8(file.filename());
    if (auto text = readFile(file)) entries.push_back({name, hideSecrets(*text, secrets)});
  }
  if (auto text = readFile(coreHome(runDir() / "core") / "sing-box.log"))
    entries.push_back({"sing-box.log", hideSecrets(tail(*text, kCoreLogTail), secrets)});
  entries.push_back({"check.json", jsonFile(toJson(snapshotCheck()), secrets)});
  entries.push_back({"settings.json", jsonFile(toJson(getSettings()), secrets)});
  const Json about{{"configSource", configSource()},
                   {"configVersion", cfg()->ConfigVersion},
                   {"os", osVersion()},
                   {"version", std::string(kVersion)}};
  entries.push_back({"about.json", jsonFile(about, secrets)});

  const std::string zip = VESK_TRY(zipOf(entries));
  const fs::path path = folder / ("VESK-report-" + fileStamp() + ".zip");
  VESK_TRY(writeFileAtomic(path, zip, fs::perms(0600)));
  logf("report: сохранён {}", pathToUtf8(path));
  return path;
}

void handleReport(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    apiErr(res, 405, "Нужен запрос POST");
    return;
  }
  fs::path folder = userSaveDir();
  if (folder.empty()) folder = dataDir();
  auto path = writeReport(folder);
  if (!path) {
    logf("report: {}", path.error().text);
    apiErr(res, 500, "Не удалось сохранить отчёт: " + path.error().text);
    return;
  }
  notify("success", "Отчёт сохранён", pathToUtf8(*path));
  openFolder(folder);
  writeJSON(res, Json{{"path", pathToUtf8(*path)}});
}

}  // namespace vesk
