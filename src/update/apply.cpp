// Installing the pending release: download, verify, write beside the executable, replace it and
// restart in the new version.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "app/notices.h"
#include "core/session.h"
#include "platform/codesign.h"
#include "platform/process.h"
#include "platform/system.h"
#include "singbox/download.h"
#include "update/install.h"
#include "update/internal.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(600);

// Serialises installations: a second one waits instead of writing the same file at once.
std::mutex gInstallLock;

// Letters, digits, ".", "-", "_" and "+": the version becomes part of a file name.
bool fitForFileName(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

Result<> writeExecutable(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("open {}: не удалось создать файл", pathToUtf8(path)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(fmt::format("write {}: не удалось записать файл", pathToUtf8(path)));
  std::error_code ec;
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
  return {};
}

// The new version could not be started (an antivirus holding the fresh file, for one): this
// process stays the launcher, with its lock and, where that can be done, its own executable.
std::unexpected<Error> restartFailed(const fs::path& exe, const fs::path& aside, const Error& error) {
  if (!acquireInstanceLock(runDir())) logf("update: блокировку экземпляра взял другой процесс");
  if (!aside.empty())
    if (auto r = replaceFile(aside, exe); !r) logf("update: прежняя версия не восстановлена: {}", r.error().text);
  const Error failed{ErrorKind::RestartFailed, "запуск новой версии: " + error.text};
  logf("update: {}", failed.text);
  notify("error", "Обновление", "Не удалось перезапустить лаунчер в новой версии: " + error.text);
  return failUpdate(failed);
}

}  // namespace

Result<> keepsSigner(const fs::path& running, const fs::path& candidate) {
  // A signature of ours that cannot be read is no unsigned launcher: whoever keeps it from being
  // read would otherwise switch the check off.
  const auto ours = codeSigner(running);
  if (!ours) return std::unexpected(prefixed("подпись лаунчера не прочитана: ", ours.error()));
  if (!*ours) return {};
  const auto theirs = trustedCodeSigner(candidate);
  if (!theirs) return std::unexpected(prefixed("подпись новой версии не принята: ", theirs.error()));
  if (theirs->subject != (*ours)->subject)
    return fail(fmt::format("новая версия подписана другим издателем: {} (ожидался {})", theirs->subject, (*ours)->subject));
  // The same name from another authority, or with another key, is not the same publisher.
  if (theirs->issuer != (*ours)->issuer || theirs->publicKey != (*ours)->publicKey)
    return fail(fmt::format("новая версия подписана другим сертификатом: {} от {} (ожидался сертификат от {} с прежним ключом)",
                            theirs->subject, theirs->issuer, (*ours)->issuer));
  return {};
}

Result<> applyUpdate() {
  std::lock_guard install(gInstallLock);
  const auto [pending, host] = installation();
  if (!pending) return fail("нет обновления");
  if (holdsRoute(getTunnel().State))
    return fail("обновление будет установлено после завершения игры");
  if (!fitForFileName(pending->Version)) return failUpdate(Error{.text = "недопустимый номер версии обновления"});

  setUpd([](UpdateState& u) {
    u.State = UpdatePhase::Downloading;
    u.Progress = 0;
  });
  auto bytes = downloadWithProgress(pending->URL, kDownloadTimeout,
                                    [](double f) { setUpd([f](UpdateState& u) { u.Progress = f; }); });
  if (!bytes) return failUpdate(prefixed("загрузка: ", bytes.error()));
  if (auto r = verifyHash(*bytes, *pending); !r) return failUpdate(r.error());

  setUpd([](UpdateState& u) {
    u.State = UpdatePhase::Installing;
    u.Progress = 1;
  });
  const fs::path exe = exePath();
  const fs::path staged = exe.parent_path() / pathFromUtf8(fmt::format("update-{}.exe.new", pending->Version));
  if (auto r = writeExecutable(staged, *bytes); !r) return failUpdate(r.error());
  if (auto r = keepsSigner(exe, staged); !r) {
    std::error_code ec;
    fs::remove(staged, ec);
    return failUpdate(r.error());
  }
  auto aside = replaceFile(staged, exe);
  if (!aside) return failUpdate(prefixed("замена файла: ", aside.error()));

  logf("update: установлена {}, перезапуск", pending->Version);
  notify("success", "Лаунчер обновлён", "Перезапуск в версии " + pending->Version + "…");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  host.closeWindow();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  releaseInstanceLock();
  ProcessOptions options;
  options.workDir = exe.parent_path();
  options.captureOutput = false;
  options.hidden = false;
  if (auto started = startProcess(exe, {"--updated"}, options); !started)
    return restartFailed(exe, *aside, started.error());
  host.exitProcess();
  return {};  // not reached: the host's exit does not return
}

}  // namespace vesk
