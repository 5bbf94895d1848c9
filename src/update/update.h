#pragma once
// Self-update from the community's update server.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace vesk {

enum class UpdatePhase { Idle, Checking, UpToDate, Available, Downloading, Installing, Error };
// An update downloads or installs: the launcher must stay up and its state must not turn back.
constexpr bool updateUnderWay(UpdatePhase p) { return p == UpdatePhase::Downloading || p == UpdatePhase::Installing; }

struct UpdateState {
  UpdatePhase State = UpdatePhase::Idle;
  std::string Current;
  std::string Latest;
  std::string Notes;
  double Progress = 0;
  std::string Error;
};

// One release description from "latest.json" or "latest.yml".
struct UpdateInfo {
  std::string Version;
  std::string File;
  std::string URL;
  std::string SHA256;
  std::string SHA512;
  int64_t Size = 0;
  std::string Notes;
};

// What an installed update needs of the running launcher; the control server sets it at start.
struct UpdateHost {
  std::function<void()> closeWindow;
  std::function<void()> exitProcess;  // ends the process with status 0; does not return
};
void setUpdateHost(UpdateHost host);

Json toJson(const UpdateState& u);
UpdateState getUpdate();
// The file size in bytes of the newer version the last check found; 0 when none, or not given.
int64_t pendingUpdateSize();
void setUpd(const std::function<void(UpdateState&)>& change);

// -1, 0 or 1; "v1.5.2" and "1.5.2" compare equal, components past the fourth are ignored.
int cmpVersion(std::string_view a, std::string_view b);
Result<UpdateInfo> parseLatestYML(std::string_view bytes);
// "latest.json" under the configured base, else "latest.yml".
Result<UpdateInfo> fetchUpdateInfo();
// Size, then SHA-256, else SHA-512 (Base64 or hex); a description without a digest is refused.
Result<> verifyHash(std::string_view bytes, const UpdateInfo& info);

void checkForUpdate(bool autoApply);

// A launcher signed with Authenticode takes only a new executable whose signature holds and was
// made by a certificate of the same subject, issuer and public key (a renewal must keep the key);
// an unsigned one takes any that passed the digest check, as every Linux build does. A launcher
// whose own signature cannot be read takes none.
[[nodiscard]] Result<> keepsSigner(const std::filesystem::path& running, const std::filesystem::path& candidate);

// Does not return when it succeeds: the process ends. A new version that could not be started
// fails with RestartFailed: the player has had a notice of it already, so that a caller that tells
// the player of failures does not tell it again.
Result<> applyUpdate();

}  // namespace vesk
