#pragma once
// The control server on 127.0.0.1 that serves the page and its API.
namespace vesk {

// Starts the server, writes ui.json, then opens the app window (unless openWindow is false)
// and runs the watchdog on this thread. Returns only when no loopback port can be opened.
void startUI(int port, bool openWindow);

}  // namespace vesk
