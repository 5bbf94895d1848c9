#include "platform/protected.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <endian.h>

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
Result<> checkAncestor(int fd, const fs::path& dir) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(fmt::format("{}: {}", dir.string(), sysError(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} — не папка", dir.string()));
  if (st.st_uid != 0) return fail(fmt::format("папка {} принадлежит не администратору", dir.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail(fmt::format("в папку {} могут писать другие пользователи", dir.string()));
  return {};
}

int openDirNoFollow(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the base, creating what is missing, one folder at a time from the root and never through
// a link, so that what is checked is what is used: a name resolved anew could lead elsewhere.
Result<Fd> openBase(const fs::path& base) {
  const fs::path path = base.lexically_normal();
  if (!path.is_absolute()) return fail(fmt::format("папка ядра {}: путь не полный", path.string()));
  Fd dir(openDirNoFollow("/"));
  fs::path walked = "/";
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;  // after a final separator
    if (dir.get() < 0) return fail(fmt::format("папка ядра {}: {}", walked.string(), sysError(errno)));
    if (auto ok = checkAncestor(dir.get(), walked); !ok) return std::unexpected(prefixed("папка ядра не защищена: ", ok.error()));
    if (part == "..") return fail(fmt::format("папка ядра {}: путь не полный", path.string()));
    if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(fmt::format("папка ядра {}: {}", (walked / part).string(), sysError(errno)));
    dir = Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    walked /= part;
  }
  if (dir.get() < 0) return fail(fmt::format("папка ядра {}: {}", walked.string(), sysError(errno)));
  if (auto ok = checkAncestor(dir.get(), walked); !ok) return std::unexpected(prefixed("папка ядра не защищена: ", ok.error()));
  return dir;
}

// The player's folder lets root and that one user in, by the user's id: a group would also let in
// whoever else is in it. Mode 0700 plus one named entry (the mask shows in the group bits).
std::string playerAcl(uid_t uid) {
  const auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    const posix_acl_xattr_entry e{htole16(tag), htole16(perm), htole32(id)};
    return std::string(reinterpret_cast<const char*>(&e), sizeof e);
  };
  const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  constexpr uint16_t kAll = ACL_READ | ACL_WRITE | ACL_EXECUTE, kRead = ACL_READ | ACL_EXECUTE;
  // In the order the kernel requires: by tag, then by id.
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         entry(ACL_USER_OBJ, kAll, ACL_UNDEFINED_ID) + entry(ACL_USER, kRead, uid) +
         entry(ACL_GROUP_OBJ, 0, ACL_UNDEFINED_ID) + entry(ACL_MASK, kRead, ACL_UNDEFINED_ID) +
         entry(ACL_OTHER, 0, ACL_UNDEFINED_ID);
}

constexpr const char* kAclName = "system.posix_acl_access";

// Exactly what prepareProtectedFolder makes: root's folder, root's group, and the player's entry.
bool isPlayersFolder(int fd, const std::string& acl) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 ||
      (st.st_mode & 07777) != 0750)
    return false;
  std::string found(acl.size() + 1, '\0');
  return ::fgetxattr(fd, kAclName, found.data(), found.size()) == static_cast<ssize_t>(acl.size()) &&
         found.compare(0, acl.size(), acl) == 0;
}

Result<std::string> readAll(int fd, const std::string& shown, size_t limit) {
  std::string data;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("не удалось прочитать {}: {}", shown, sysError(errno)));
    }
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() > limit) return fail(fmt::format("{} слишком велик", shown));
  }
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
  const fs::path base = protectedBase().lexically_normal();
  const Fd baseFd = VESK_TRY(openBase(base));
  const std::string shown = (base / account).string();
  const std::string acl = playerAcl(static_cast<uid_t>(std::stoul(account)));

  // A folder that is not exactly ours may hold whatever someone planted in it (a link named "sb"):
  // it is moved aside whole and a fresh one made.
  struct stat st{};
  if (::fstatat(baseFd.get(), account.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const Fd old(::openat(baseFd.get(), account.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (old.get() < 0 || !isPlayersFolder(old.get(), acl)) {
      const std::string aside =
          fmt::format("{}.{}.old", account, std::chrono::system_clock::now().time_since_epoch().count());
      if (::renameat(baseFd.get(), account.c_str(), baseFd.get(), aside.c_str()) != 0)
        return fail(fmt::format("папка ядра {}: {}", shown, sysError(errno)));
    }
  }
  if (::mkdirat(baseFd.get(), account.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("папка ядра {}: {}", shown, sysError(errno)));
  const Fd own(::openat(baseFd.get(), account.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (own.get() < 0) return fail(fmt::format("папка ядра {}: {}", shown, sysError(errno)));
  if (::fchown(own.get(), 0, 0) != 0 || ::fchmod(own.get(), 0700) != 0 ||
      ::fsetxattr(own.get(), kAclName, acl.data(), acl.size(), 0) != 0)
    return fail(fmt::format("папка ядра {}: {}", shown, sysError(errno)));
  return base / account;
}

Result<std::string> readPlayerFile(const fs::path& dataFolder, const fs::path& file, size_t limit,
                                   const std::string& account) {
  const std::string shown = file.string();
  const fs::path inside = file.lexically_normal().lexically_relative(dataFolder.lexically_normal());
  if (!file.is_absolute() || !dataFolder.is_absolute() || inside.empty() || *inside.begin() == ".." ||
      inside == "." || !plainName(inside.filename().string()))
    return fail(fmt::format("{} — не в папке данных игрока", shown));
  if (!allDigits(account)) return fail(fmt::format("неверная учётная запись игрока: \"{}\"", account));
  const uid_t uid = static_cast<uid_t>(std::stoul(account));

  const Fd data(openDirNoFollow(dataFolder));
  struct stat st{};
  if (data.get() < 0 || ::fstat(data.get(), &st) != 0 || st.st_uid != uid)
    return fail(fmt::format("{} — не папка данных игрока", dataFolder.string()));
  // The folders below the data folder: no link anywhere, nothing above it.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const fs::path folder = inside.has_parent_path() ? inside.parent_path() : fs::path(".");
  const Fd dir(static_cast<int>(::syscall(SYS_openat2, data.get(), folder.c_str(), &how, sizeof how)));
  if (dir.get() < 0) {
    if (errno == ELOOP || errno == EXDEV) return fail(fmt::format("{} — путь через ссылку, такой файл не читаем", shown));
    return fail(fmt::format("не удалось открыть {}: {}", shown, sysError(errno)));
  }
  // Looked at before it is opened: opening a device or a pipe may already do something.
  const std::string name = inside.filename().string();
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(fmt::format("не удалось открыть {}: {}", shown, sysError(errno)));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} — ссылка, такой файл не читаем", shown));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} — не обычный файл", shown));
  if (st.st_uid != uid) return fail(fmt::format("{} — файл не игрока", shown));
  if (static_cast<uintmax_t>(st.st_size) > limit) return fail(fmt::format("{} слишком велик", shown));
  const Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened{};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return fail(fmt::format("{} заменён во время чтения", shown));
  return readAll(fd.get(), shown, limit);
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
