// The site proxy and the picture cache against a fake community site on loopback.
#include "server/site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "net/address.h"
#include "support/fakes/loopback_http.h"
#include "support/fixtures.h"

namespace vesk {
namespace {

// The community site on loopback; pictures under "/pic" and any name with a blank or beyond ASCII.
class FakeSite {
 public:
  FakeSite() {
    // httplib decodes the path before the handler sees it, so "/my%20pic.png" arrives here as "/my
    // pic.png".
    server_.http.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      {
        // Requests may be handled on several server threads, and a vector cannot take concurrent
        // appends. Tests read it without the lock, after their calls have returned.
        std::lock_guard lock(mutex_);
        clientPorts.push_back(req.remote_port);
      }
      if (req.path == "/jump") {
        res.set_redirect(redirectTo);
      } else if (req.path == "/api/server-status") {
        res.set_content(R"({"online":3})", "application/json");
      } else if (req.path == "/pic.png" || req.path == "/my pic.png" || req.path == "/карта \"1\".png") {
        res.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + "data", "image/png");
      } else if (req.path == "/pic.gif") {
        // The declared type is deliberately unhelpful, so a correct image type can only come from
        // the leading bytes.
        res.set_content("GIF89a...", "application/octet-stream");
      } else if (req.path == "/gone") {
        res.status = 404;
      } else {
        // Echoing the path lets a test see exactly which path was requested.
        res.set_content("<p>" + req.path + "</p>", "text/html; charset=utf-8");
      }
    });
    // The proxy keeps its connections open for the next request; a short keep-alive lets the
    // server stop without waiting for them.
    server_.http.set_keep_alive_timeout(1);
    server_.start();
  }
  std::string base() const { return server_.root(); }
  int port() const { return server_.port(); }

  std::atomic<int> hits{0};
  // Has no lock, so set it before the request that uses it.
  std::string redirectTo;  // where "/jump" sends the client
  std::vector<int> clientPorts;  // the client's port of every request, to tell connections apart

 private:
  std::mutex mutex_;
  fakes::LoopbackHttp server_;  // last: it stops before the state its handler reads goes
};

// Replaces the process-wide configuration, starting from the built-in one; an empty fallback
// leaves just the base address.
void useSite(const std::string& base, const std::string& fallback) {
  auto c = parseConfig(nullptr);
  c->Site.Base = base;
  c->Site.Fallback = fallback;
  publishConfig(*c, "встроенный");
}

// Runs a handler directly, without a server in between. An empty value is still sent for "p" but
// left out for "u", so the two handlers are tested with an empty and a missing parameter
// respectively.
httplib::Response call(void (*handler)(const httplib::Request&, httplib::Response&), const std::string& key,
                       const std::string& value) {
  httplib::Request req;
  if (!value.empty() || key == "p") req.params.emplace(key, value);
  httplib::Response res;
  handler(req, res);
  return res;
}

// The page's fetches reach public addresses only; these tests open the fake site's loopback port,
// as the tests of the whole launcher do through VESK_ALLOW_LOOPBACK_PORT.
class SiteProxy : public test::DataDirTest {
 protected:
  // Withdraws the permission so that it does not leak into later tests; the loopback refusal test
  // relies on starting without one.
  void TearDown() override { allowLoopbackPort(0); }
};

TEST_F(SiteProxy, RefusesPathsOutsideTheList) {
  useSite("http://127.0.0.1:1", "");
  // The match is exact: "/news" is served elsewhere, yet a trailing slash, a missing leading slash
  // or an added query is refused.
  for (const char* p : {"", "/admin", "/news/", "news", "/api/server-status?x=1"}) {
    auto res = call(handleSite, "p", p);
    EXPECT_EQ(res.status, 400) << p;
    EXPECT_EQ(res.body, "{\"error\":\"path not allowed\"}\n");
  }
}

TEST_F(SiteProxy, UsesFallbackThenMemoryThenDiskCopy) {
  // Held by pointer so that the site can be shut down halfway through the test.
  auto site = std::make_unique<FakeSite>();
  allowLoopbackPort(site->port());
  // The base address cannot be used, since its port is not the allowed one, so pages must come
  // from the fallback. Both end in a slash; the echoed "/news" below shows that joining does not
  // double it.
  useSite("http://127.0.0.1:1/", site->base() + "/");

  auto first = call(handleSite, "p", "/news");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "<p>/news</p>");
  EXPECT_EQ(first.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(call(handleSite, "p", "/news").body, "<p>/news</p>");
  EXPECT_EQ(site->hits, 1) << "the second request within 120 s is served from memory";
  // Slashes in the path become underscores in the file name, so "/api/server-status" is stored as
  // "site_api_server-status".
  EXPECT_EQ(test::slurp(dataDir() / "cache" / "site_news"), "<p>/news</p>");

  ASSERT_EQ(call(handleSite, "p", "/api/gallery-bg").status, 200);
  site.reset();  // the site goes away
  // Fresh memory entries are gone with a new process; simulate by asking for a path never cached
  // in memory but present on disk.
  test::spit(dataDir() / "cache" / "site_rules", "<p>old rules</p>");
  auto offline = call(handleSite, "p", "/rules");
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, "<p>old rules</p>");
  // The file holds only the body, so the type must follow from the path: HTML for this page, JSON
  // for the status below.
  EXPECT_EQ(offline.get_header_value("Content-Type"), "text/html; charset=utf-8");

  test::spit(dataDir() / "cache" / "site_api_server-status", "{\"online\":1}");
  auto status = call(handleSite, "p", "/api/server-status");
  EXPECT_EQ(status.get_header_value("Content-Type"), "application/json");

  // This path has no copy in memory or on disk, so the failure finally shows.
  auto none = call(handleSite, "p", "/faq");
  EXPECT_EQ(none.status, 502);
  EXPECT_TRUE(none.body.starts_with("{\"error\":\"Сайт недоступен: ")) << none.body;
}

