#pragma once
// The control server's process-wide values: port, token and the UI contact time.
#include <chrono>
#include <string>

namespace vesk {

int uiPort();
const std::string& uiToken();
// 32 lower-case hex digits from 16 cryptographically random bytes.
std::string randToken();
// The moment of the last API request that passed the token check (process start at first).
std::chrono::steady_clock::time_point lastContact();

}  // namespace vesk
