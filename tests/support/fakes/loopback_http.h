#pragma once
// An HTTP server for tests on 127.0.0.1, on a port the system chooses. Routes are added to
// `http` before start(); it serves on a thread of its own until stop() or its destruction. What
// its handlers use must outlive it: declare the server after that state.
#include <httplib.h>

#include <string>
#include <thread>

namespace vesk::fakes {

class LoopbackHttp {
 public:
  LoopbackHttp() = default;
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Binds, and returns once requests are accepted.
  void start();
  // Ends serving and waits for the handlers to return: what they wrote can be read after it.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", and that followed by path.
  std::string root() const;
  std::string url(const std::string& path) const { return root() + path; }

  httplib::Server http;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vesk::fakes
