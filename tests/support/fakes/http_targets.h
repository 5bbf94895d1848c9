#pragma once
// HTTP check targets on 127.0.0.1:
//   "/ok"        200 with a short body
//   "/redirect"  302 to "/ok"
//   "/missing"   404
//   "/slow"      200, answered after the slow delay (1 s)
//   "/flaky"     the first request is never answered; later ones answer 200
// and a port that nobody listens on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk::fakes {

class FakeHttpTargets {
 public:
  FakeHttpTargets();
  ~FakeHttpTargets();
  FakeHttpTargets(const FakeHttpTargets&) = delete;
  FakeHttpTargets& operator=(const FakeHttpTargets&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(const std::string& path) const;
  // Requests received for path.
  int hits(const std::string& path) const;
  // The value of a header in the latest request (empty when it was not sent).
  std::string lastHeader(const std::string& name) const;
  void setSlowDelay(std::chrono::milliseconds delay);

  // A loopback port that was free a moment ago: connections to it are refused.
  static uint16_t closedPort();
  // "http://127.0.0.1:PORT/" on such a port.
  static std::string closedPortURL();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::fakes
