#include "server/api_game.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>

#include "app/app.h"
#include "app/log.h"
#include "config/settings.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "redm/redm.h"
#include "server/api.h"
#include "update/update.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/task.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// A member of the request's JSON body; a body that cannot be read counts as an empty value.
std::string bodyText(const httplib::Request& req, std::string_view key) {
  std::string value;
  auto json = parseJson(req.body);
  // An unreadable body and an empty member look the same to the callers, and both end in their 400
  // replies.
  if (!json) return {};
  const JsonField fields[] = {{key, into(value)}};
  if (!readObject(*json, fields)) return {};
  return value;
}

void acceptRedM(httplib::Response& res, const std::string& path) {
  // findRedM looks at this setting before any other place, so the path saved here is the one the
  // next launch tries first.
  updateSettings([&](Settings& s) { s.RedMPath = path; });
  writeJSON(res, Json{{"path", path}});
}

// The dialog opens in the game's usual folder when it exists, else in the local application data.
fs::path dialogStart() {
  // Only tests that the variable is set; its text never becomes a path, so the ANSI code page does
  // no harm. Without this test dataBaseDir could fall back to a cache or temporary folder.
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local || !*local) return {};
  const fs::path base = dataBaseDir();
  std::error_code ec;
  return fs::is_directory(base / "RedM", ec) ? base / "RedM" : base;
}

// An absolute http or https address in its normalised form: scheme and host in lower case,
// blanks and other characters that may not stand in an address percent-encoded. Control
// characters and addresses without a host are refused.
std::optional<std::string> webURL(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = toLowerAscii(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // Runs before the address is split, so a tab or line feed is refused anywhere in it and never
  // reaches the encoding below. The cast keeps UTF-8 bytes, negative where char is signed, from
  // counting as control characters.
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, authorityEnd));
  rest.remove_prefix(authorityEnd == std::string_view::npos ? rest.size() : authorityEnd);
  // The host follows any user information; it is written in lower case.
  const auto at = authority.rfind('@');
  const size_t hostStart = at == std::string::npos ? 0 : at + 1;
  const std::string host = toLowerAscii(authority.substr(hostStart));
  if (host.empty() || authority.find_first_of(" \\\"<>^`{|}") != std::string::npos) return std::nullopt;
  std::string out = scheme + "://" + authority.substr(0, hostStart) + host;
  static constexpr char digits[] = "0123456789ABCDEF";
  // Unsigned bytes keep the digit index within 0 to 15: 0xD0 gives 13 and 0, so "%D0". A percent
  // sign is not in the list, so "%20" stays as it is and is not encoded twice.
  for (unsigned char c : rest) {
    if (c <= ' ' || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void handleBrowseRedM(const httplib::Request&, httplib::Response& res) {
  auto chosen = openFileDialog("Укажите RedM.exe", dialogStart(),
                               {{"RedM", "RedM.exe"}, {"Программы (*.exe)", "*.exe"}});
  if (!chosen) {
    logf("browse-redm: {}", chosen.error().text);
    apiErr(res, 500, "Не удалось открыть окно выбора файла. Укажите путь к RedM.exe вручную в поле ниже.");
    return;
  }
  const std::string path = trimSpace(*chosen);
  // No choice is not an error: the page gets an empty path and the stored setting stays untouched.
  if (path.empty()) {
    writeJSON(res, Json{{"path", ""}});
    return;
  }
  if (!validRedM(path)) {
    apiErr(res, 400, "Это не похоже на RedM.exe. Выберите файл RedM.exe.");
    return;
  }
  acceptRedM(res, path);
}

void handleSetRedM(const httplib::Request& req, httplib::Response& res) {
  std::string path = trimSpace(bodyText(req, "path"));
  // Strips quotes around a pasted path: in "a.exe" with its quotes, first is 1 and last is 5, so 5
  // characters remain. Text made only of quotes becomes empty and is refused below.
  const auto first = path.find_first_not_of('"');
  path = first == std::string::npos ? "" : path.substr(first, path.find_last_not_of('"') - first + 1);
  if (path.empty()) {
    apiErr(res, 400, "Укажите путь к RedM.exe");
    return;
  }
  std::error_code ec;
  // A folder is accepted in place of the file: C:\Games\RedM becomes C:\Games\RedM\RedM.exe, and
  // validRedM then checks that this file exists.
  if (fs::is_directory(pathFromUtf8(path), ec)) path = pathToUtf8((pathFromUtf8(path) / "RedM.exe").lexically_normal());
  if (!validRedM(path)) {
    apiErr(res, 400,
           "Файл не найден или это не RedM.exe. Пример пути: C:\\Users\\Вы\\AppData\\Local\\RedM\\RedM.exe");
    return;
  }
  acceptRedM(res, path);
}

void handleFindRedM(const httplib::Request&, httplib::Response& res) {
  // The search runs inside the request, so the reply waits for it; only a path that findRedM
  // already knows skips the disk walk.
  const std::string path = scanForRedM();
  if (path.empty()) {
    apiErr(res, 404, "RedM.exe не найден автоматически. Укажите путь вручную или установите RedM.");
    return;
  }
  acceptRedM(res, path);
}

void handleOpen(const httplib::Request& req, httplib::Response& res) {
  const auto url = webURL(bodyText(req, "url"));
  if (!url) {
    apiErr(res, 400, "bad url");
    return;
  }
  openURL(*url);
  writeOK(res);
}

void handleFolder(const httplib::Request& req, httplib::Response& res) {
  // Any other value, or none, opens nothing and still gets the success reply.
  const std::string which = req.get_param_value("which");
  if (which == "data") {
    openFolder(dataDir());
  } else if (which == "logs") {
    openFolder(dataDir() / "logs");
  }
  writeOK(res);
}

void handleUpdate(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    const std::string action = req.get_param_value("action");
    if (action == "apply") {
      spawnTask("update", [] {
        if (auto r = applyUpdate(); !r && r.error().kind != ErrorKind::RestartFailed)
          notify("error", "Обновление", r.error().text);
      });
    } else if (action == "check") {
      spawnTask("update", [] { checkForUpdate(false); });
    }
  }
  writeJSON(res, toJson(getUpdate()));
}

}  // namespace vesk
