// The control server as the page and a second launcher see it: the real executable on loopback.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/embedded.h"
#include "support/fakes/loopback_http.h"
#include "support/launcher/launcher_process.h"
#include "util/json.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::LauncherProcess;
using test::slurp;
using test::ScopedEnv;
using test::TempDir;

// Runs the launcher as a child process and checks over loopback HTTP who gets an answer (by token,
// Host, Origin, account and peer address) and what the answer holds. ControlServer starts a
// launcher for each test and waits for ui.json, from which Launcher learns the port and token, so
// waitReady has to succeed before client() is of use. Tests that need exact request bytes or a
// chosen source address go through rawExchange instead. The port and page-fetch tests start
// launchers of their own, with other arguments, environment or executable.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// Sends request as written to 127.0.0.1:port and gives back the whole reply ("" without a connection).
// One request on a connection of its own, from the address and port given (any when 0).
std::string rawExchange(int port, const std::string& request, in_addr_t from = INADDR_ANY, int fromPort = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_port = htons(static_cast<uint16_t>(fromPort));
  source.sin_addr.s_addr = from;
  // An explicit bind is needed only for a chosen source; otherwise connect picks one. from is
  // already in network byte order, as inet_addr returns it, while fromPort is in host order and
  // converted above.
  if ((from != INADDR_ANY || fromPort != 0) && bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd);
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A send that takes only part of the request counts as failure and leaves the reply empty.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Reads until the server closes the connection, so a request should carry "Connection: close";
    // without it the loop would wait for the server to drop an idle connection.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

class ControlServer : public ::testing::Test {
 protected:
  // The fatal failure skips the test body, which would otherwise run with port 0 and no token.
  void SetUp() override { ASSERT_TRUE(launcher_.waitReady()) << "no ui.json from the launcher"; }

  TempDir base_;
  LauncherProcess launcher_{{.base = base_.path()}};
};

TEST_F(ControlServer, RecordsPidPortAndTokenInUiJson) {
  const std::string text = slurp(launcher_.uiFile());
  std::smatch m;
  // regex_match must cover the whole text, so this also fixes the member order and rules out
  // spaces or a trailing newline.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"re(\{"pid":(\d+),"port":(\d+),"token":"([0-9a-f]{32})"\})re")))
      << text;
  EXPECT_EQ(std::stoi(m[1]), launcher_.pid());
  EXPECT_GT(std::stoi(m[2]), 0);
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(fs::status(launcher_.uiFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // waitLog polls, so the line may reach the log a little after ui.json appears.
  EXPECT_TRUE(launcher_.waitLog(fmt::format(" ui: http://127.0.0.1:{}/\n", m[2].str())));
}

TEST_F(ControlServer, AcceptsTheTokenFromHeaderOrQuery) {
  const std::string good = launcher_.token();
  const std::string bad = std::string(good.rbegin(), good.rend());
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> query;
    int status;
  };
  const Case cases[] = {
      {"header", good, std::nullopt, 200},
      {"query", std::nullopt, good, 200},
      {"wrong header, right query", bad, good, 200},
      {"right header, wrong query", good, bad, 200},
      {"both wrong", bad, bad, 403},
      {"none", std::nullopt, std::nullopt, 403},
      {"prefix", good.substr(0, 31), std::nullopt, 403},
      {"longer", good + "0", std::nullopt, 403},
      {"empty header", std::string(), std::nullopt, 403},
  };
  auto client = launcher_.clientWithoutToken();
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.header) headers.emplace("X-Token", *c.header);
    const std::string path = c.query ? "/api/state?t=" + *c.query : "/api/state";
    auto res = client.Get(path, headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), kJsonType) << c.name;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.name;
    if (c.status == 403) {
      EXPECT_EQ(res->body, "{\"error\":\"forbidden\"}\n") << c.name;
    }
  }
}

