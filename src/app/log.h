#pragma once
// The log of the current process: "logs/launcher.log" or "logs/core.log".
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

// Rotates the named file in the "logs" folder to ".1" when it is above 4 MiB, then opens
// it for appending. Without a file, lines are only mirrored to stderr.
void openLog(std::string_view name);
// The same for a log outside the "logs" folder (an elevated core mode's, in its protected folder).
void openLogFile(const std::filesystem::path& path);

// Appends one line: local time with milliseconds, a blank, the message. Mirrored to stderr
// while VESK_DEBUG is non-empty (read on every call).
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vesk
