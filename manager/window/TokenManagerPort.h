#pragma once
// The shell's door to the token-manager window: the factory the notification-area icon calls.
#include <functional>

#include "manager/WindowPorts.h"
#include "manager/window/TokenManager.h"

namespace manager::window {

std::function<TokenManagerWindow*()> tokenManagerFactory(TokenManager::Dependencies dependencies);

}  // namespace manager::window