// A page of another site (its name resolved to loopback, or a form it posts) reaches nothing: a
// foreign Host gets no file and no answer; a change needs the token in the header and, when the
// browser names the sending page, our own page. Reads may still carry the token in the query.
TEST_F(ControlServer, RefusesForeignHostsOriginsAndQueryTokensForChanges) {
  const std::string token = launcher_.token(), own = "127.0.0.1:" + std::to_string(launcher_.port());
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    httplib::Headers headers;
    bool passes;
  };
  const Case cases[] = {
      {"page, own host", "GET", "/", {}, true},
      {"page, by localhost", "GET", "/", {{"Host", "localhost:" + std::to_string(launcher_.port())}}, true},
      {"page, foreign host", "GET", "/", {{"Host", "evil.example:" + std::to_string(launcher_.port())}}, false},
      {"page, another port", "GET", "/", {{"Host", "127.0.0.1:1"}}, false},
      {"state, foreign host", "GET", "/api/state", {{"Host", "evil.example"}, {"X-Token", token}}, false},
      {"state, token in the query", "GET", "/api/state?t=" + token, {}, true},
      {"state, foreign origin", "GET", "/api/state", {{"X-Token", token}, {"Origin", "http://evil.example"}}, true},
      {"change, header", "POST", "/api/select", {{"X-Token", token}}, true},
      {"change, own origin", "POST", "/api/select", {{"X-Token", token}, {"Origin", "http://" + own}}, true},
      {"change, token in the query", "POST", "/api/select?t=" + token, {}, false},
      {"change by GET, token in the query", "GET", "/api/select?t=" + token, {}, false},
      {"change, foreign origin", "POST", "/api/select", {{"X-Token", token}, {"Origin", "http://evil.example"}}, false},
      {"change, origin of another port", "POST", "/api/select", {{"X-Token", token}, {"Origin", "http://127.0.0.1:1"}}, false},
      {"change, null origin", "POST", "/api/select", {{"X-Token", token}, {"Origin", "null"}}, false},
      {"settings saved with the query token", "POST", "/api/settings?t=" + token, {}, false},
  };
  auto client = launcher_.clientWithoutToken();
  for (const Case& c : cases) {
    auto res = std::string(c.method) == "GET" ? client.Get(c.path, c.headers)
                                               : client.Post(c.path, c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status != 403, c.passes) << c.name << ": " << res->status << " " << res->body;
  }
}

// Another account of the machine reaches the same loopback: it gets nothing, not the page, not the
// API even with the token, not the code exchange.
TEST_F(ControlServer, ConnectionsOfAnotherAccountGetNothing) {
  // Only root can switch to another user id, which the child processes below do with setuid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(launcher_.port()) + "\r\nConnection: close\r\n";
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\n" + host + "\r\n",
      "GET /api/state HTTP/1.1\r\n" + host + "X-Token: " + launcher_.token() + "\r\n\r\n",
      "POST /api/session HTTP/1.1\r\n" + host + "X-Code: " + std::string(32, '0') + "\r\nContent-Length: 0\r\n\r\n",
  };
  // The first round sends the same requests from the launcher's own account and expects an answer
  // to the first two, which shows that the 403 in the second round is due to the account alone.
  for (const bool other : {false, true}) {
    for (const auto& request : requests) {
      SCOPED_TRACE(request.substr(0, request.find('\r')) + (other ? ", another account" : ", this account"));
      // A process that gives up root with setuid cannot take it back, so each request is sent from
      // a child and the test itself stays root.
      const pid_t child = fork();
      if (child == 0) {
        if (other && setuid(65534) != 0) _exit(2);
        const std::string reply = rawExchange(launcher_.port(), request);
        // The exit status carries the verdict to the parent: 3 for a 403, 4 for any other HTTP
        // answer, 5 for none, and 2 above for a failed setuid. _exit leaves out the exit handlers
        // and buffered output copied from the parent.
        _exit(reply.starts_with("HTTP/1.1 403") ? 3 : reply.starts_with("HTTP/1.1 ") ? 4 : 5);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      const bool refusedAnyway = request.find("/api/session") != std::string::npos;  // a wrong code
      // Reads as (other || refusedAnyway) ? 3 : 4, since || binds tighter than the conditional.
      // The code exchange is refused even for the own account.
      EXPECT_EQ(WEXITSTATUS(status), other || refusedAnyway ? 3 : 4);
    }
  }
}

