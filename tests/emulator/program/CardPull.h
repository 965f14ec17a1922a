// Pulling a vpcd card out of its reader in the middle of an exchange: while the trigger file
// exists, the next token request that reaches the card (a wrapped class-FF request, not a serial
// query) is never answered; the card leaves the reader first. The trigger file is removed, so one
// trigger pulls once.
#pragma once

#include <functional>
#include <string>

#include "tests/testbed/VpcdCard.h"

namespace velqor::emulator::program {

// `pull` starts taking the card out (from another thread); `inserted` tells whether it is still in.
testbed::VpcdCard::ApduHandler pullingHandler(testbed::VpcdCard::ApduHandler inner, std::string triggerFile,
                                              std::function<void()> pull, std::function<bool()> inserted);

// "3B8E80..." (two hex digits per byte) -> bytes; empty on a malformed text.
std::vector<uint8_t> atrFromHex(const std::string& text);

}  // namespace velqor::emulator::program
