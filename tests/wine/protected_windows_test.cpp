// Core mode's protected folder as the system keeps it: owner and access list read back from the
// folders themselves, folders that someone else made first taken over where they are (the
// player's own emptied), and the launcher id that names whose folder it is.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/protected.h"
#include "platform/system.h"

namespace vesk {
namespace {
namespace fs = std::filesystem;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr ACCESS_MASK kRead = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  const std::unique_ptr<void, LocalFreer> owned(text);
  return fromWide(text);
}

struct Entry {
  std::string sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "(" << e.sid << " 0x" << std::hex << e.mask << " flags 0x" << int(e.flags) << std::dec << ")";
}

// What the system holds for a folder: its owner, whether its access list is protected from
// inheritance, and the allowing entries of that list in order (any other kind shows as "?").
struct Security {
  std::string owner;
  bool isProtected = false;
  std::vector<Entry> entries;
};

Security securityOf(const fs::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return {};
  const std::unique_ptr<void, LocalFreer> owned(sd);
  Security s;
  s.owner = sidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  s.isProtected = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      s.entries.push_back({"?", 0, header->AceFlags});
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    s.entries.push_back({sidText(&allowed->SidStart), allowed->Mask, header->AceFlags});
  }
  return s;
}

// SYSTEM and Administrators full control, the reader read only, Administrators the owner.
void expectProtected(const fs::path& folder, const std::string& reader) {
  const Security s = securityOf(folder);
  EXPECT_EQ(s.owner, kAdministrators) << pathToUtf8(folder);
  EXPECT_TRUE(s.isProtected) << pathToUtf8(folder) << ": the access list inherits from above";
  const std::vector<Entry> expected{
      {kSystem, FILE_ALL_ACCESS, kInherited}, {kAdministrators, FILE_ALL_ACCESS, kInherited}, {reader, kRead, kInherited}};
  EXPECT_EQ(s.entries, expected) << pathToUtf8(folder);
}

// Folders beside this one that an earlier way of handling a foreign folder moved it aside to
// ("<name>.<time>.old"): there must be none.
std::vector<fs::path> movedAside(const fs::path& folder) {
  std::vector<fs::path> aside;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder.parent_path(), ec)) {
    const std::string name = pathToUtf8(entry.path().filename());
    if (name.starts_with(pathToUtf8(folder.filename()) + ".") && name.ends_with(".old")) aside.push_back(entry.path());
  }
  return aside;
}