// Another account connects from another loopback address with the port of the player's own open
// connection: the owner is looked up for the exact pair of addresses, and only 127.0.0.1 may be
// the peer at all.
TEST_F(ControlServer, AnotherLoopbackAddressWithThePlayersPortGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  // The player's connection, left open.
  const int own = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(launcher_.port()));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(own, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // The kernel chose the local port during connect, so it has to be asked for.
  ASSERT_EQ(getsockname(own, reinterpret_cast<sockaddr*>(&local), &size), 0);
  // Kept in host byte order, because rawExchange applies htons itself.
  const int port = ntohs(local.sin_port);

  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(launcher_.port()) +
                              "\r\nConnection: close\r\nX-Token: " + launcher_.token() + "\r\n\r\n";
  // Both accounts are refused here, unlike in the test above: the source address alone rules the
  // connection out, whoever owns it.
  for (const bool other : {true, false}) {
    SCOPED_TRACE(other ? "another account" : "this account");
    const pid_t child = fork();
    if (child == 0) {
      if (other && setuid(65534) != 0) _exit(2);
      // The port is in use only on the first address, so the bind to the second one can succeed.
      // If it failed, the empty reply would give status 5 and fail the test instead of passing for
      // a refusal.
      const std::string reply = rawExchange(launcher_.port(), request, inet_addr("127.0.0.2"), port);
      _exit(reply.starts_with("HTTP/1.1 403") ? 3 : reply.starts_with("HTTP/1.1 ") ? 4 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
  close(own);
  // The same request from the usual address gets 200, so the refusals above were not caused by its
  // text.
  EXPECT_TRUE(rawExchange(launcher_.port(), request).starts_with("HTTP/1.1 200")) << "the player's own still pass";
}

TEST_F(ControlServer, GuardsEveryListedPathWhateverTheMethod) {
  auto client = launcher_.clientWithoutToken();
  for (const char* path : {"/api/state", "/api/check", "/api/select", "/api/play", "/api/stop", "/api/settings",
                           "/api/browse-redm", "/api/set-redm", "/api/find-redm", "/api/open", "/api/folder",
                           "/api/site", "/api/img", "/api/update", "/api/show", "/api/quit"}) {
    auto get = client.Get(path);
    auto post = client.Post(path, "{}", "application/json");
    ASSERT_TRUE(get && post) << path;
    EXPECT_EQ(get->status, 403) << path;
    EXPECT_EQ(post->status, 403) << path;
  }
  EXPECT_FALSE(launcher_.waitExit(std::chrono::milliseconds(300))) << "an unauthorised quit ended the launcher";
}

TEST_F(ControlServer, ServesBuiltInFilesWithoutToken) {
  auto client = launcher_.clientWithoutToken();
  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root->get_header_value("Cache-Control"), "no-cache");

  const std::map<std::string, std::string> types{{".html", "text/html; charset=utf-8"},
                                                 {".css", "text/css; charset=utf-8"},
                                                 {".js", "text/javascript; charset=utf-8"},
                                                 {".png", "image/png"},
                                                 {".ttf", "font/ttf"}};
  for (const auto& file : webFiles()) {
    const std::string path(file.path);
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, file.data) << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << path;
    if (auto t = types.find(fs::path(path).extension().string()); t != types.end()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), t->second) << path;
    }
  }
}

TEST_F(ControlServer, AnswersUnknownPathsWith404WithoutTokenCheck) {
  auto client = launcher_.clientWithoutToken();
  for (const char* path : {"/api/x", "/api/state/", "/api", "/missing.js", "/img/none.png"}) {
    auto bare = client.Get(path);
    auto withToken = client.Get(path, {{"X-Token", launcher_.token()}});
    ASSERT_TRUE(bare && withToken) << path;
    EXPECT_EQ(bare->status, 404) << path;
    EXPECT_EQ(withToken->status, 404) << path;
  }
}

TEST_F(ControlServer, StateReplyHasItsMembersInKeyOrder) {
  auto res = launcher_.clientWithoutToken().Get("/api/state", {{"X-Token", launcher_.token()}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.ends_with("}\n"));
  auto doc = parseJson(res->body);
  ASSERT_TRUE(doc) << res->body;
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"check", "configSource", "dataDir", "links", "notices", "redm", "routes",
                                            "server", "settings", "tunnel", "unsigned", "update", "version"}));
  EXPECT_EQ(doc->value("unsigned", false), true) << "this build carries no release key, and the page is told";
  const Json& state = *doc;
  EXPECT_EQ(state["configSource"], "кэш");
  EXPECT_EQ(state["dataDir"], launcher_.dataDir().string());
  EXPECT_TRUE(state["notices"].is_null());
  EXPECT_EQ(state["version"], "1.5.1");
  EXPECT_EQ(state["redm"].dump(), R"({"download":"https://redm.net/","found":false,"path":""})");
  EXPECT_EQ(state["server"].dump(), R"({"address":"192.0.2.10","name":"Vesk","port":30120})");
  EXPECT_EQ(state["tunnel"]["state"], "idle");
  EXPECT_EQ(state["update"]["current"], "1.5.1");
  EXPECT_TRUE(state["links"].is_object());
  EXPECT_TRUE(state["settings"]["autoCheck"].get<bool>());
}

TEST_F(ControlServer, AcceptsBodilessPost) {
  // A POST with neither Content-Length nor chunks (curl -X POST) carries an empty body.
  // The library's client always adds a length, so the request is written by hand.
  const std::string reply =
      rawExchange(launcher_.port(), "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(launcher_.port()) +
                                        "\r\nConnection: close\r\nX-Token: " + launcher_.token() + "\r\n\r\n");
  // 400 instead of 403 shows that the request passed the guard and reached the settings handler,
  // which refuses an empty body.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_NE(reply.find("{\"error\":"), std::string::npos) << reply;
}

