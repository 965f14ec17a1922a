// Plugging a served token out and in again while the program runs, and faults given to it on the
// way. The token object, and with it every key, certificate, password and counter, stays; only its
// door closes and opens.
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

bool EmulatorServer::addFault(const std::string& serial, const std::string& spec) {
  ServedToken* served = findServed(tokens_, serial);
  Fault fault;
  std::string error;
  if (!served || !parseFaultOption(spec, fault, error)) return false;
  served->token->faults().add(fault);
  return true;
}

bool EmulatorServer::clearFaults(const std::string& serial) {
  ServedToken* served = findServed(tokens_, serial);
  if (!served) return false;
  served->token->faults().clear();
  return true;
}

}  // namespace velqor::emulator::program
