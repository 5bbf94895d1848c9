/*
 * Turns time points, durations and numbers into text with snprintf and integer arithmetic. The
 * time stamps split a time point into whole seconds, convert those to local calendar fields
 * through localTm and print them; rfc3339 also derives the zone offset from the same instant.
 */
#include "util/timefmt.h"

#include <cstdio>
#include <ctime>

namespace vesk {
namespace {

// Uses the reentrant variants, which fill the caller's struct rather than a static one shared
// between threads. The two platforms take the arguments in opposite order.
std::tm localTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

// Seconds east of UTC for the local time tm.
long utcOffset(std::time_t t, const std::tm& local) {
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  // gmtime marks its result as not daylight time. Without this copy mktime would read the two sets
  // of fields under different rules in summer, and the offset would be an hour out.
  utc.tm_isdst = local.tm_isdst;
  std::tm l = local;
  // mktime reads both as local time, so their difference is the offset: 12:00 local against 09:00
  // UTC gives 10800. It also normalises its argument, hence the copy of local.
  return static_cast<long>(std::difftime(std::mktime(&l), std::mktime(&utc)));
}

// Fraction digits of a value below one unit, without trailing zeros.
std::string fraction(long long value, int digits) {
  char buf[16];
  // Zero padding keeps the place value: with 3 digits, 5 gives ".005", 200 gives ".2" and 0 gives
  // an empty string.
  std::snprintf(buf, sizeof buf, "%0*lld", digits, value);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? "" : "." + s;
}

}  // namespace

std::string logStamp(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, so the milliseconds stay within 0 to 999 even before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::tm tm = localTm(std::chrono::system_clock::to_time_t(secs));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
  return buf;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm = localTm(tt);
  long off = utcOffset(tt, tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = buf;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both parts print as positive: -12600 becomes "-03:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return s + buf;
}

std::string hhmm(std::chrono::system_clock::time_point t) {
  std::tm tm = localTm(std::chrono::system_clock::to_time_t(t));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

std::string goDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Round to milliseconds, halves away from zero as Go's Duration.Round does.
  long long ns = d.count();
  // Integer division truncates towards zero, so the half takes the sign of ns: 1'500'000 gives 2
  // and -1'500'000 gives -2.
  long long ms = (ns >= 0 ? ns + 500'000 : ns - 500'000) / 1'000'000;
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  long long totalSec = ms / 1000;
  long long msPart = ms % 1000;
  long long h = totalSec / 3600, m = (totalSec % 3600) / 60, s = totalSec % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are written once there are hours: 3605 seconds become "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + fraction(msPart, 3) + "s";
  return out;
}

std::string fixed0(double v) { return fixedN(v, 0); }

std::string fixedN(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace vesk