TEST_F(ControlServer, ShowRepliesOk) {
  auto res = launcher_.clientWithoutToken().Post("/api/show", {{"X-Token", launcher_.token()}}, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"ok\"\n");
}

TEST_F(ControlServer, QuitRepliesOkThenExitsWithStatusZero) {
  auto res = launcher_.clientWithoutToken().Post("/api/quit", {{"X-Token", launcher_.token()}}, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"ok\"\n");
  EXPECT_EQ(launcher_.waitExit(std::chrono::seconds(10)), 0);
  EXPECT_FALSE(fs::exists(launcher_.uiFile()));
}

// A listening socket that holds a loopback port for the length of a test.
class PortHolder {
 public:
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so bind takes a free port and getsockname reports which. If any of
    // the three calls fails, port_ stays 0, and the tests check for that before they use it.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ControlServerPort, TakenPortFallsBackToAnotherOne) {
  PortHolder held;
  ASSERT_GT(held.port(), 0);
  TempDir base;
  LauncherProcess launcher({.base = base.path(), .args = {"--nowindow", "--port", std::to_string(held.port())}});
  ASSERT_TRUE(launcher.waitReady());
  EXPECT_NE(launcher.port(), held.port());
  EXPECT_TRUE(launcher.waitLog(fmt::format(" ui: http://127.0.0.1:{}/\n", launcher.port())));
  auto res = launcher.clientWithoutToken().Get("/api/state", {{"X-Token", launcher.token()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ControlServerPort, FreeRequestedPortIsUsed) {
  int port = 0;
  {
    PortHolder probe;
    port = probe.port();
  }
  ASSERT_GT(port, 0);
  TempDir base;
  LauncherProcess launcher({.base = base.path(), .args = {"--nowindow", "--port", std::to_string(port)}});
  ASSERT_TRUE(launcher.waitReady());
  EXPECT_EQ(launcher.port(), port);
}

// VESK_ALLOW_LOOPBACK_PORT, read at start by a test build, opens one loopback port to the page's
// fetches and no other: a picture there comes through, a redirect from it to another loopback port
// does not. The product ignores the variable.
TEST(PageFetches, ReachOnlyTheLoopbackPortNamedAtStartOfATestBuild) {
  std::atomic<int> otherHits{0};
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
  fakes::LoopbackHttp other;
  other.http.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++otherHits;
    res.set_content(png, "image/png");
  });
  other.start();
  const std::string otherPic = other.url("/pic.png");
  fakes::LoopbackHttp allowed;
  allowed.http.Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
  allowed.http.Get("/jump", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(otherPic); });
  allowed.http.set_keep_alive_timeout(1);  // the launcher keeps its connection for the next picture
  allowed.start();
  const std::string allowedBase = allowed.root();

  for (const bool testBuild : {true, false}) {
    SCOPED_TRACE(testBuild ? "test build" : "product");
    TempDir base;
    const ScopedEnv allow("VESK_ALLOW_LOOPBACK_PORT", std::to_string(allowed.port()));
    LauncherProcess launcher({.base = base.path(), .exe = testBuild ? VESK_TEST_EXE : VESK_EXE});
    ASSERT_TRUE(launcher.waitReady());
    auto client = launcher.clientWithoutToken();
    auto img = [&](const std::string& u) {
      return client.Get("/api/img?u=" + httplib::detail::encode_query_param(u), {{"X-Token", launcher.token()}});
    };
    auto good = img(allowedBase + "/pic.png");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, testBuild ? 200 : 502);
    for (const std::string& u : {allowedBase + "/jump", otherPic}) {
      auto refused = img(u);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 502) << u;
      EXPECT_NE(refused->body.find("не публичный"), std::string::npos) << refused->body;
    }
  }
  EXPECT_EQ(otherHits, 0);
}

// Neither test variable is even read by the product: their names are not in it.
TEST(PageFetches, TheProductCarriesNoTestVariable) {
  const std::string product = slurp(VESK_EXE), testBuild = slurp(VESK_TEST_EXE);
  // An empty read would let each "not found" check below pass without proving anything.
  ASSERT_FALSE(product.empty());
  for (const char* name : {"VESK_ALLOW_LOOPBACK_PORT", "VESK_WARP_API"}) {
    EXPECT_EQ(product.find(name), std::string::npos) << name;
    // Finding the names in the test build shows that the search works on an executable, which
    // gives the product's result its weight.
    EXPECT_NE(testBuild.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vesk
