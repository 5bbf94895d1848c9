#pragma once
// Time and number formats shared by the log, the API and the messages.
#include <chrono>
#include <string>

namespace vesk {

// "2006-01-02 15:04:05.000" in local time.
std::string logStamp(std::chrono::system_clock::time_point t);
// RFC 3339 in local time with the offset and whole seconds: "2006-01-02T15:04:05+03:00".
std::string rfc3339(std::chrono::system_clock::time_point t);
// "15:04" in local time.
std::string hhmm(std::chrono::system_clock::time_point t);
// A duration written the Go way, rounded to milliseconds first: "850ms", "1.235s", "1m5.2s".
std::string goDuration(std::chrono::nanoseconds d);
// printf "%.0f": rounds half to even.
std::string fixed0(double v);
// printf "%.<digits>f".
std::string fixedN(double v, int digits);

}  // namespace vesk
