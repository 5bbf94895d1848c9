/*
 * Declares handlers in the form cpp-httplib calls for a route: each reads the request and leaves
 * its answer in res, errors included, returning nothing.
 */
#pragma once
// Game path, link, folder and update endpoints.
#include <httplib.h>

namespace vesk {

void handleBrowseRedM(const httplib::Request& req, httplib::Response& res);
void handleSetRedM(const httplib::Request& req, httplib::Response& res);
void handleFindRedM(const httplib::Request& req, httplib::Response& res);
void handleOpen(const httplib::Request& req, httplib::Response& res);
void handleFolder(const httplib::Request& req, httplib::Response& res);
void handleUpdate(const httplib::Request& req, httplib::Response& res);

}  // namespace vesk
