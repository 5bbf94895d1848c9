#pragma once
// HTTP clients kept idle with their open connections for the next request: at most 16, none
// reused after 30 s idle. Safe to share between threads; each request has a client to itself.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "net/http.h"

namespace vesk {

class HttpClientPool {
 public:
  explicit HttpClientPool(HttpOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> send(const HttpRequest& request);

 private:
  struct Idle {
    std::unique_ptr<HttpClient> client;
    std::chrono::steady_clock::time_point since;
  };
  HttpOptions options_;
  std::mutex lock_;
  std::vector<Idle> idle_;  // oldest first
};

}  // namespace vesk
