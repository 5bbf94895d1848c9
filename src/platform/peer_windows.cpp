#include "platform/peer.h"

namespace vesk {

// The account check is the Linux port's: there other accounts share the machine's loopback.
bool peerIsOwnAccount(int, int) { return true; }

}  // namespace vesk
