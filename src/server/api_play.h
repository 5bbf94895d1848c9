#pragma once
// Play and stop endpoints.
#include <httplib.h>

namespace vesk {

void handlePlay(const httplib::Request& req, httplib::Response& res);
void handleStop(const httplib::Request& req, httplib::Response& res);

}  // namespace vesk
