// Reply conventions, the notice queue and the UI token.
#include "server/api.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "server/ui.h"

namespace vesk {
namespace {

// Notices are process-wide; each test counts from the last id issued before it.
int64_t lastNoticeID() {
  auto all = noticesSince(0);
  // With an empty queue the base is 0, so the next notice is base + 1 in that case too.
  return all.empty() ? 0 : all.back().ID;
}

TEST(Notices, KeepTheFiftyNewestInOrder) {
  const int64_t base = lastNoticeID();
  for (int i = 1; i <= 51; ++i) notify("info", "t" + std::to_string(i), "x");
  auto all = noticesSince(0);
  ASSERT_EQ(all.size(), 50u);
  // The 51 posts take ids base + 1 to base + 51. With room for 50, base + 1 is pushed out, so
  // index 0 holds base + 2 and index 49 holds base + 51.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ID, base + 2 + static_cast<int64_t>(i));
  EXPECT_EQ(all.front().Title, "t2") << "the first of the 51 was dropped";
  EXPECT_EQ(all.back().Title, "t51");
}

TEST(Notices, SinceReturnsOnlyNewerOnes) {
  const int64_t base = lastNoticeID();
  notify("success", "a", "1");
  notify("error", "b", "2");
  notify("info", "c", "3");
  // base + 1 is the id of "a" itself, and since is exclusive, so only "b" and "c" come back.
  auto newer = noticesSince(base + 1);
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0].ID, base + 2);
  EXPECT_EQ(newer[0].Type, "error");
  EXPECT_EQ(newer[1].Text, "3");
  EXPECT_TRUE(noticesSince(base + 3).empty());
  EXPECT_TRUE(noticesSince(base + 100).empty());
  // A negative since reads like 0 and returns the whole queue.
  EXPECT_EQ(noticesSince(-5).size(), noticesSince(0).size());
}

TEST(Notices, ConcurrentPostsGetDistinctIds) {
  const int64_t base = lastNoticeID();
  std::vector<std::thread> posters;
  // Four threads with ten posts each make 40, which stays under the limit of fifty. None is
  // dropped, so the ids must run from base + 1 to base + 40 without a gap or a repeat.
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([] {
      for (int i = 0; i < 10; ++i) notify("info", "p", "");
    });
  for (auto& p : posters) p.join();
  auto newer = noticesSince(base);
  ASSERT_EQ(newer.size(), 40u);
  for (size_t i = 0; i < newer.size(); ++i) EXPECT_EQ(newer[i].ID, base + 1 + static_cast<int64_t>(i));
}

TEST(Replies, JsonErrorAndOkForms) {
  httplib::Response err;
  apiErr(err, 409, "Маршрут уже запускается");
  EXPECT_EQ(err.status, 409);
  EXPECT_EQ(err.body, "{\"error\":\"Маршрут уже запускается\"}\n");
  EXPECT_EQ(err.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(err.get_header_value("Cache-Control"), "no-store");

  httplib::Response ok;
  writeOK(ok);
  EXPECT_EQ(ok.body, "\"ok\"\n");

  httplib::Response notice;
  writeJSON(notice, toJson(Notice{7, "info", "Заголовок", "Текст"}));
  EXPECT_EQ(notice.body, "{\"id\":7,\"type\":\"info\",\"title\":\"Заголовок\",\"text\":\"Текст\"}\n");
}

TEST(Token, IsThirtyTwoLowercaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = randToken();
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{32}"))) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Token, AcceptsOnlyTheExactToken) {
  // Address and token are process-wide, so whatever another test set is cleared before the first
  // expectation.
  setUIAddress(0, "");
  EXPECT_FALSE(tokenAccepted("", "")) << "nothing is accepted before the token exists";

  const std::string token = "0123456789abcdef0123456789abcdef";
  setUIAddress(1234, token);
  struct Case {
    std::string header, query;
    bool accepted;
  };
  // One right value is enough, even beside a wrong one. A prefix of 31 digits, an extra digit or
  // capital letters do not match, so the comparison covers the full length and the letter case.
  const Case cases[] = {
      {token, "", true},
      {"", token, true},
      {"wrong", token, true},
      {token, "wrong", true},
      {"", "", false},
      {"wrong", "wrong", false},
      {token.substr(0, 31), "", false},
      {token + "0", "", false},
      {"0123456789ABCDEF0123456789ABCDEF", "", false},
      {"", token.substr(0, 31) + "e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenAccepted(c.header, c.query), c.accepted) << c.header << " / " << c.query;
  EXPECT_EQ(uiPort(), 1234);
}

TEST(Contact, MovesForwardWhenTouched) {
  const auto before = lastContact();
  // The comparison below is strict, so the clock needs time to advance.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  touchContact();
  EXPECT_GT(lastContact(), before);
}

}  // namespace
}  // namespace vesk
