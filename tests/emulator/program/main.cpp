// velqor-emulator: serves emulated tokens to real host processes, each on the virtual HID bus or in
// a vpcd reader of the running pcscd, until SIGTERM or SIGINT. See EmulatorConfig.h for the options.
//
// Standard output carries one line per token and per key made, then "ready" once every door is
// open; tests wait for that line (tests/testbed/EmulatorProcess). Diagnostics go to standard error.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tests/emulator/program/ChipServer.h"
#include "tests/emulator/program/ControlChannel.h"
#include "tests/emulator/program/EmulatorConfig.h"
#include "tests/emulator/program/EmulatorServer.h"

namespace {

using namespace velqor::emulator::program;

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

std::string doorText(const TokenConfig& token, const std::string& busFolder) {
  if (token.door == Door::Vpcd) return "vpcd " + std::to_string(token.port);
  return "hid " + busFolder + "/" + token.busName + ".token";
}

// The signals that end the program are taken synchronously by the main thread; every other thread
// inherits the blocked mask. A peer that hangs up must not kill the program either.
sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop = blockStopSignals();
  std::string error;
  std::optional<EmulatorConfig> config = parseArguments(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!config) {
    std::cerr << "velqor-emulator: " << error << "\n";
    return 2;
  }
  EmulatorServer server(*config);
  if (!server.prepare(error) || !server.open(error)) {
    std::cerr << "velqor-emulator: " << error << "\n";
    return 1;
  }
  ChipServer chips(config->chips);
  if (!chips.open(error)) {
    std::cerr << "velqor-emulator: " << error << "\n";
    return 1;
  }
  for (const auto& chip : chips.chips()) {
    std::cout << "chip " << chip->options().printableSerial() << " vpcd " << chip->options().port << "\n";
    for (const velqor::chip::ChipCredential& credential : chip->chip().credentials()) {
      std::cout << "credential " << chip->options().chip.tokenSerial << " " << hex(credential.id) << " "
                << hex(credential.publicKeyInfo) << "\n";
    }
  }
  for (const auto& served : server.tokens()) {
    std::cout << "token " << served->config.profile.serial << " " << doorText(served->config, config->busFolder)
              << "\n";
  }
  for (const CredentialLine& credential : server.credentials()) {
    std::cout << "credential " << credential.serial << " " << hex(credential.id) << " " << hex(credential.publicKeyDer)
              << "\n";
  }
  ControlChannel control;
  if (!config->controlPath.empty() &&
      !control.open(config->controlPath, [&server](const std::string& verb, const std::string& serial,
                                                   const std::string& argument) {
        if (verb == "unplug") return server.unplug(serial);
        if (verb == "plug") return server.plug(serial);
        if (verb == "fault") return server.addFault(serial, argument);
        if (verb == "clear-faults") return server.clearFaults(serial);
        return false;
      }, error)) {
    std::cerr << "velqor-emulator: " << error << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  control.close();
  chips.close();
  server.close();
  return 0;
}
