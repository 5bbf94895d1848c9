#include "core/control.h"

#include <gtest/gtest.h>

#include "app/cmdline.h"
#include "platform/process.h"

namespace vesk {
namespace {

// What the launcher passes reaches core mode whole, as separate arguments (a plain child) and
// joined into one parameter text (the elevation prompt), with paths that hold blanks, quotes,
// backslashes and letters beyond ASCII.
TEST(CoreModeArgs, ReachCoreModeWholeEitherWay) {
  const CoreModeArgs sent{.bin = R"(C:\Users\Игрок "Q"\AppData\Local\VESK Launcher\core\1.14\sing-box.exe)",
                          .archive = "/home/p q/.cache/VESK Launcher/core/archive\\",
                          .remote = "/home/p q/.cache/VESK Launcher/config.cache.json",
                          .route = "node:de 1\"",
                          .ctl = R"(C:\Users\Игрок "Q"\AppData\Local\VESK Launcher\run\core\)",
                          .parent = 4242,
                          .run = "0123abcd"};
  const auto args = coreModeArgs(sent);
  for (const auto& given : {args, splitCommandLine(joinCommandLine(args))}) {
    const auto flags = parseFlags(filterArgs(given));
    ASSERT_TRUE(flags) << flags.error().text;
    EXPECT_TRUE(flags->Core);
    EXPECT_EQ(flags->Bin, sent.bin);
    EXPECT_EQ(flags->Archive, sent.archive);
    EXPECT_EQ(flags->Remote, sent.remote);
    EXPECT_EQ(flags->Route, sent.route);
    EXPECT_EQ(flags->Ctl, sent.ctl);
    EXPECT_EQ(flags->Parent, sent.parent);
    EXPECT_EQ(flags->Run, sent.run);
  }
}

TEST(CoreFile, ReadsBackWhatIsWritten) {
  for (const coreFile& f : {coreFile{CoreState::Running, 42, "", "r1", "2027-01-04T12:00:00+03:00"},
                            coreFile{CoreState::Error, 0, "ядро завершилось (exit status 1): FATAL", "", "t"}}) {
    const auto back = parseCoreFile(dumpJson(toJson(f)));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->State, f.State);
    EXPECT_EQ(back->PID, f.PID);
    EXPECT_EQ(back->Error, f.Error);
    EXPECT_EQ(back->Run, f.Run);
    EXPECT_EQ(back->Updated, f.Updated);
  }
  EXPECT_EQ(parseCoreFile(R"({"state":"paused"})")->State, CoreState::Unknown);
  EXPECT_FALSE(parseCoreFile("{"));
}

}  // namespace
}  // namespace vesk
