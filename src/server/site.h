#pragma once
// The community site proxy and the picture cache.
#include <httplib.h>

namespace vesk {

void handleSite(const httplib::Request& req, httplib::Response& res);
void handleImg(const httplib::Request& req, httplib::Response& res);

}  // namespace vesk
