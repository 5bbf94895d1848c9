#include "server/api_play.h"

#include "server/api.h"

namespace vesk {

void handlePlay(const httplib::Request&, httplib::Response& res) { apiErr(res, 501, "ещё не собрано"); }
void handleStop(const httplib::Request&, httplib::Response& res) { writeOK(res); }

}  // namespace vesk
