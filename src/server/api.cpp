/*
 * Turns notices into JSON and forms the fixed error and success replies, which share writeJSON and
 * so its headers.
 */
#include "server/api.h"

namespace vesk {

Json toJson(const Notice& n) {
  Json j;
  j["id"] = n.ID;
  j["type"] = n.Type;
  j["title"] = n.Title;
  j["text"] = n.Text;
  return j;
}

void apiErr(httplib::Response& reply, int status, const std::string& message) {
  reply.status = status;
  writeJSON(reply, Json{{"error", message}});
}

void writeOK(httplib::Response& reply) { writeJSON(reply, Json("ok")); }

}  // namespace vesk
