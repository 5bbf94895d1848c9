#pragma once
// The control server on 127.0.0.1 that serves the page and its API.
namespace vesk {

// Does not return while the launcher runs; the launcher ends through its shutdown.
void startUI(int port, bool openWindow);

}  // namespace vesk
