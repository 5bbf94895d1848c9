#pragma once
// What the update's files share (update/ only): the release description as fetched, the state
// and the pending release under the update lock.
#include <memory>

#include "update/update.h"

namespace vesk {

// A description is refused when the release key did not sign it. Unlike an unreachable server,
// that is told to the player: someone on the way may be offering a forged release.
struct Fetched {
  Result<UpdateInfo> info;
  bool refused = false;
};
// "latest.json" under the configured base, else "latest.yml", each with its signature checked.
Fetched fetchDescription();

// The release the last check found (none yet: null) and the running launcher's host, copied
// together under the update lock.
struct Installation {
  std::shared_ptr<const UpdateInfo> pending;
  UpdateHost host;
};
Installation installation();

// Sets the state to "error" with the error's text and hands the error back.
std::unexpected<Error> failUpdate(Error e);

}  // namespace vesk
