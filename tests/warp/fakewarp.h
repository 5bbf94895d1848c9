#pragma once
// A fake WARP registration API on loopback: POST /<version>/reg answers as told (by default a
// complete registration), and every request is kept for the test to look at.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/corefixture.h"
#include "support/fakes/loopback_http.h"
#include "support/fixtures.h"
#include "warp/warp.h"

namespace vesk::test {

// A registration answer with the given client id and peer list.
inline std::string answerJSON(const std::string& clientId,
                              const std::string& peers = R"([{"public_key":"PEERKEYfromTheServiceAAAAAAAAAAAAAAAAAAAAAA="}])") {
  return R"({"id":"dev-1","token":"tok-1","account":{"license":"x"},"config":{"client_id":")" + clientId +
         R"(","peers":)" + peers +
         R"(,"interface":{"addresses":{"v4":"172.16.0.2","v6":"2606:4700:110::2"}}}})";
}

class FakeWarpApi {
 public:
  struct Seen {
    std::string path, userAgent, clientVersion, contentType, body;
  };

  FakeWarpApi() {
    server_.http.Post(R"(/([^/]+)/reg)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("User-Agent"), req.get_header_value("CF-Client-Version"),
                       req.get_header_value("Content-Type"), req.body});
      auto it = answers_.find(req.matches[1].str());
      if (it == answers_.end()) {
        res.set_content(answerJSON("AQID"), "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    server_.start();
  }
  void answer(const std::string& version, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[version] = {status, body};
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string base() const { return server_.url(""); }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Seen> seen_;
  fakes::LoopbackHttp server_;  // last: it stops before the state its handler reads goes
};

// A data directory, the built-in configuration, and the registration API pointed at the fake.
class WarpTest : public ConfiguredTest {
 protected:
  WarpTest() { setWarpApi(api.base()); }
  ~WarpTest() override { setWarpApi(""); }
  FakeWarpApi api;
};

}  // namespace vesk::test
