#include "warp/warp.h"

namespace vesk {

Result<WarpAccount> loadOrRegisterWarp() { return fail("WARP ещё не собран"); }
Result<WarpAccount> registerWarp(const std::string&) { return fail("WARP ещё не собран"); }
std::string warpEndpointJSON(const WarpAccount&, const std::string&, const std::string&, int64_t) { return {}; }

}  // namespace vesk
