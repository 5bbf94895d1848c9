#pragma once
// Single instance: one launcher per logon; a second start shows the first one's window.
#include <cstdint>
#include <string>

namespace vesk {

bool acquireSingleInstance();
// Records this launcher in "run/ui.json", for its user alone: its process id, the control
// server's port and the token that a second start asks it with.
void writeUIFile(int64_t port, const std::string& token);
// Asks the running launcher to show its window; every failure is silent.
void signalExistingInstance();
// Asks the running launcher to quit and waits about 6 s for it to end, ending it by force.
void quitExistingInstance();

}  // namespace vesk
