#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "net/http.h"
#include "singbox/download.h"
#include "support/fakes/fault_servers.h"
#include "support/fakes/loopback_http.h"
#include "support/fakes/sockets.h"

namespace vesk {
namespace {

class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2'000'000, 'b'), "application/octet-stream");
    });
    // The 1500 ms pause is five times the 300 ms limit in the timeout test, so the client gives up
    // well before the answer comes.
    server_.http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    // Sends the received request headers back in the body, joined by bars. An absent header reads
    // as an empty string, so nothing after the second bar means that no Accept-Encoding was sent.
    server_.http.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("Cache-Control") + "|" +
                          req.get_header_value("Accept-Encoding"),
                      "text/plain");
    });
    server_.http.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/headers"); });
    // The server closes the connection here, so the client has to open a new one to follow the
    // redirect.
    server_.http.Get("/moved-closing", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Connection", "close");
      res.set_redirect("/headers");
    });
    server_.start();
  }
  std::string url(const std::string& path) { return server_.url(path); }

  fakes::LoopbackHttp server_;
};

TEST_F(LoopbackServer, GetBytesReportsStatusAndCutsTheBody) {
  auto missing = httpGetBytes(url("/missing"), std::chrono::seconds(5), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "HTTP 404");

  // A body above the limit is cut, not refused: 2,000,000 bytes are served, 1,048,576 are kept and
  // the call succeeds.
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

  // Relies on nothing listening on port 1 of loopback.
  auto refused = httpGetBytes("http://127.0.0.1:1/", std::chrono::seconds(5), 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("connection refused")) << refused.error().text;

  auto unparsable = httpGetBytes("ht!tp://bad url", std::chrono::seconds(5), 1 << 20);
  EXPECT_FALSE(unparsable);
}

// A listener on 127.0.0.1 that ends each connection without a word: it shuts its side at once,
// then reads what the client sends until the client closes, so that the end is never a reset.
class ClosingServer {
 public:
  ClosingServer() : fd_(fakes::detail::bindLoopback(SOCK_STREAM, 0)) {
    ::listen(fd_.get(), 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!fakes::detail::waitReadable(fd_.get(), std::chrono::milliseconds(50))) continue;
        const fakes::detail::Fd c(::accept(fd_.get(), nullptr, nullptr));
        if (c.get() < 0) continue;
        ::shutdown(c.get(), SHUT_WR);
        char buf[4096];
        while (!stop_) {
          if (!fakes::detail::waitReadable(c.get(), std::chrono::milliseconds(50))) continue;
          if (::recv(c.get(), buf, sizeof buf, 0) <= 0) break;
        }
      }
    });
  }
  ~ClosingServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(fakes::detail::localPort(fd_.get())) + "/"; }

 private:
  fakes::detail::Fd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The kind of each real failure is what callers decide on; the text keeps the words that open it
// in the logs. The time limits are short, but every server given one stalls for longer. (Refused
// ports, late replies, names that do not resolve and cut bodies: tests/net/socket_test.cpp.)
TEST_F(LoopbackServer, EachFailureCarriesItsKind) {
  using fakes::NetFault;
  using namespace std::chrono_literals;
  const fakes::FaultServers faults;
  const ClosingServer closing;
  struct Case {
    std::string name, url;
    std::chrono::milliseconds limit;
    ErrorKind kind;
    std::string_view words;
  };
  const std::vector<Case> cases = {
      {"a server that closes at once", closing.url(), 5s, ErrorKind::Cut, "unexpected EOF: "},
      {"a body that stalls", faults.url(NetFault::BodyStalled), 300ms, ErrorKind::Timeout, "i/o timeout: "},
      {"TLS closed in the handshake", faults.url(NetFault::HandshakeClosed), 5s, ErrorKind::Cut, "unexpected EOF: "},
      {"TLS reset in the handshake", faults.url(NetFault::HandshakeReset), 5s, ErrorKind::Reset,
       "connection reset by peer: "},
      {"a TLS handshake that stalls", faults.url(NetFault::HandshakeStalled), 300ms, ErrorKind::Timeout,
       "i/o timeout: "},
      {"no address at all", "ht!tp://bad url", 5s, ErrorKind::Other, ""},
  };
  for (const Case& c : cases) {
    auto got = httpGetBytes(c.url, c.limit, 1 << 20);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().text;
    EXPECT_TRUE(got.error().text.starts_with(c.words)) << c.name << ": " << got.error().text;
  }
}

// The update server's documents and the core archive come from the configured address, loopback
// here; a redirect from there to another address goes through the public-address guard before a
// byte of it is read. A redirect back to the configured server itself is followed.
TEST_F(LoopbackServer, DownloadsFollowRedirectsToPublicAddressesOnly) {
  // Atomic because the handler counts on a server thread while the test thread reads.
  std::atomic<int> otherHits{0};
  fakes::LoopbackHttp other;
  other.http.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++otherHits;
    res.set_content("elsewhere", "text/plain");
  });
  other.start();
  const int otherPort = other.port();
  server_.http.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(otherPort) + "/core.zip");
  });
  server_.http.Get("/away-by-name", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(otherPort) + "/core.zip");
  });
  const std::pair<const char*, std::function<Result<std::string>(const std::string&)>> fetches[] = {
      {"httpGetBytes", [](const std::string& u) { return httpGetBytes(u, std::chrono::seconds(5), 1 << 20); }},
      {"downloadWithProgress", [](const std::string& u) { return downloadWithProgress(u, std::chrono::seconds(5), nullptr); }},
  };
  for (const auto& [name, fetch] : fetches) {
    SCOPED_TRACE(name);
    // One route names the target by address, the other as localhost; a guard that only looked for
    // numeric addresses in the text would miss the second.
    for (const char* path : {"/away", "/away-by-name"}) {
      auto away = fetch(url(path));
      ASSERT_FALSE(away) << path;
      EXPECT_NE(away.error().text.find("не публичный"), std::string::npos) << away.error().text;
    }
    for (const char* path : {"/moved", "/moved-closing"}) {
      auto home = fetch(url(path));
      ASSERT_TRUE(home) << path << ": " << home.error().text;
      EXPECT_TRUE(home->starts_with("VESK-Launcher/1.5.1|")) << *home;
    }
  }
  // The errors alone would not show when the guard acted; the zero shows that no request reached
  // the other server.
  EXPECT_EQ(otherHits, 0);
}

}  // namespace
}  // namespace vesk
