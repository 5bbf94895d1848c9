#include "server/site.h"

#include "server/api.h"

namespace vesk {

void handleSite(const httplib::Request&, httplib::Response& res) { apiErr(res, 501, "ещё не собрано"); }
void handleImg(const httplib::Request&, httplib::Response& res) { apiErr(res, 501, "ещё не собрано"); }

}  // namespace vesk
