/*
 * Serves a fixed set of paths on a LoopbackHttp, each acting out one outcome of a check, and
 * records what arrives. Each route counts its request and then answers, redirects or waits, while
 * a handler that runs before routing stores the headers. Counters, headers and the slow delay are
 * shared between the server's threads and the test under one mutex.
 */
#include "support/fakes/http_targets.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "support/fakes/loopback_http.h"
#include "support/fakes/sockets.h"

namespace vesk::fakes {

using namespace detail;

struct FakeHttpTargets::Impl {
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::map<std::string, int> hits;
  httplib::Headers lastHeaders;
  std::chrono::milliseconds slowDelay{1000};
  LoopbackHttp server;  // last: it stops before the state its handlers read goes

  // Returns the count with this request included, so the first request for a path gets 1.
  int hit(const std::string& path) {
    std::lock_guard lock(mu);
    return ++hits[path];
  }
};

FakeHttpTargets::FakeHttpTargets() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // Runs for requests that match no route as well; Unhandled lets the normal routing go on. A
  // client that follows "/redirect" leaves the headers of its second request, to "/ok".
  m.server.http.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(m.mu);
    m.lastHeaders = req.headers;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  m.server.http.Get("/ok", [&m](const httplib::Request&, httplib::Response& res) {
    m.hit("/ok");
    res.set_content("ok", "text/plain");
  });
  m.server.http.Get("/redirect", [&m](const httplib::Request&, httplib::Response& res) {
    m.hit("/redirect");
    res.set_redirect("/ok", 302);
  });
  m.server.http.Get("/missing", [&m](const httplib::Request&, httplib::Response& res) {
    m.hit("/missing");
    res.status = 404;
    res.set_content("not found", "text/plain");
  });
  m.server.http.Get("/slow", [&m](const httplib::Request&, httplib::Response& res) {
    m.hit("/slow");
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(m.mu);
      // Copied under the lock and waited for without it; otherwise hits() and the other handlers
      // would block for the whole delay.
      delay = m.slowDelay;
    }
    sleepUnlessStopped(delay, m.stop);
    res.set_content("late", "text/plain");
  });
  m.server.http.Get("/flaky", [&m](const httplib::Request&, httplib::Response& res) {
    // Counting and deciding are one locked step, so of two simultaneous requests exactly one is
    // the first.
    bool first = m.hit("/flaky") == 1;
    if (!first) {
      res.set_content("ok", "text/plain");
      return;
    }
    // No answer at all: an answer whose body then failed would count as reached.
    while (!m.stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  m.server.start();
}

// Handlers that wait give up first, so that the server can stop.
FakeHttpTargets::~FakeHttpTargets() { impl_->stop = true; }

int FakeHttpTargets::port() const { return impl_->server.port(); }
std::string FakeHttpTargets::url(const std::string& path) const { return impl_->server.url(path); }
int FakeHttpTargets::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  // A path without a route is never counted and gives 0.
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}
std::string FakeHttpTargets::lastHeader(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  // The header map ignores case, so "user-agent" finds "User-Agent".
  auto it = impl_->lastHeaders.find(name);
  return it == impl_->lastHeaders.end() ? std::string() : it->second;
}
void FakeHttpTargets::setSlowDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->slowDelay = delay;
}

uint16_t FakeHttpTargets::closedPort() {
  // The temporary socket lives until the statement ends, so the number is read before the port is
  // released.
  return static_cast<uint16_t>(localPort(bindLoopback(SOCK_STREAM, 0).get()));
}

std::string FakeHttpTargets::closedPortURL() { return "http://127.0.0.1:" + std::to_string(closedPort()) + "/"; }

}  // namespace vesk::fakes
