#include "server/server.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/embedded.h"
#include "app/log.h"
#include "check/run.h"
#include "config/settings.h"
#include "core/session.h"
#include "core/tunnel.h"
#include "platform/desktop.h"
#include "platform/peer.h"
#include "server/api.h"
#include "server/api_game.h"
#include "server/api_play.h"
#include "server/api_state.h"
#include "server/instance.h"
#include "server/report.h"
#include "server/site.h"
#include "server/ui.h"
#include "server/window.h"
#include "update/update.h"
#include "util/json.h"
#include "util/task.h"

namespace vesk {
namespace {

using Handler = void (*)(const httplib::Request&, httplib::Response&);

// Long requests (file dialog, disk search, tunnel stop) each hold a thread, and the browser
// keeps several connections open, so the pool is well above the library's default.
constexpr size_t kServerThreads = 24;

void handleShow(const httplib::Request&, httplib::Response& res) {
  spawnTask("ui", [] { openWindow_(); });
  writeOK(res);
}

void handleQuit(const httplib::Request&, httplib::Response& res) {
  writeOK(res);
  // The delay lets the reply reach the caller before the process ends.
  spawnTask("ui", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shutdown();
  });
}

const std::map<std::string, Handler, std::less<>>& routes() {
  static const std::map<std::string, Handler, std::less<>> table{
      {"/api/state", handleState},
      {"/api/check", handleCheck},
      {"/api/select", handleSelect},
      {"/api/play", handlePlay},
      {"/api/stop", handleStop},
      {"/api/settings", handleSettings},
      {"/api/browse-redm", handleBrowseRedM},
      {"/api/set-redm", handleSetRedM},
      {"/api/find-redm", handleFindRedM},
      {"/api/open", handleOpen},
      {"/api/folder", handleFolder},
      {"/api/report", handleReport},
      {"/api/site", handleSite},
      {"/api/img", handleImg},
      {"/api/update", handleUpdate},
      {"/api/show", handleShow},
      {"/api/quit", handleQuit},
  };
  return table;
}

std::string_view contentTypeOf(const EmbeddedFile& file) {
  static const std::map<std::string_view, std::string_view> byExtension{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".ttf", "font/ttf"},
  };
  const auto dot = file.path.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto it = byExtension.find(file.path.substr(dot)); it != byExtension.end()) return it->second;
  }
  return file.contentType;
}

void serveWebFile(const httplib::Request& req, httplib::Response& res) {
  const std::string_view path = req.path == "/" ? std::string_view("/index.html") : std::string_view(req.path);
  for (const auto& file : webFiles()) {
    if (file.path != path) continue;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(file.data), std::string(contentTypeOf(file)));
    return;
  }
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// This server's own address, as the page and the other local clients name it. A page of another
// site whose name was made to resolve to loopback names its own host, and gets nothing.
bool ownHost(std::string_view host) {
  const std::string port = ":" + std::to_string(uiPort());
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

// Reads that change nothing: a picture element, or an address typed by hand, may give the token in
// the query "t". Every other request needs it in the header, which no other site's page can set.
bool changesNothing(const httplib::Request& req) {
  static const std::set<std::string_view, std::less<>> reads{"/api/state", "/api/check", "/api/settings",
                                                            "/api/update", "/api/site",  "/api/img"};
  return (req.method == "GET" || req.method == "HEAD") && reads.contains(req.path);
}

// The page trades the single-use code of its address for the token, once.
void handleSession(const httplib::Request& req, httplib::Response& res) {
  auto token = redeemPageCode(req.get_header_value("X-Code"));
  if (!token) {
    apiErr(res, 403, "forbidden");
    return;
  }
  writeJSON(res, Json{{"token", *token}});
}

// Every request, whatever its method: a listed API path behind the token check, else a web file.
void dispatch(const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  // Other accounts of the machine reach the loopback too: they get nothing, not even the page.
  if (!ownHost(host) || !peerIsOwnAccount(req.remote_addr, req.remote_port, uiPort())) {
    apiErr(res, 403, "forbidden");
    return;
  }
  const bool ownOrigin = !req.has_header("Origin") || req.get_header_value("Origin") == "http://" + host;
  if (req.path == "/api/session") {
    if (req.method != "POST" || !ownOrigin) apiErr(res, 403, "forbidden");
    else handleSession(req, res);
    return;
  }
  const auto it = routes().find(req.path);
  if (it == routes().end()) {
    serveWebFile(req, res);
    return;
  }
  const bool read = changesNothing(req);
  // A browser names the page that sent a request (ownOrigin): a change must come from our page.
  if (!(read || ownOrigin) ||
      !tokenAccepted(req.get_header_value("X-Token"), read ? req.get_param_value("t") : std::string())) {
    apiErr(res, 403, "forbidden");
    return;
  }
  touchContact();
  it->second(req, res);
}

// The system's reason when it left one, for the message box.
std::string listenError() {
  const int err = errno;
  return "listen tcp 127.0.0.1:0: " + (err ? std::generic_category().message(err) : std::string("bind failed"));
}

void startupTask() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  checkForUpdate(true);
  if (updateUnderWay(getUpdate().State)) return;
  if (getSettings().AutoCheck) startCheck();
}

}  // namespace

