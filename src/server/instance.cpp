#include "server/instance.h"

#include "platform/platform.h"

namespace vesk {

bool acquireSingleInstance() { return acquireInstanceLock(); }
void signalExistingInstance() {}
void quitExistingInstance() {}

}  // namespace vesk
