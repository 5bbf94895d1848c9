#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "net/http.h"

namespace vesk {
namespace {

class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2'000'000, 'b'), "application/octet-stream");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    server_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("Cache-Control") + "|" +
                          req.get_header_value("Accept-Encoding"),
                      "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/headers"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(LoopbackServer, GetBytesReportsStatusAndCutsTheBody) {
  auto missing = httpGetBytes(url("/missing"), std::chrono::seconds(5), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "HTTP 404");

  auto big = httpGetBytes(url("/big"), std::chrono::seconds(5), 1'048'576);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1'048'576u);

  auto moved = httpGetBytes(url("/moved"), std::chrono::seconds(5), 1 << 20);
  ASSERT_TRUE(moved) << "redirects are followed";
  EXPECT_EQ(*moved, "VESK-Launcher/1.5.1|no-cache|");
}

TEST_F(LoopbackServer, GetBytesWordsTimeoutsAndRefusals) {
  auto slow = httpGetBytes(url("/slow"), std::chrono::milliseconds(300), 1 << 20);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().text.starts_with("i/o timeout")) << slow.error().text;

  auto refused = httpGetBytes("http://127.0.0.1:1/", std::chrono::seconds(5), 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("connection refused")) << refused.error().text;

  auto unparsable = httpGetBytes("ht!tp://bad url", std::chrono::seconds(5), 1 << 20);
  EXPECT_FALSE(unparsable);
}

}  // namespace
}  // namespace vesk
