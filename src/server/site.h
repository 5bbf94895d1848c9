#pragma once
// The community site proxy and the picture cache: the page never contacts the site itself.
#include <httplib.h>

#include <string>

#include "util/result.h"

namespace vesk {

struct SitePage {
  std::string body;
  std::string contentType;  // empty when served from the disk copy
};

// One of the allowed site paths: from memory while fresh, else the site (base, then
// fallback), else the disk copy of the last success.
Result<SitePage> fetchSite(const std::string& path);
// "discord" hosts: host and path only; otherwise the whole normalised address.
std::string cacheKeyForImage(const std::string& address);
void serveImage(httplib::Response& res, const std::string& bytes);

void handleSite(const httplib::Request& req, httplib::Response& res);
void handleImg(const httplib::Request& req, httplib::Response& res);

}  // namespace vesk
