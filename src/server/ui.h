#pragma once
// The control server's process-wide values: port, token and the UI contact time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

int uiPort();
const std::string& uiToken();
// Fixed once per process, before the server serves its first request.
void setUIAddress(int port, std::string token);
// 32 lower-case hex digits from 16 cryptographically random bytes.
[[nodiscard]] std::string randToken();

// The token check: the "X-Token" header, else the first "t" query value, must equal the UI
// token byte for byte (compared in constant time). Nothing is accepted before a token is set.
[[nodiscard]] bool tokenAccepted(std::string_view header, std::string_view query);

// The window's address carries a code instead of the token: another program may read the address
// (a browser's command line), so the code is good for one exchange only (redeemPageCode), and only
// for a short while; a newer code replaces it.
[[nodiscard]] std::string newPageCode();
// The token for the current code, which is then spent; nothing for any other text.
[[nodiscard]] std::optional<std::string> redeemPageCode(std::string_view code);

// The moment of the last API request that passed the token check (process start at first).
std::chrono::steady_clock::time_point lastContact();
void touchContact();

}  // namespace vesk
