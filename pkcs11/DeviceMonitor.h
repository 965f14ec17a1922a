#pragma once
// The device monitor: once a second it reads the connected tokens, drops the login, slot and object
// handles of a token that has gone and raises the slot event when the number of tokens changes. It sleeps on the stop
// condition, so stopping it never waits out a cycle.
#include <string>
#include <vector>

#include "pkcs11/CoreInstance.h"

namespace p11 {

// Starts the thread; throws when it cannot be started.
void startDeviceMonitor(CoreRef core);
// Asks the thread to stop, wakes every C_WaitForSlotEvent and joins the thread (never from itself).
// Takes no module lock while joining.
void stopDeviceMonitor();

// One monitor cycle's bookkeeping with the device list already read: logins of tokens not in the
// list drop, and gone tokens lose their load mark, their slot id and their object handles. Answers
// whether the count changed.
bool noteConnectedDevices(const std::vector<std::string>& devices, size_t& previousCount);

}  // namespace p11
