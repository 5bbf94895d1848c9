#pragma once
// Reply conventions of the API and the notice queue.
#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace vesk {

struct Notice {
  int64_t ID = 0;
  std::string Type;  // "success", "error", "info"
  std::string Title;
  std::string Text;
};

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

void notify(const std::string& type, const std::string& title, const std::string& text);
std::vector<Notice> noticesSince(int64_t since);

}  // namespace vesk
