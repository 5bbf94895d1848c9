#include "update/update.h"

#include <mutex>

#include "app/app.h"

namespace vesk {
namespace {
std::mutex gUpdateLock;
UpdateState gUpdate = [] {
  UpdateState u;
  u.Current = std::string(kVersion);
  return u;
}();
}  // namespace

Json toJson(const UpdateState& u) {
  Json j;
  j["state"] = u.State;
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

void setUpd(const std::function<void(UpdateState&)>& change) {
  std::lock_guard lock(gUpdateLock);
  change(gUpdate);
}

void checkForUpdate(bool) {}
Result<> applyUpdate() { return fail("обновление ещё не собрано"); }

}  // namespace vesk
