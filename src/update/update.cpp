#include "update/update.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "app/notices.h"
#include "config/config.h"
#include "core/tunnel.h"
#include "net/http.h"
#include "platform/codesign.h"
#include "platform/process.h"
#include "platform/system.h"
#include "singbox/download.h"
#include "update/install.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// Caps the size of a description download only; the release file is fetched by another call
// without this limit.
constexpr size_t kDescriptionLimit = 1'048'576;
constexpr auto kDescriptionTimeout = std::chrono::seconds(10);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// parseLatestYML stops at a line longer than this and keeps what it has read so far.
constexpr size_t kMaxYamlLine = 65'536;

// The update lock: the state, the pending update and the host, held for copies and changes only.
std::mutex gUpdateLock;
// Starts in the Idle phase with the running version filled in; the other fields keep their
// defaults until a check sets them.
UpdateState gUpdate = [] {
  UpdateState u;
  u.Current = std::string(kVersion);
  return u;
}();
// Points to a const object that is replaced whole and not edited, so applyUpdate can keep using
// its copy of the pointer after the lock is released, even if a later check stores another
// release.
std::shared_ptr<const UpdateInfo> gPending;
UpdateHost gHost;

// Serialises installations: a second one waits instead of writing the same file at once.
std::mutex gInstallLock;

