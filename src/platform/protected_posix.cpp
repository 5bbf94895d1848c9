#include "platform/protected.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/system.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> gTestBase{false};

std::string sysError(int err) { return std::strerror(err); }

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A folder on the way to the protected folder: root's, and nobody else may add, rename or remove
// entries in it (a sticky folder such as /tmp protects root's entries from other users).
Result<> checkAncestor(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), sysError(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} — не папка", dir.string()));
  if (st.st_uid != 0) return fail(fmt::format("папка {} принадлежит не администратору", dir.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail(fmt::format("в папку {} могут писать другие пользователи", dir.string()));
  return {};
}

int openDirNoFollow(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool runningElevated() { return ::geteuid() == 0; }

std::string playerAccount(int64_t) {
  // pkexec clears the environment and names the user who asked; nobody else can set it for a
  // process that runs as root.
  if (const std::string uid = getEnv("PKEXEC_UID"); runningElevated() && allDigits(uid)) return uid;
  return std::to_string(::getuid());
}

fs::path protectedBase() {
  if (gTestBase) return dataBaseDir() / "VESK Launcher protected";
  return "/var/lib/vesk-launcher/core";
}

void useTestProtectedBase() { gTestBase = true; }

Result<fs::path> prepareProtectedFolder(const std::string& account) {
  if (!allDigits(account)) return fail(fmt::format("неверная учётная запись игрока: \"{}\"", account));
  std::error_code ec;
  fs::create_directories(protectedBase(), ec);
  const fs::path base = fs::canonical(protectedBase(), ec);
  if (ec) return fail(fmt::format("папка ядра {}: {}", protectedBase().string(), ec.message()));
  for (fs::path dir = base;; dir = dir.parent_path()) {
    if (auto ok = checkAncestor(dir); !ok) return fail("папка ядра не защищена: " + ok.error().text);
    if (dir == dir.parent_path()) break;
  }
  const Fd baseFd(openDirNoFollow(base));
  if (baseFd.get() < 0) return fail(fmt::format("папка ядра {}: {}", base.string(), sysError(errno)));
  const std::string shown = (base / account).string();

  // The player reads through the folder's group; a player unknown to the system gets nothing.
  gid_t gid = 0;
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(std::stoul(account)), &pw, buf.data(), buf.size(), &found) == 0 && found)
    gid = found->pw_gid;

  // A folder that is not exactly ours may hold whatever someone planted in it (a link named "sb"):
  // it is moved aside whole and a fresh one made.
  struct stat st{};
  if (::fstatat(baseFd.get(), account.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISDIR(st.st_mode) || st.st_uid != 0 || st.st_gid != gid || (st.st_mode & 07777) != 0750)) {
    const std::string aside =
        fmt::format("{}.{}.old", account, std::chrono::system_clock::now().time_since_epoch().count());
    if (::renameat(baseFd.get(), account.c_str(), baseFd.get(), aside.c_str()) != 0)
      return fail(fmt::format("папка ядра {}: {}", shown, sysError(errno)));
  }
  if (::mkdirat(baseFd.get(), account.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("папка ядра {}: {}", shown, sysError(errno)));
  const Fd own(::openat(baseFd.get(), account.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (own.get() < 0) return fail(fmt::format("папка ядра {}: {}", shown, sysError(errno)));
  if (::fchown(own.get(), 0, gid) != 0 || ::fchmod(own.get(), 0750) != 0)
    return fail(fmt::format("папка ядра {}: {}", shown, sysError(errno)));
  return base / account;
}

Result<std::string> readFileNoFollow(const fs::path& folder, std::string_view name, size_t limit) {
  const std::string file(name);
  const std::string shown = (folder / file).string();
  if (!plainName(name)) return fail(fmt::format("недопустимое имя файла: {}", file));
  const Fd dir(openDirNoFollow(folder));
  if (dir.get() < 0) return fail(fmt::format("не удалось открыть {}: {}", folder.string(), sysError(errno)));
  const Fd fd(::openat(dir.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(fmt::format("{} — ссылка, такой файл не читаем", shown));
    return fail(fmt::format("не удалось открыть {}: {}", shown, sysError(errno)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(fmt::format("{} — не обычный файл", shown));
  if (static_cast<uintmax_t>(st.st_size) > limit) return fail(fmt::format("{} слишком велик", shown));
  std::string data;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("не удалось прочитать {}: {}", shown, sysError(errno)));
    }
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() > limit) return fail(fmt::format("{} слишком велик", shown));
  }
}

std::optional<FileStamp> fileStampNoFollow(const fs::path& folder, std::string_view name) {
  if (!plainName(name)) return std::nullopt;
  const Fd dir(openDirNoFollow(folder));
  if (dir.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstatat(dir.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace vesk
