#include "server/server.h"

#include "app/log.h"

namespace vesk {

void startUI(int, bool) { logf("ui: сервер управления ещё не собран"); }

}  // namespace vesk