// The part from the first "-" on is dropped, so "2-rc1" counts as 2. Whatever is then empty,
// overflows int64_t or holds anything but a number counts as 0, so a malformed version still
// compares instead of failing.
int64_t versionComponent(std::string_view part) {
  part = part.substr(0, part.find('-'));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

// The views point into s, so its text must outlive the result. Empty parts are kept: "1..2" gives
// "1", "" and "2", and an empty text gives one empty part.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Letters, digits, ".", "-", "_" and "+": the version becomes part of a file name.
bool fitForFileName(std::string_view v) {
  // With slashes, backslashes and colons excluded, the version cannot lead the staged file's name
  // out of the executable's folder.
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Fills info field by field, so after a failure it may be partly set; fetchDescription then drops
// it and starts afresh with latest.yml.
Result<> decodeInfo(const Json& j, UpdateInfo& info) {
  const JsonField fields[] = {
      {"version", [&](const Json& v) { return readValue(v, info.Version); }},
      {"file", [&](const Json& v) { return readValue(v, info.File); }},
      {"url", [&](const Json& v) { return readValue(v, info.URL); }},
      {"sha256", [&](const Json& v) { return readValue(v, info.SHA256); }},
      {"sha512", [&](const Json& v) { return readValue(v, info.SHA512); }},
      {"size", [&](const Json& v) { return readValue(v, info.Size); }},
      {"notes", [&](const Json& v) { return readValue(v, info.Notes); }},
  };
  return readObject(j, fields);
}

// Returns raw bytes, not text: 32 for SHA-256 and 64 for SHA-512. They may include zero bytes,
// hence the explicit length when the string is built.
std::string digest(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  // The unsigned type matters: a negative char would index before the digits. The byte 0xAF gives
  // 10 and 15, so "af".
  for (unsigned char c : raw) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// These words are the "state" values that toJson emits, so a reader of that JSON depends on their
// exact spelling.
std::string_view stateText(UpdatePhase p) {
  switch (p) {
    case UpdatePhase::Idle: return "idle";
    case UpdatePhase::Checking: return "checking";
    case UpdatePhase::UpToDate: return "uptodate";
    case UpdatePhase::Available: return "available";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::Error: return "error";
  }
  return "";
}

// Sets the state to "error" with the text and hands the error back.
std::unexpected<Error> failUpdate(std::string text) {
  // setUpd takes gUpdateLock, so a caller must not hold it. The text is copied into the state here
  // and moved into the returned error afterwards; the other way round the state would get an
  // emptied string.
  setUpd([&](UpdateState& u) {
    u.State = UpdatePhase::Error;
    u.Error = text;
  });
  return fail(std::move(text));
}

Result<> writeExecutable(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("open {}: не удалось создать файл", pathToUtf8(path)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a disk that fills up at the last moment shows in the test below
  // rather than going unnoticed in the destructor.
  out.close();
  if (!out) return fail(fmt::format("write {}: не удалось записать файл", pathToUtf8(path)));
  std::error_code ec;
  // On Linux the file needs its execute bits before it can be started in place of the old one.
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
  return {};
}

// The new version could not be started (an antivirus holding the fresh file, for one): this
// process stays the launcher, with its lock and, where that can be done, its own executable.
std::unexpected<UpdateFailure> restartFailed(const fs::path& exe, const fs::path& aside, const std::string& error) {
  if (!acquireInstanceLock(runDir())) logf("update: блокировку экземпляра взял другой процесс");
  if (!aside.empty())
    if (auto r = replaceFile(aside, exe); !r) logf("update: прежняя версия не восстановлена: {}", r.error().text);
  const std::string text = "запуск новой версии: " + error;
  logf("update: {}", text);
  notify("error", "Обновление", "Не удалось перезапустить лаунчер в новой версии: " + error);
  return std::unexpected(UpdateFailure(failUpdate(text).error(), true));
}

// A description is refused when the release key did not sign it. Unlike an unreachable server,
// that is told to the player: someone on the way may be offering a forged release.
struct Fetched {
  // Holds an error whenever refused is true; refuse sets the two together. An unreachable server
  // or an unreadable description leaves refused false.
  Result<UpdateInfo> info;
  bool refused = false;
};

// The release file's address beside the descriptions. Its name is percent-encoded where an address
// may not hold it as it stands: "VESK Launcher.exe" would otherwise be no address at all.
std::string fileURL(const std::string& base, std::string_view file) {
  // "%" is not in the list, so a name that already holds "%20" becomes "%2520" and still names the
  // same file. "/" is kept, so a file in a subfolder works.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string url = base + "/";
  for (const unsigned char c : file) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      // A space is 0x20, so its halves 2 and 0 give "%20". Text in UTF-8 is encoded byte by byte.
      url += '%';
      url += kDigits[c >> 4];
      url += kDigits[c & 15];
    }
  }
  return url;
}

Fetched refuse(const std::string& url, const Error& e) { return {fail(url + ": " + e.text), true}; }

// Tries latest.json first. If it cannot be fetched, parsed or decoded, or lacks a version or both
// file and URL, latest.yml gets its turn. A JSON description that is usable but fails the
// signature step ends the search at once, with no second try through latest.yml.
Fetched fetchDescription() {
  std::string base = cfg()->Update.Base;
  while (base.ends_with('/')) base.pop_back();
  const std::string jsonURL = base + "/latest.json";
  if (auto body = httpGetBytes(jsonURL, kDescriptionTimeout, kDescriptionLimit)) {
    UpdateInfo info;
    auto json = parseJson(*body);
    if (json && decodeInfo(*json, info) && !info.Version.empty() && (!info.File.empty() || !info.URL.empty())) {
      // The description is parsed before its signature is checked because the signature covers the
      // version, which is known only from the text itself. The body is passed exactly as received,
      // since any re-encoding would change the signed bytes.
      if (auto signature = fetchSignatureFor(jsonURL, "latest.json", info.Version, *body); !signature)
        return refuse(jsonURL, signature.error());
      // An address given in the JSON wins; otherwise the file is expected beside the description.
      if (info.URL.empty()) info.URL = fileURL(base, info.File);
      return {info};
    }
  }
  const std::string ymlURL = base + "/latest.yml";
  auto body = httpGetBytes(ymlURL, kDescriptionTimeout, kDescriptionLimit);
  if (!body) return {std::unexpected(body.error())};
  auto info = parseLatestYML(*body);
  if (!info) return {std::move(info)};
  if (auto signature = fetchSignatureFor(ymlURL, "latest.yml", info->Version, *body); !signature)
    return refuse(ymlURL, signature.error());
  // The YAML parser reads no address, so it is built from the file name here.
  info->URL = fileURL(base, info->File);
  return {std::move(info)};
}

}  // namespace

Json toJson(const UpdateState& u) {
  Json j;
  j["state"] = stateText(u.State);
  j["current"] = u.Current;
  j["latest"] = u.Latest;
  j["notes"] = u.Notes;
  j["progress"] = u.Progress;
  // The key is absent when there is no error, so a reader has to test for its presence.
  if (!u.Error.empty()) j["error"] = u.Error;
  return j;
}

UpdateState getUpdate() {
  std::lock_guard lock(gUpdateLock);
  return gUpdate;
}

int64_t pendingUpdateSize() {
  std::lock_guard lock(gUpdateLock);
  return gPending ? std::max<int64_t>(gPending->Size, 0) : 0;
}

void setUpdateHost(UpdateHost host) {
  std::lock_guard lock(gUpdateLock);
  gHost = std::move(host);
}

// change runs with gUpdateLock held. It must stay short and must not call getUpdate, setUpd or
// failUpdate, which would lock the same non-recursive mutex again.
void setUpd(const std::function<void(UpdateState&)>& change) {
  std::lock_guard lock(gUpdateLock);
  change(gUpdate);
}

int cmpVersion(std::string_view a, std::string_view b) {
  auto prepare = [](std::string_view s) {
    std::string t = trimSpace(s);
    if (t.starts_with('v')) t.erase(0, 1);
    return t;
  };
  // The strings need names of their own: the parts below are views into them.
  const std::string ta = prepare(a), tb = prepare(b);
  const auto pa = splitDots(ta), pb = splitDots(tb);
  for (size_t i = 0; i < 4; ++i) {
    // Components compare as numbers and missing ones count as 0: "1.10" is newer than "1.9"
    // because 10 > 9, and "1.5" equals "1.5.0".
    const int64_t x = i < pa.size() ? versionComponent(pa[i]) : 0;
    const int64_t y = i < pb.size() ? versionComponent(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Reads just the flat "key: value" lines that a description needs, not YAML in general. If a key
// occurs twice, the later line wins.
Result<UpdateInfo> parseLatestYML(std::string_view bytes) {
  UpdateInfo info;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxYamlLine) break;
    // Indented lines and list items belong to nested entries; skipping them keeps a nested
    // "sha512" or "size" from overwriting the top-level one.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '-') continue;
    // Splits at the first colon, so a value may contain colons itself.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = trimSpace(line.substr(0, colon));
    std::string value = trimSpace(line.substr(colon + 1));
    const auto first = value.find_first_not_of("\"'");
    // Strips quotes from both ends: "'1.6.0'" becomes 1.6.0. A value made of quotes alone becomes
    // empty, which for version or path leads to the failure at the end.
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of("\"'") - first + 1);
    if (key == "version") {
      info.Version = value;
    } else if (key == "path") {
      info.File = value;
    } else if (key == "sha256") {
      info.SHA256 = value;
    } else if (key == "sha512") {
      info.SHA512 = value;
    } else if (key == "size") {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A size that is not a plain number becomes 0, which verifyHash takes as not stated.
      info.Size = (ec == std::errc() && end == value.data() + value.size()) ? n : 0;
    } else if (key == "notes" || key == "releaseNotes") {
      info.Notes = value;
    }
  }
  if (info.Version.empty() || info.File.empty()) return fail("latest.yml: нет version/path");
  return info;
}

Result<UpdateInfo> fetchUpdateInfo() {
  return fetchDescription().info;
}

Result<> verifyHash(std::string_view bytes, const UpdateInfo& info) {
  const auto size = static_cast<int64_t>(bytes.size());
  if (info.Size >= 1 && info.Size != size)
    return fail(fmt::format("размер файла не совпадает ({} ≠ {})", size, info.Size));
  // A stated SHA-256 decides alone: when it does not match, SHA-512 is not consulted.
  if (!info.SHA256.empty()) {
    if (equalFoldAscii(hex(digest(EVP_sha256(), bytes)), info.SHA256)) return {};
    return fail("контрольная сумма SHA-256 не совпадает");
  }
  if (!info.SHA512.empty()) {
    const std::string raw = digest(EVP_sha512(), bytes);
    if (base64(raw) == info.SHA512 || equalFoldAscii(hex(raw), info.SHA512)) return {};
    return fail("контрольная сумма SHA-512 не совпадает");
  }
  // Both outcomes refuse the file, as no digest was given; the size only chooses which message is
  // reported.
  if (bytes.size() < 1'048'576) return fail("подозрительно маленький файл обновления");
  return fail("в описании обновления нет контрольной суммы");
}

void checkForUpdate(bool autoApply) {
  // While an update downloads or installs, a check (the page's button) must not turn the state
  // back: the watchdog keeps the launcher alive only while the state says so. A check already
  // under way when an installation begins leaves its result unrecorded for the same reason.
  {
    std::lock_guard lock(gUpdateLock);
    if (updateUnderWay(gUpdate.State)) return;
    gUpdate.State = UpdatePhase::Checking;
    gUpdate.Error.clear();
  }
  // Runs without the lock, so the state can be read, and an installation can begin, during the
  // request. That is why every later change tests updateUnderWay again.
  auto fetched = fetchDescription();
  if (fetched.refused) {
    logf("update: описание обновления отклонено: {}", fetched.info.error().text);
    setUpd([](UpdateState& u) {
      if (updateUnderWay(u.State)) return;
      u.State = UpdatePhase::Error;
      u.Error = "обновление не подписано ключом выпусков";
    });
    notify("error", "Обновление", "Обновление отклонено: его описание не подписано ключом выпусков сообщества.");
    return;
  }
  auto& info = fetched.info;
  if (!info) {
    logf("update: проверка: {}", info.error().text);
    setUpd([](UpdateState& u) {
      if (updateUnderWay(u.State)) return;
      u.State = UpdatePhase::Error;
      u.Error = "сервер обновлений недоступен";
    });
    return;
  }
  // A description older than the newest one seen (a replayed one) would hide that release: the
  // newer one stays pending.
  {
    std::lock_guard lock(gUpdateLock);
    // An equal version passes, so a description published again for the same release replaces the
    // pending one.
    if (gPending && cmpVersion(info->Version, gPending->Version) < 0) {
      logf("update: описание версии {} старее уже найденной {} — пропущено", info->Version, gPending->Version);
      if (!updateUnderWay(gUpdate.State)) gUpdate.State = UpdatePhase::Available;
      return;
    }
  }
  // Covers an equal version as well as a server that offers an older one, so a launcher does not
  // downgrade itself.
  if (cmpVersion(info->Version, kVersion) <= 0) {
    setUpd([&](UpdateState& u) {
      if (updateUnderWay(u.State)) return;
      u.State = UpdatePhase::UpToDate;
      u.Latest = info->Version;
    });
    return;
  }
  logf("update: доступна {}", info->Version);
  {
    std::lock_guard lock(gUpdateLock);
    if (updateUnderWay(gUpdate.State)) return;
    // Only versions newer than the running one get here. The pending release and the state change
    // under one lock, so applyUpdate cannot see one without the other.
    gPending = std::make_shared<const UpdateInfo>(*info);
    gUpdate.State = UpdatePhase::Available;
    gUpdate.Latest = info->Version;
    gUpdate.Notes = info->Notes;
  }
  if (!autoApply) return;
  // Called after the block above has released gUpdateLock, which applyUpdate takes itself.
  if (auto r = applyUpdate(); !r) logf("update: {}", r.error().error.text);
}

Result<> keepsSigner(const fs::path& running, const fs::path& candidate) {
  // A signature of ours that cannot be read is no unsigned launcher: whoever keeps it from being
  // read would otherwise switch the check off.
  const auto ours = codeSigner(running);
  if (!ours) return fail("подпись лаунчера не прочитана: " + ours.error().text);
  // An unsigned launcher has no publisher to hold the candidate to, so the candidate's signature
  // is not examined.
  if (!*ours) return {};
  const auto theirs = trustedCodeSigner(candidate);
  if (!theirs) return fail("подпись новой версии не принята: " + theirs.error().text);
  if (theirs->subject != (*ours)->subject)
    return fail(fmt::format("новая версия подписана другим издателем: {} (ожидался {})", theirs->subject, (*ours)->subject));
  // The same name from another authority, or with another key, is not the same publisher.
  if (theirs->issuer != (*ours)->issuer || theirs->publicKey != (*ours)->publicKey)
    return fail(fmt::format("новая версия подписана другим сертификатом: {} от {} (ожидался сертификат от {} с прежним ключом)",
                            theirs->subject, theirs->issuer, (*ours)->issuer));
  return {};
}

std::expected<void, UpdateFailure> applyUpdate() {
  std::lock_guard install(gInstallLock);
  std::shared_ptr<const UpdateInfo> pending;
  UpdateHost host;
  {
    std::lock_guard lock(gUpdateLock);
    pending = gPending;
    host = gHost;
  }
  if (!pending) return fail("нет обновления");
  // Neither this refusal nor the one above touches the state: the release stays pending and can be
  // applied by a later call.
  if (holdsRoute(getTunnel().State))
    return fail("обновление будет установлено после завершения игры");
  if (!fitForFileName(pending->Version)) return failUpdate("недопустимый номер версии обновления");

  // From here checks leave the state alone. Each failure below therefore has to go through
  // failUpdate, or the state would stay under way and checkForUpdate would return at its first
  // test.
  setUpd([](UpdateState& u) {
    u.State = UpdatePhase::Downloading;
    u.Progress = 0;
  });
  auto bytes = downloadWithProgress(pending->URL, kDownloadTimeout,
                                    [](double f) { setUpd([f](UpdateState& u) { u.Progress = f; }); });
  if (!bytes) return failUpdate("загрузка: " + bytes.error().text);
  // Checked in memory, before a byte is written to disk.
  if (auto r = verifyHash(*bytes, *pending); !r) return failUpdate(r.error().text);

  setUpd([](UpdateState& u) {
    u.State = UpdatePhase::Installing;
    u.Progress = 1;
  });
  const fs::path exe = exePath();
  // For version 1.6.0 this is "update-1.6.0.exe.new" in the executable's own folder.
  const fs::path staged = exe.parent_path() / pathFromUtf8(fmt::format("update-{}.exe.new", pending->Version));
  if (auto r = writeExecutable(staged, *bytes); !r) return failUpdate(r.error().text);
  // Needs the staged file on disk, and must come before the swap, while exe is still the running
  // version whose signer counts.
  if (auto r = keepsSigner(exe, staged); !r) {
    std::error_code ec;
    fs::remove(staged, ec);
    return failUpdate(r.error().text);
  }
  // On success this holds the old executable's new place, which restartFailed needs to undo the
  // swap.
  auto aside = replaceFile(staged, exe);
  if (!aside) return failUpdate("замена файла: " + aside.error().text);

  logf("update: установлена {}, перезапуск", pending->Version);
  notify("success", "Лаунчер обновлён", "Перезапуск в версии " + pending->Version + "…");
  // Leaves the notice 1.2 seconds before the window closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  host.closeWindow();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Released before the start so that the new process can take the lock while this one is still
  // alive.
  releaseInstanceLock();
  ProcessOptions options;
  options.workDir = exe.parent_path();
  options.captureOutput = false;
  options.hidden = false;
  // The path is unchanged, but after the swap it leads to the new version.
  if (auto started = startProcess(exe, {"--updated"}, options); !started)
    return restartFailed(exe, *aside, started.error().text);
  host.exitProcess();
  return {};  // not reached: the host's exit does not return
}

}  // namespace vesk
