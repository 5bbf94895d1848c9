// What both targets share of processes: moving a child, reading it to its end, detached starts,
// process identity.
#include "platform/process.h"
#include "util/strings.h"

namespace vesk {

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    impl_ = std::exchange(o.impl_, nullptr);
  }
  return *this;
}

std::string ChildProcess::readAll() {
  std::string all;
  for (std::string part = readSome(); !part.empty(); part = readSome()) all += part;
  return all;
}

void startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.captureOutput = false;
  options.hidden = false;
  (void)startProcess(program, args, options);  // the child is reaped (or its handle closed) when it ends
}

bool processRuns(int64_t pid, std::string_view exeName) {
  return !exeName.empty() && processAlive(pid) && equalFoldAscii(processName(pid), exeName);
}

}  // namespace vesk