TEST_F(SiteProxy, CachesPicturesForGoodAndSniffsTheirType) {
  FakeSite site;
  allowLoopbackPort(site.port());
  useSite(site.base(), "");
  auto png = call(handleImg, "u", site.base() + "/pic.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png.get_header_value("Cache-Control"), "max-age=86400");
  call(handleImg, "u", site.base() + "/pic.png");
  EXPECT_EQ(site.hits, 1) << "a cached picture is never fetched again";

  // The site declared application/octet-stream; the GIF signature decides.
  EXPECT_EQ(call(handleImg, "u", site.base() + "/pic.gif").get_header_value("Content-Type"), "image/gif");
  EXPECT_EQ(call(handleImg, "u", site.base() + "/page").get_header_value("Content-Type"), "image/png")
      << "anything that is not a picture is served as PNG";

  // The site's own status is not passed on: the client gets 502 and finds the 404 in the message.
  auto gone = call(handleImg, "u", site.base() + "/gone");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "{\"error\":\"HTTP 404\"}\n");

  // Addresses without a scheme or with one other than http and https are turned down as bad
  // requests, unlike failed fetches, which give 502.
  for (const char* bad : {"", "word", "ftp://x/y.png", "javascript:alert(1)", "file:///etc/passwd"})
    EXPECT_EQ(call(handleImg, "u", bad).status, 400) << bad;
}

TEST_F(SiteProxy, FetchesPictureAddressesAsABrowserWouldSendThem) {
  FakeSite site;
  allowLoopbackPort(site.port());
  // The third name needs its Cyrillic letters, blank and quotes encoded before it can be sent.
  for (const char* name : {"/my pic.png", "/my%20pic.png", "/карта \"1\".png"}) {
    auto res = call(handleImg, "u", site.base() + name);
    EXPECT_EQ(res.status, 200) << name << ": " << res.body;
    EXPECT_EQ(res.get_header_value("Content-Type"), "image/png") << name;
  }
  // Three requests make two fetches: one for both spellings of the blank and one for the third
  // name.
  EXPECT_EQ(site.hits, 2) << "a blank and its encoded form are one picture";
}

TEST_F(SiteProxy, RefusesLoopbackAddressesBeforeConnecting) {
  FakeSite site;  // its port is not the allowed one
  useSite(site.base(), "");
  for (const std::string& host : {std::string("127.0.0.1"), std::string("[::1]")}) {
    auto res = call(handleImg, "u", "http://" + host + ":" + std::to_string(site.port()) + "/pic.png");
    EXPECT_EQ(res.status, 502) << host;
    // A failed connection would also give 502, so the text ("not public") is what proves the
    // address was refused.
    EXPECT_NE(res.body.find("не публичный"), std::string::npos) << res.body;
  }
  auto page = call(handleSite, "p", "/faq");
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(site.hits, 0) << "nothing reached the server";
}

TEST_F(SiteProxy, RefusesARedirectFromTheAllowedPortToAnother) {
  FakeSite allowed, other;
  allowLoopbackPort(allowed.port());
  useSite(allowed.base(), "");
  // The target is on loopback too, but on a port that was not allowed, so the address check has to
  // be applied again to the redirect.
  allowed.redirectTo = other.base() + "/pic.png";
  auto res = call(handleImg, "u", allowed.base() + "/jump");
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.body.find("не публичный"), std::string::npos) << res.body;
  EXPECT_EQ(allowed.hits, 1);
  EXPECT_EQ(other.hits, 0) << "the redirect was not followed";
}

TEST_F(SiteProxy, ReusesItsConnectionToTheSite) {
  FakeSite site;
  allowLoopbackPort(site.port());
  useSite(site.base(), "");
  // The paths differ because a repeated one would be answered from memory and would not show which
  // connection was used.
  for (const char* p : {"/rules", "/gallery", "/"}) ASSERT_EQ(call(handleSite, "p", p).status, 200) << p;
  ASSERT_EQ(site.clientPorts.size(), 3u);
  // The same client port on each request means they travelled over one TCP connection.
  EXPECT_EQ(site.clientPorts[1], site.clientPorts[0]);
  EXPECT_EQ(site.clientPorts[2], site.clientPorts[0]);
}

// For the Discord host both the scheme and the query are dropped, so links differing only in "ex"
// and "is" share a cached picture. Elsewhere the whole address is the key, since the query may
// select another picture.
TEST(ImageCacheKey, DiscordHostsIgnoreTheQuery) {
  EXPECT_EQ(cacheKeyForImage("https://cdn.discordapp.com/a/b.png?ex=1&is=2"), "cdn.discordapp.com/a/b.png");
  EXPECT_EQ(cacheKeyForImage("https://cdn.discordapp.com/a/b.png?ex=3"), "cdn.discordapp.com/a/b.png");
  EXPECT_EQ(cacheKeyForImage("https://site.example/a.png?v=1"), "https://site.example/a.png?v=1");
}

}  // namespace
}  // namespace vesk
