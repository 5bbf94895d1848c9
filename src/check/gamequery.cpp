#include "check/gamequery.h"

namespace vesk {

std::pair<bool, double> livePing() { return {}; }

}  // namespace vesk
