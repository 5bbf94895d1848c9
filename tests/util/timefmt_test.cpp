#include "util/timefmt.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(TimeFormat, DurationsTheGoWay) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},           {850ms, "850ms"},   {1234567us, "1.235s"}, {12345ms, "12.345s"},
      {65200ms, "1m5.2s"},   {2s, "2s"},         {3600s, "1h0m0s"},     {400us, "0s"},
      {1500us, "2ms"},       {60s, "1m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(goDuration(d), want) << d.count();
}

TEST(TimeFormat, RoundsHalfToEven) {
  EXPECT_EQ(fixed0(0.5), "0");
  EXPECT_EQ(fixed0(1.5), "2");
  EXPECT_EQ(fixed0(2.5), "2");
  EXPECT_EQ(fixed0(31.6), "32");
}

TEST(TimeFormat, ClockTexts) {
  auto t = std::chrono::system_clock::now();
  std::string stamp = logStamp(t);
  ASSERT_EQ(stamp.size(), 23u);
  EXPECT_EQ(stamp.substr(11, 5), hhmm(t));
  std::string r = rfc3339(t);
  EXPECT_EQ(r.substr(0, 10), stamp.substr(0, 10));
  EXPECT_EQ(r[10], 'T');
  EXPECT_EQ(r.substr(11, 8), stamp.substr(11, 8));
}

}  // namespace
}  // namespace vesk
