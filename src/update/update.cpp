// The update's state, the release a check found, and the check itself.
#include "update/update.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "app/app.h"
#include "app/log.h"
#include "app/notices.h"
#include "update/internal.h"

namespace vesk {
namespace {

// The update lock: the state, the pending update and the host, held for copies and changes only.
std::mutex gUpdateLock;
UpdateState gUpdate = [] {
  UpdateState u;
  u.Current = std::string(kVersion);
  return u;
}();
std::shared_ptr<const UpdateInfo> gPending;
UpdateHost gHost;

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

}  // namespace

Installation installation() {
  std::lock_guard lock(gUpdateLock);
  return {gPending, gHost};
}

std::unexpected<Error> failUpdate(Error e) {
  setUpd([&](UpdateState& u) {
    u.State = UpdatePhase::Error;
    u.Error = e.text;
  });
  return std::unexpected(std::move(e));
}

Json toJson(const UpdateState& u) {
  Json j;
  j["state"] = stateText(u.State);
  j["current"] = u.Current;
  j["latest"] = u.Latest;
  j["notes"] = u.Notes;
  j["progress"] = u.Progress;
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

void setUpd(const std::function<void(UpdateState&)>& change) {
  std::lock_guard lock(gUpdateLock);
  change(gUpdate);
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
    if (gPending && cmpVersion(info->Version, gPending->Version) < 0) {
      logf("update: описание версии {} старее уже найденной {} — пропущено", info->Version, gPending->Version);
      if (!updateUnderWay(gUpdate.State)) gUpdate.State = UpdatePhase::Available;
      return;
    }
  }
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
    gPending = std::make_shared<const UpdateInfo>(*info);
    gUpdate.State = UpdatePhase::Available;
    gUpdate.Latest = info->Version;
    gUpdate.Notes = info->Notes;
  }
  if (!autoApply) return;
  if (auto r = applyUpdate(); !r) logf("update: {}", r.error().text);
}

}  // namespace vesk
