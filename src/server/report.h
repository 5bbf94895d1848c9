#pragma once
// The support report: one zip of the logs, the last check, the settings and the versions, with
// every secret the launcher knows replaced by "***".
#include <filesystem>

#include "util/result.h"
#include "server/api.h"

namespace vesk {

// Writes the report into folder and returns the zip's path.
Result<std::filesystem::path> writeReport(const std::filesystem::path& folder);

// POST: writes the report into the user's Downloads folder (the desktop, else the data
// directory), opens that folder and names the file in a notice.
void handleReport(const httplib::Request& req, httplib::Response& res);

}  // namespace vesk