void startUI(int port, bool openWindow) {
  std::string token = randToken();

  // Shared with the serving task, whose thread never ends: the server is never destroyed, not
  // even while the process exits under it.
  auto server = std::make_shared<httplib::Server>();
  // The library's default socket options share a port with another listener (SO_REUSEPORT),
  // which would hide that the requested port is taken; plain sockets refuse it.
  // The callback also hands over the listening socket, for the backlog below.
  auto listener = std::make_shared<socket_t>(INVALID_SOCKET);
  server->set_socket_options([listener](socket_t sock) { *listener = sock; });
  // Headers and body go out in separate writes; without this the second waits for the
  // client's delayed acknowledgement (about 40 ms on a reused connection). Accepted
  // connections inherit it from the listener, so it is set before the bind.
  server->set_tcp_nodelay(true);
  // Port 0 asks for any free port; a requested port that is taken falls back to one.
  int actual = port > 0 && server->bind_to_port("127.0.0.1", port) ? port : -1;
  if (actual < 0) {
    errno = 0;
    actual = server->bind_to_any_port("127.0.0.1");
  }
  if (actual < 0) {
    messageBox("Vesk Launcher", "Не удалось запустить интерфейс: " + listenError());
    return;
  }
  // Debian's compiled library listens with a backlog of 5: a burst of connections (many polls,
  // pictures and pages at once) overflows it, and dropped connection attempts are retried by the
  // client only after 1, 3, 7 … seconds. Listening again on Linux just raises the backlog.
  if (*listener != INVALID_SOCKET) (void)::listen(*listener, SOMAXCONN);
  setUIAddress(actual, std::move(token));
  // Before the start-up task, whose update check may install at once.
  setUpdateHost({.closeWindow = killBrowser, .exitProcess = shutdown});

  setControlDir();
  restoreTunnelState();

  writeUIFile(actual, uiToken());

  server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // Every reply: the page may load and reach nothing but our own origin, and no reply (a site
  // page relayed by "/api/site" included) is read as anything but its stated type.
  server->set_default_headers({
      {"Content-Security-Policy", "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
  });
  // Headers must arrive within 10 s; handlers themselves may take as long as they need.
  server->set_read_timeout(std::chrono::seconds(10));
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      apiErr(res, 500, e.what());
    } catch (...) {
      apiErr(res, 500, "внутренняя ошибка");
    }
  });
  // A request with neither a length nor chunks has an empty body (curl's bare "-X POST"); the
  // library would refuse it with 400, so it is dispatched before the library reads any body.
  server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server->Get(".*", dispatch)
      .Post(".*", dispatch)
      .Put(".*", dispatch)
      .Patch(".*", dispatch)
      .Delete(".*", dispatch)
      .Options(".*", dispatch);
  spawnTask("ui", [server] { (void)server->listen_after_bind(); });

  logf("ui: http://127.0.0.1:{}/", actual);
  spawnTask("ui", startupTask);

  if (openWindow) openWindow_();
  watchdog();
}

}  // namespace vesk
