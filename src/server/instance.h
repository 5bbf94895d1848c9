#pragma once
// Single instance: one launcher per logon; a second start shows the first one's window.
namespace vesk {

bool acquireSingleInstance();
// Asks the running launcher to show its window; every failure is silent.
void signalExistingInstance();
// Asks the running launcher to quit and waits about 6 s for it to end, ending it by force.
void quitExistingInstance();

}  // namespace vesk
