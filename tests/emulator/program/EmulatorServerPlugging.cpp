// Plugging a served token out and in again while the program runs. The token object, and with it
// every key, certificate, password and counter, stays; only its door closes and opens.
#include "tests/emulator/program/EmulatorServer.h"

namespace velqor::emulator::program {

namespace {

ServedToken* findServed(const std::vector<std::unique_ptr<ServedToken>>& tokens, const std::string& serial) {
  for (const auto& served : tokens)
    if (served->config.profile.serial == serial) return served.get();
  return nullptr;
}

}  // namespace

bool EmulatorServer::unplug(const std::string& serial) {
  ServedToken* served = findServed(tokens_, serial);
  if (!served) return false;
  if (served->busToken) served->busToken->unplug();
  if (served->card) served->card->remove();
  return true;
}

bool EmulatorServer::plug(const std::string& serial) {
  ServedToken* served = findServed(tokens_, serial);
  if (!served) return false;
  if (served->busToken) return served->busToken->plugIn();
  if (served->card) return served->card->insert();
  return false;
}

}  // namespace velqor::emulator::program
