/*
 * Runs an httplib server on a thread of its own, from start() until stop() or destruction.
 */
#include "support/fakes/loopback_http.h"

#include <chrono>
#include <stdexcept>

namespace vesk::fakes {

void LoopbackHttp::start() {
  port_ = http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LoopbackHttp: no port on 127.0.0.1");
  thread_ = std::thread([this] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttp::stop() {
  http.stop();
  // A later call, such as the destructor's after an explicit stop(), finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

LoopbackHttp::~LoopbackHttp() { stop(); }

std::string LoopbackHttp::root() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vesk::fakes
