#include "faults/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "support/corefixture.h"
#include "support/testenv.h"
#include "util/json.h"

namespace vesk::faults {

namespace fs = std::filesystem;
using vesk::test::slurp;
using vesk::test::spit;

// Gives nothing when the status file can't be opened, as when the process is gone. A field whose
// line is absent stays 0. The offsets 6 and 8 skip the labels, so "VmRSS:   5120 kB" yields 5120:
// strtol passes the blanks and stops at the unit.
std::optional<Usage> usageOf(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  if (!status) return std::nullopt;
  Usage u;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) u.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) u.threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  std::error_code ec;
  // Each entry in fd is one open descriptor. An error ends the count early and keeps what was
  // counted so far.
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++u.fds;
  return u;
}

SilentServer::SilentServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back.
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener_, 128);
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  // The byte wakes poll, which has no timeout. Descriptors are closed after the join because run()
  // still uses them until then.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void SilentServer::run() {
  // Slot 0 is the wake pipe, slot 1 the listener, and peers start at 2. A peer just accepted has
  // revents 0, so it is first read after the next poll.
  std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  while (true) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        ++accepted_;
      }
    }
    // Requests are read and dropped; a peer that closes is forgotten.
    for (size_t i = 2; i < fds.size();) {
      char buf[4096];
      if (fds[i].revents && read(fds[i].fd, buf, sizeof buf) <= 0) {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
        continue;
      }
      ++i;
    }
  }
  for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
}


void writeLoopbackConfig(const fs::path& base, const std::string& extraConfigJson, const std::string& updateBase,
                         const std::string& siteBase) {
  Json config = {
      {"server", {{"address", "127.0.0.1"}, {"port", 1}}},
      {"update", {{"base", updateBase}}},
      {"site", {{"base", siteBase}, {"fallback", siteBase}}},
  };
  // Objects merge member by member: {"server": {"port": 5000}} changes the port and keeps the
  // address. A null removes the member.
  if (!extraConfigJson.empty()) config.merge_patch(Json::parse(extraConfigJson));
  spit(base / "VESK Launcher" / "config.cache.json", dumpJson(config));
  if (!fs::exists(base / "VESK Launcher" / "settings.json"))
    spit(base / "VESK Launcher" / "settings.json", R"({"autoCheck": false})");
}

void serveSignedStandInCore(const fs::path& base, fakes::LoopbackHttp& server) {
  const std::string archive = vesk::test::coreArchiveOf(VESK_FAKECORE);
  // The handler runs after this function has returned, so it holds its own copy of the archive.
  server.http.Get("/sing-box.tar.gz", [archive](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  server.start();
  const fs::path cache = base / "VESK Launcher" / "config.cache.json";
  Json config = Json::parse(slurp(cache));
  config["core"] = vesk::test::coreMember(sha256Hex(archive), server.url("/sing-box.tar.gz"));
  vesk::test::writeSignedCache(config, cache);
}

std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::string stat = slurp(entry.path() / "stat");
    // The name in parentheses may itself contain ") ", so the last one counts: in "42 (a) b) Z 1"
    // the state is Z.
    const auto close = stat.rfind(") ");
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
    if (cmdline.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace vesk::faults
