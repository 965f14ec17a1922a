// What the token-manager tests ask of a served token besides keys: certificates on it from files,
// and the "fresh" state of a delivered token, whose device information says the user password was
// never changed until a change succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/emulator/TokenEmulator.h"
#include "tests/emulator/program/EmulatorConfig.h"

namespace velqor::emulator::program {

// The user password of a fresh token.
inline const char* const kFreshUserPassword = "794013";

// Applies fresh, and stores each certificate file; false with `error` when a file holds none.
bool applyTokenFixtures(const TokenConfig& config, TokenEmulator& token, std::string& error);

// The message handler a door calls: the token's own, and for a fresh token the switch of claim 215
// to 1 after the first successful user-password change.
using MessageHandler = std::function<std::vector<uint8_t>(uint8_t, const std::vector<uint8_t>&)>;
MessageHandler tokenMessageHandler(const TokenConfig& config, std::shared_ptr<TokenEmulator> token);

// A certificate file's DER (the file's bytes, or its first PEM certificate); empty when none.
std::vector<uint8_t> certificateFileDer(const std::string& path);

}  // namespace velqor::emulator::program
