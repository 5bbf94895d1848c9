/*
 * Defines testWarp with an empty body that uses none of its arguments.
 */
#include "check/warp_test.h"

namespace vesk {

void testWarp(const std::filesystem::path&, const WarpAccount&, const std::string&, const RemoteConfig&) {}

}  // namespace vesk
