/*
 * Keeps a list of shared token emulators found by their profile serial, with every method under
 * one mutex. Attaching a serial that is already present overwrites that entry in place, so attach
 * order is kept. handle looks the token up under the lock, then runs the exchange on the shared
 * pointer it got, so a token detached meanwhile still finishes that exchange.
 */
#include "tests/emulator/EmulatorBus.h"

#include <algorithm>

namespace velqor::emulator {

std::shared_ptr<TokenEmulator> EmulatorBus::attach(std::shared_ptr<TokenEmulator> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing in place keeps the old token's position, so tokens() and serials() still list it
  // where it was first attached.
  auto same = std::find_if(tokens_.begin(), tokens_.end(),
                           [&](const auto& t) { return t->profile().serial == token->profile().serial; });
  if (same != tokens_.end())
    *same = token;
  else
    tokens_.push_back(token);
  return token;
}

std::shared_ptr<TokenEmulator> EmulatorBus::attach(const TokenProfile& profile, const EmulatorOptions& options) {
  return attach(std::make_shared<TokenEmulator>(profile, options));
}

void EmulatorBus::detach(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erase-remove drops every entry with that serial; an unknown serial changes nothing.
  tokens_.erase(std::remove_if(tokens_.begin(), tokens_.end(),
                               [&](const auto& t) { return t->profile().serial == serial; }),
                tokens_.end());
}

void EmulatorBus::detachAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.clear();
}

std::shared_ptr<TokenEmulator> EmulatorBus::find(const std::string& serial) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& t : tokens_)
    if (t->profile().serial == serial) return t;
  return nullptr;
}

std::vector<std::shared_ptr<TokenEmulator>> EmulatorBus::tokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can walk it without the lock while others attach or detach.
  return tokens_;
}

std::vector<std::string> EmulatorBus::serials(uint32_t productId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : tokens_)
    if (t->profile().productId == productId) out.push_back(t->profile().serial);
  return out;
}

std::vector<uint8_t> EmulatorBus::handle(const std::string& serial, uint8_t hidCommand,
                                         const std::vector<uint8_t>& message) {
  // The exchange runs outside the bus lock: the token has its own, and a slow
  // token must not hold up the others.
  std::shared_ptr<TokenEmulator> token = find(serial);
  return token ? token->handle(hidCommand, message) : std::vector<uint8_t>();
}

}  // namespace velqor::emulator
