// The site proxy and the picture cache against a fake community site on loopback.
#include "server/site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "support/testenv.h"

namespace vesk {
namespace {

class FakeSite {
 public:
  FakeSite() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      if (req.path == "/api/server-status") {
        res.set_content(R"({"online":3})", "application/json");
      } else if (req.path == "/pic.png") {
        res.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + "data", "image/png");
      } else if (req.path == "/pic.gif") {
        res.set_content("GIF89a...", "application/octet-stream");
      } else if (req.path == "/gone") {
        res.status = 404;
      } else {
        res.set_content("<p>" + req.path + "</p>", "text/html; charset=utf-8");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeSite() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::atomic<int> hits{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

void useSite(const std::string& base, const std::string& fallback) {
  auto c = parseConfig(nullptr);
  c->Site.Base = base;
  c->Site.Fallback = fallback;
  publishConfig(*c, "встроенный");
}

httplib::Response call(void (*handler)(const httplib::Request&, httplib::Response&), const std::string& key,
                       const std::string& value) {
  httplib::Request req;
  if (!value.empty() || key == "p") req.params.emplace(key, value);
  httplib::Response res;
  handler(req, res);
  return res;
}

class SiteProxy : public ::testing::Test {
 protected:
  testing::DataDirFixture data_;
};

TEST_F(SiteProxy, RefusesPathsOutsideTheList) {
  useSite("http://127.0.0.1:1", "");
  for (const char* p : {"", "/admin", "/news/", "news", "/api/server-status?x=1"}) {
    auto res = call(handleSite, "p", p);
    EXPECT_EQ(res.status, 400) << p;
    EXPECT_EQ(res.body, "{\"error\":\"path not allowed\"}\n");
  }
}

TEST_F(SiteProxy, UsesFallbackThenMemoryThenDiskCopy) {
  auto site = std::make_unique<FakeSite>();
  useSite("http://127.0.0.1:1/", site->base() + "/");

  auto first = call(handleSite, "p", "/news");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "<p>/news</p>");
  EXPECT_EQ(first.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(call(handleSite, "p", "/news").body, "<p>/news</p>");
  EXPECT_EQ(site->hits, 1) << "the second request within 120 s is served from memory";
  EXPECT_EQ(testing::slurp(dataDir() / "cache" / "site_news"), "<p>/news</p>");

  ASSERT_EQ(call(handleSite, "p", "/api/gallery-bg").status, 200);
  site.reset();  // the site goes away
  // Fresh memory entries are gone with a new process; simulate by asking for a path never cached
  // in memory but present on disk.
  testing::spit(dataDir() / "cache" / "site_rules", "<p>old rules</p>");
  auto offline = call(handleSite, "p", "/rules");
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, "<p>old rules</p>");
  EXPECT_EQ(offline.get_header_value("Content-Type"), "text/html; charset=utf-8");

  testing::spit(dataDir() / "cache" / "site_api_server-status", "{\"online\":1}");
  auto status = call(handleSite, "p", "/api/server-status");
  EXPECT_EQ(status.get_header_value("Content-Type"), "application/json");

  auto none = call(handleSite, "p", "/faq");
  EXPECT_EQ(none.status, 502);
  EXPECT_TRUE(none.body.starts_with("{\"error\":\"Сайт недоступен: ")) << none.body;
}

TEST_F(SiteProxy, CachesPicturesForGoodAndSniffsTheirType) {
  FakeSite site;
  useSite(site.base(), "");
  auto png = call(handleImg, "u", site.base() + "/pic.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png.get_header_value("Cache-Control"), "max-age=86400");
  call(handleImg, "u", site.base() + "/pic.png");
  EXPECT_EQ(site.hits, 1) << "a cached picture is never fetched again";

  EXPECT_EQ(call(handleImg, "u", site.base() + "/pic.gif").get_header_value("Content-Type"), "image/gif");
  EXPECT_EQ(call(handleImg, "u", site.base() + "/page").get_header_value("Content-Type"), "image/png")
      << "anything that is not a picture is served as PNG";

  auto gone = call(handleImg, "u", site.base() + "/gone");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "{\"error\":\"HTTP 404\"}\n");

  for (const char* bad : {"", "word", "ftp://x/y.png", "javascript:alert(1)", "file:///etc/passwd"})
    EXPECT_EQ(call(handleImg, "u", bad).status, 400) << bad;
}

TEST(ImageCacheKey, DiscordHostsIgnoreTheQuery) {
  EXPECT_EQ(cacheKeyForImage("https://cdn.discordapp.com/a/b.png?ex=1&is=2"), "cdn.discordapp.com/a/b.png");
  EXPECT_EQ(cacheKeyForImage("https://cdn.discordapp.com/a/b.png?ex=3"), "cdn.discordapp.com/a/b.png");
  EXPECT_EQ(cacheKeyForImage("https://site.example/a.png?v=1"), "https://site.example/a.png?v=1");
}

}  // namespace
}  // namespace vesk
