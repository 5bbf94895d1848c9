#include "server/api_game.h"

#include "server/api.h"

namespace vesk {

void handleBrowseRedM(const httplib::Request&, httplib::Response& res) { apiErr(res, 501, "ещё не собрано"); }
void handleSetRedM(const httplib::Request&, httplib::Response& res) { apiErr(res, 501, "ещё не собрано"); }
void handleFindRedM(const httplib::Request&, httplib::Response& res) { apiErr(res, 501, "ещё не собрано"); }
void handleOpen(const httplib::Request&, httplib::Response& res) { apiErr(res, 501, "ещё не собрано"); }
void handleFolder(const httplib::Request&, httplib::Response& res) { writeOK(res); }
void handleUpdate(const httplib::Request&, httplib::Response& res) { apiErr(res, 501, "ещё не собрано"); }

}  // namespace vesk
