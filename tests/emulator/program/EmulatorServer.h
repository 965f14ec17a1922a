// The tokens the emulator program serves, each behind its door: a token on the virtual HID bus
// (CTAPHID front) or a card in a vpcd reader (APDU front).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/emulator/ApduFront.h"
#include "tests/emulator/CtapHidFront.h"
#include "tests/emulator/TokenEmulator.h"
#include "tests/emulator/program/EmulatorConfig.h"
#include "tests/testbed/HidBusToken.h"
#include "tests/testbed/VpcdCard.h"

namespace velqor::emulator::program {

struct ServedToken {
  TokenConfig config;
  std::shared_ptr<TokenEmulator> token;
  std::unique_ptr<CtapHidFront> hidFront;
  std::unique_ptr<testbed::HidBusToken> busToken;
  std::unique_ptr<ApduFront> apduFront;
  std::unique_ptr<testbed::VpcdCard> card;
  std::mutex unplugGuard;
  bool closing = false;   // under unplugGuard: no unplugger is started any more
  std::thread unplugger;  // takes the token off the bus when a Disappear fault hits
};

struct CredentialLine {
  std::string serial;
  std::vector<uint8_t> id;
  std::vector<uint8_t> publicKeyDer;
};

class EmulatorServer {
 public:
  explicit EmulatorServer(EmulatorConfig config);
  ~EmulatorServer();
  EmulatorServer(const EmulatorServer&) = delete;
  EmulatorServer& operator=(const EmulatorServer&) = delete;

  // Builds the tokens, registers the issuers and makes the keys. False with `error` on failure.
  bool prepare(std::string& error);
  // Opens every door. False with `error` when one cannot be opened.
  bool open(std::string& error);
  // Closes every door (also ends endless keep-alives).
  void close();
  // Takes the token of that serial off its door, or puts it back, keeping its state
  // (EmulatorServerPlugging.cpp). False for an unknown serial or a door that cannot open.
  bool unplug(const std::string& serial);
  bool plug(const std::string& serial);
  // Gives the token of that serial a fault written as the token option "fault=" takes it, or drops
  // its pending faults. False for an unknown serial or a fault that does not parse.
  bool addFault(const std::string& serial, const std::string& spec);
  bool clearFaults(const std::string& serial);

  const std::vector<CredentialLine>& credentials() const { return credentials_; }
  const std::vector<std::unique_ptr<ServedToken>>& tokens() const { return tokens_; }

 private:
  bool registerIssuers(TokenEmulator& token, std::string& error);
  bool makeKeys(ServedToken& served, std::string& error);
  bool openHid(ServedToken& served, std::string& error);
  bool openVpcd(ServedToken& served, std::string& error);

  EmulatorConfig config_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> issuerKeys_;  // issuer -> SPKI / PEM / certificate
  std::vector<IssuerConfig> pfxIssuers_;
  std::vector<std::unique_ptr<ServedToken>> tokens_;
  std::vector<CredentialLine> credentials_;
};

}  // namespace velqor::emulator::program
