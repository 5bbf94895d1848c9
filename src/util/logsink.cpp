#include "util/logsink.h"

#include <atomic>

namespace vesk {
namespace {
std::atomic<LogSink> gSink{nullptr};
}  // namespace

void setLogSink(LogSink sink) { gSink.store(sink); }

void sinkLine(std::string_view line) {
  if (const LogSink sink = gSink.load()) sink(line);
}

}  // namespace vesk
