#pragma once
// A request handed straight to an API handler, as the control server passes it.
#include <httplib.h>

#include <string>

namespace vesk::test {

// The handler's answer; a status left unset (-1) reads as the server's default, 200.
inline httplib::Response call(void (*handler)(const httplib::Request&, httplib::Response&), const std::string& method,
                              const std::string& body = "", const httplib::Params& params = {}) {
  httplib::Request req;
  req.method = method;
  req.body = body;
  req.params = params;
  httplib::Response res;
  handler(req, res);
  if (res.status == -1) res.status = 200;
  return res;
}

}  // namespace vesk::test
