#pragma once
// State, check, select and settings endpoints.
#include <httplib.h>

namespace vesk {

void handleState(const httplib::Request& req, httplib::Response& res);
void handleCheck(const httplib::Request& req, httplib::Response& res);
void handleSelect(const httplib::Request& req, httplib::Response& res);
void handleSettings(const httplib::Request& req, httplib::Response& res);

}  // namespace vesk
