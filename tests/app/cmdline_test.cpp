#include "app/cmdline.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, FilterKeepsKnownFlagsAndValues) {
  struct Case {
    Args in;
    Args kept;
  };
  // A known flag keeps the value that follows it, while an unknown one is dropped. Names are
  // case-sensitive, so "-Core" goes. "---core" is kept, which leaves it for the parser to reject.
  const Case cases[] = {
      {{"--updated"}, {}},
      {{"/S", "--nowindow"}, {"--nowindow"}},
      {{"-foo=1", "-port", "8080"}, {"-port", "8080"}},
      {{"-", "--", "---core"}, {"---core"}},
      {{"--port=5", "-Core"}, {"--port=5"}},
      {{"positional", "/x"}, {"positional"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterArgs(c.in), c.kept) << testing::PrintToString(c.in);
}

TEST(CommandLine, ParsesLikeTheFlagPackage) {
  auto f = parseFlags({"-core", "--bin", "/x/sing-box", "-route=node:de-1", "--ctl=/ctl", "-parent", "42"});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Core);
  EXPECT_EQ(f->Bin, "/x/sing-box");
  EXPECT_EQ(f->Route, "node:de-1");
  EXPECT_EQ(f->Ctl, "/ctl");
  EXPECT_EQ(f->Parent, 42);

  auto b = parseFlags({"--nowindow=false", "-uninstall=1", "--port=-7"});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->NoWindow);
  EXPECT_TRUE(b->Uninstall);
  EXPECT_EQ(b->Port, -7);

  // A non-flag stops parsing: the flag after it has no effect.
  auto stop = parseFlags({"positional", "--nowindow"});
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->NoWindow);

  // A non-boolean flag takes the next argument even when it looks like a flag.
  auto next = parseFlags({"-bin", "-core"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Bin, "-core");
  EXPECT_FALSE(next->Core);
}

TEST(CommandLine, RejectsMalformedFlags) {
  struct Case {
    Args in;
    std::string error;
  };
  const Case cases[] = {
      {{"---core"}, "bad flag syntax: ---core"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-parent=1.5"}, "invalid value \"1.5\" for flag -parent: parse error"},
      {{"-bin"}, "flag needs an argument: -bin"},
      {{"-core=yes"}, "invalid boolean value \"yes\" for -core: parse error"},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.in);
    // Must be an ASSERT: the error may be read only from a failed result.
    ASSERT_FALSE(r) << testing::PrintToString(c.in);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(CommandLine, UsageListsEveryFlag) {
  std::string u = usage("vesk-launcher");
  EXPECT_TRUE(u.starts_with("Usage of vesk-launcher:\n  -archive string\n"));
  for (const char* name : {"-bin string", "-core\n", "-ctl string", "-nowindow\n", "-parent int",
                           "-port int", "-remote string", "-route string", "-run string", "-uninstall\n"})
    EXPECT_NE(u.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace vesk
