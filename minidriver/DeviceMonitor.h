// The device monitor: one thread per process that polls the connected tokens once a second, forgets
// everything about a token that went away and raises the freshness counters of a token that showed
// up, so that the provider reloads its cache of the card's files.
#pragma once

namespace minidriver {

// Starts the monitor unless it runs already.
void startDeviceMonitor();
// Asks the monitor to stop and waits briefly for it; a monitor stuck inside a core-library call is
// left to finish on its own (detached) rather than hanging the caller. The module is linked
// -z nodelete, so such a thread never returns into unmapped code. Also run at process exit.
void stopDeviceMonitor();

}  // namespace minidriver