// Makes a folder the way any account could: with an access list of its own choosing.
bool makeFolder(const fs::path& folder, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  const std::unique_ptr<void, LocalFreer> owned(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  return CreateDirectoryW(folder.c_str(), &sa) != 0;
}

// The protected folders under a data directory of this test's own (the test programs' base).
class ProtectedFolder : public testing::Test {
 protected:
  void SetUp() override {
    localAppData_ = getEnv("LOCALAPPDATA");
    fresh();
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(localAppData_).c_str());
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  // A data directory of its own, with nothing in it yet.
  void fresh() {
    if (!data_.empty()) TearDown();
    data_ = fs::temp_directory_path() / ("vesk-protected-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(data_);
    SetEnvironmentVariableW(L"LOCALAPPDATA", data_.c_str());
    useTestProtectedBase();
    account_ = playerAccount(0);
    ASSERT_TRUE(account_.starts_with("S-1-")) << account_;
    base_ = protectedBase();
    ASSERT_EQ(base_.parent_path().parent_path(), data_) << pathToUtf8(base_);
  }
  // The three folders that prepareProtectedFolder makes: the two shared levels and the player's.
  std::vector<fs::path> levels() const { return {base_.parent_path(), base_, base_ / pathFromUtf8(account_)}; }

  // Whether the system keeps the owner and access list given to a new folder. Wine keeps them in
  // an extended attribute, and only when its server is built with them (Debian's Wine 8.0 is not:
  // it shows every file as its user's, with a list made from the Unix mode); then every folder of
  // ours looks made by someone else, and only what does not depend on that is tested.
  bool keepsDescriptors() {
    const fs::path probe = data_ / "probe";
    return makeFolder(probe, L"O:BAD:P(A;OICI;FA;;;SY)") && securityOf(probe).owner == kAdministrators;
  }
  static constexpr const char* kNoDescriptors =
      "this Wine keeps no owner or access list of a file (its server is built without extended attributes)";

  static inline int counter_ = 0;
  std::string localAppData_, account_;
  fs::path data_, base_;
};

TEST_F(ProtectedFolder, MadeWithItsAccessListAndKeptOnTheNextStart) {
  if (!keepsDescriptors()) GTEST_SKIP() << kNoDescriptors;
  const auto own = prepareProtectedFolder(account_);
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(*own, levels()[2]);
  expectProtected(levels()[0], kUsers);
  expectProtected(levels()[1], kUsers);
  expectProtected(*own, account_);

  // A folder of ours stays as it is, with what it holds.
  std::ofstream(*own / "core.json") << "{}";
  const auto again = prepareProtectedFolder(account_);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, *own);
  EXPECT_TRUE(fs::exists(*own / "core.json"));
  for (const fs::path& level : levels()) EXPECT_TRUE(movedAside(level).empty()) << pathToUtf8(level);
}

// Any account may create these folders first, with files or links inside, and any access list,
// and may keep them open: each is taken over where it is. A shared level keeps what it holds (each
// player's folder is checked in its turn); the player's own is emptied.
TEST_F(ProtectedFolder, FolderSomeoneElseMadeIsTakenOverWhereItIs) {
  const bool keeps = keepsDescriptors();
  const struct {
    const wchar_t* sddl;
    const char* what;
  } kinds[] = {
      {L"D:(A;OICI;FA;;;WD)", "everyone full control"},
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)", "users full control"},
  };
  for (size_t level = 0; level < 3; ++level) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << kind.what);
      fresh();
      const auto folders = levels();
      for (size_t i = 0; i < level; ++i) ASSERT_TRUE(makeFolder(folders[i], kind.sddl));
      ASSERT_TRUE(makeFolder(folders[level], kind.sddl));
      std::ofstream(folders[level] / "planted.txt") << "x";
      fs::create_directories(folders[level] / "sb" / "deep");
      // Held open the way a program's working folder is: a move would fail.
      const HANDLE held = CreateFileW(folders[level].c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);

      const auto own = prepareProtectedFolder(account_);
      CloseHandle(held);
      ASSERT_TRUE(own) << own.error().text;
      EXPECT_TRUE(fs::is_directory(*own));
      if (keeps)
        for (size_t i = level; i < 3; ++i) expectProtected(folders[i], i == 2 ? account_ : kUsers);
      EXPECT_EQ(fs::exists(folders[level] / "planted.txt"), level < 2) << "only the player's own is emptied";
      EXPECT_EQ(fs::exists(folders[level] / "sb"), level < 2);
      for (const fs::path& folder : folders) EXPECT_TRUE(movedAside(folder).empty()) << pathToUtf8(folder);
    }
  }
}

// The launcher id names whose folder core mode uses: it counts only for a process of core mode's
// own executable, never for any other program.
TEST(PlayerAccount, OnlyALauncherOfThisExecutableNamesThePlayer) {
  const std::string own = playerAccount(0);
  ASSERT_TRUE(own.starts_with("S-1-")) << own;
  EXPECT_EQ(playerAccount(static_cast<int64_t>(GetCurrentProcessId())), own);
  int64_t other = 0;
  for (const auto& p : listProcesses())
    if (p.PID != static_cast<int64_t>(GetCurrentProcessId()) && !processImage(p.PID).empty() &&
        processImage(p.PID) != currentExePath()) {
      other = p.PID;
      break;
    }
  ASSERT_NE(other, 0) << "no other program runs";
  EXPECT_EQ(playerAccount(other), "") << "another program's id";
  EXPECT_EQ(playerAccount(999999), "") << "no process";
  EXPECT_FALSE(prepareProtectedFolder(playerAccount(other)));
}

// A link where our folder belongs leads elsewhere: the link itself is removed, and what it pointed
// at stays as it was.
TEST_F(ProtectedFolder, LinkInPlaceOfTheFolderIsRemovedNotFollowed) {
  const bool keeps = keepsDescriptors();
  const fs::path target = data_ / "elsewhere";
  ASSERT_TRUE(makeFolder(target, L"D:(A;OICI;FA;;;WD)"));
  std::ofstream(target / "kept.txt") << "x";
  const Security before = securityOf(target);
  const fs::path top = levels()[0];
  // Wine 8.0 answers success and makes nothing, and makes no junction either.
  if (!CreateSymbolicLinkW(top.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(top.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no directory link could be made here";

  const auto own = prepareProtectedFolder(account_);
  ASSERT_TRUE(own) << own.error().text;
  if (keeps) expectProtected(top, kUsers);
  EXPECT_FALSE(fs::exists(top / "kept.txt"));
  EXPECT_EQ(fs::directory_iterator(target)->path().filename(), "kept.txt") << "nothing made through the link";
  const Security after = securityOf(target);
  EXPECT_EQ(after.owner, before.owner);
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_TRUE(movedAside(top).empty());
}

}  // namespace
}  // namespace vesk
