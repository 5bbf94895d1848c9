#pragma once
// Self-update from the community's update server.
#include <cstdint>
#include <functional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace vesk {

struct UpdateState {
  std::string State = "idle";  // idle, checking, uptodate, available, downloading, installing, error
  std::string Current;
  std::string Latest;
  std::string Notes;
  double Progress = 0;
  std::string Error;
};

struct UpdateInfo {
  std::string Version;
  std::string File;
  std::string URL;
  std::string SHA256;
  std::string SHA512;
  int64_t Size = 0;
  std::string Notes;
};

Json toJson(const UpdateState& u);
UpdateState getUpdate();
void setUpd(const std::function<void(UpdateState&)>& change);
void checkForUpdate(bool autoApply);
// Does not return when it succeeds: the process ends.
Result<> applyUpdate();

}  // namespace vesk
