#pragma once
// The way to the process log for the floors under it. util/ and platform/ sit below the log
// (app/log), so they hand their lines to this hook, which the log fills as the program loads.
#include <fmt/format.h>

#include <string_view>

namespace vesk {

using LogSink = void (*)(std::string_view line);
void setLogSink(LogSink sink);

// One line for the process log, as logf writes it; nowhere while no sink is set.
void sinkLine(std::string_view line);

template <typename... Args>
void sinkf(fmt::format_string<Args...> format, Args&&... args) {
  sinkLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vesk
