// Pictures from any web address: the content sniffing and the cache key of the address.
#include <httplib.h>

#include "fuzz.h"
#include "server/site.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = vesk::fuzz::text(data, size);
  httplib::Response res;
  vesk::serveImage(res, bytes);
  if (res.status != 200 || res.body != bytes) vesk::fuzz::broken("a picture served changed");
  if (!res.get_header_value("Content-Type").starts_with("image/")) vesk::fuzz::broken("a picture served as no picture");
  // The same bytes as an address: the key is computed without touching the network.
  (void)vesk::cacheKeyForImage(bytes);
  return 0;
}
