#pragma once
// An HTTP server on 127.0.0.1 for the fuzz targets whose input arrives as a reply body.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>

namespace vesk::fuzz {

class BodyServer {
 public:
  // Every POST and GET to a path ending in suffix gets status 200 and the current body;
  // anything else 404.
  explicit BodyServer(std::string suffix) : suffix_(std::move(suffix)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      if (!req.path.ends_with(suffix_)) {
        res.status = 404;
        return;
      }
      std::lock_guard lock(mu_);
      res.set_content(body_, "application/octet-stream");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    std::thread([this] { server_.listen_after_bind(); }).detach();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void body(std::string bytes) {
    std::lock_guard lock(mu_);
    body_ = std::move(bytes);
  }

 private:
  std::string suffix_;
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::string body_;
};

}  // namespace vesk::fuzz
