#pragma once
// Reply conventions of the API, and notices as the page gets them.
#include <httplib.h>

#include <string>

#include "app/notices.h"
#include "util/json.h"

namespace vesk {

Json toJson(const Notice& n);

// Content type "application/json; charset=utf-8", "Cache-Control: no-store", the value and a line feed.
template <typename J>
void writeJSON(httplib::Response& reply, const J& value) {
  reply.set_header("Cache-Control", "no-store");
  reply.set_content(dumpJson(value) + "\n", "application/json; charset=utf-8");
}
// {"error": message} with the given status.
void apiErr(httplib::Response& reply, int status, const std::string& message);
// The bare success reply: the JSON string "ok".
void writeOK(httplib::Response& reply);

}  // namespace vesk
