#include "update/install.h"

namespace vesk {

bool ensureInstalled() { return false; }
void cleanupOldBinaries() {}
void doUninstall() {}

}  // namespace vesk
