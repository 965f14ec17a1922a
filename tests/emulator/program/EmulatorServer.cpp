/*
 * Builds and runs the configured tokens in two phases. prepare() loads issuer keys, creates each
 * TokenEmulator with its password, faults, fixtures, issuers and keys, and records one credential
 * line per key. open() then puts each token behind its door: a CTAPHID front on the HID bus or an
 * APDU front on a vpcd card. A Disappear fault or a card pull does its removal on a separate
 * thread guarded by unplugGuard, and close() stops new removals, joins a running one, then takes
 * every door down.
 */
#include "tests/emulator/program/EmulatorServer.h"

#include <cstdlib>

#include "tests/emulator/program/CardPull.h"
#include "tests/emulator/program/IssuerFiles.h"
#include "tests/emulator/program/TokenFixtures.h"

namespace velqor::emulator::program {

EmulatorServer::EmulatorServer(EmulatorConfig config) : config_(std::move(config)) {}

EmulatorServer::~EmulatorServer() { close(); }

bool EmulatorServer::prepare(std::string& error) {
  for (const IssuerConfig& issuer : config_.issuers) {
    // PFX issuers are only remembered here, and registerIssuers reads their file again for each
    // token; key-file and made issuers are read once and shared by all tokens.
    if (issuer.kind == IssuerConfig::Kind::Pfx) {
      pfxIssuers_.push_back(issuer);
      continue;
    }
    std::vector<uint8_t> key = issuer.kind == IssuerConfig::Kind::Make
                                   ? makeIssuerPfx(issuer.name, issuer.file, issuer.password)
                                   : readFile(issuer.file);
    // Issuers are handled before any token, so an empty key stops preparation with no token built.
    if (key.empty()) {
      error = "no key for issuer " + issuer.name + " (" + issuer.file + ")";
      return false;
    }
    issuerKeys_.emplace_back(issuer.name, key);
  }
  for (const TokenConfig& config : config_.tokens) {
    auto served = std::make_unique<ServedToken>();
    served->config = config;
    served->token = std::make_shared<TokenEmulator>(config.profile, config.options);
    if (usesLegacyChallenge(config.profile)) served->token->generateDeviceCertificate();
    if (config.userPassword) served->token->setUserPassword(*config.userPassword);
    for (const Fault& fault : config.tokenFaults) served->token->faults().add(fault);
    if (!applyTokenFixtures(config, *served->token, error)) return false;
    // A token is kept only when every step succeeded; on failure the half-built token is dropped
    // with its unique_ptr.
    if (!registerIssuers(*served->token, error) || !makeKeys(*served, error)) return false;
    tokens_.push_back(std::move(served));
  }
  return true;
}

bool EmulatorServer::registerIssuers(TokenEmulator& token, std::string& error) {
  for (const auto& [issuer, key] : issuerKeys_) {
    if (!token.registerIssuer(issuer, key)) {
      error = "the key of issuer " + issuer + " is no P-256 public key";
      return false;
    }
  }
  for (const IssuerConfig& issuer : pfxIssuers_) {
    if (!token.registerIssuerFromPfx(issuer.name, readFile(issuer.file), issuer.password)) {
      error = "no P-256 key in " + issuer.file + " for issuer " + issuer.name;
      return false;
    }
  }
  return true;
}

bool EmulatorServer::makeKeys(ServedToken& served, std::string& error) {
  TokenEmulator& token = *served.token;
  std::vector<std::vector<uint8_t>> ids;
  for (const std::string& kind : served.config.keyKinds) {
    std::vector<uint8_t> id;
    // "rsa-2048" passes 2048 to createRsaKey and "ec-p384" becomes the curve name "P-384"; any
    // other kind leaves the id empty and fails.
    if (kind.rfind("rsa-", 0) == 0) {
      id = token.createRsaKey(std::atoi(kind.c_str() + 4));
    } else if (kind == "ec-p256" || kind == "ec-p384" || kind == "ec-p521") {
      id = token.createEcKey("P-" + kind.substr(4));
    }
    if (id.empty()) {
      error = "cannot make key " + kind;
      return false;
    }
    ids.push_back(id);
  }
  for (const std::string& file : served.config.importFiles) {
    std::vector<uint8_t> id = token.importKey(readFile(file));
    if (id.empty()) {
      error = "no private key in " + file;
      return false;
    }
    ids.push_back(id);
  }
  // Lines are added only after every key of this token exists, so one failing key leaves none of
  // the token's keys listed.
  for (const auto& id : ids) credentials_.push_back({served.config.profile.serial, id, token.credentialPublicKeyDer(id)});
  return true;
}

bool EmulatorServer::open(std::string& error) {
  for (auto& served : tokens_) {
    // Stops at the first door that fails; doors already opened stay open until close().
    bool opened = served->config.door == Door::Hid ? openHid(*served, error) : openVpcd(*served, error);
    if (!opened) return false;
  }
  return true;
}

bool EmulatorServer::openHid(ServedToken& served, std::string& error) {
  std::shared_ptr<TokenEmulator> token = served.token;
  served.hidFront = std::make_unique<CtapHidFront>(tokenMessageHandler(served.config, token));
  for (const HidFault& fault : served.config.hidFaults) served.hidFront->addFault(fault);

  testbed::HidBusToken::Description description;
  description.name = served.config.busName;
  description.serial = served.config.profile.serial;
  description.product = served.config.productText;
  description.manufacturer = served.config.profile.manufacturer;
  description.vendorId = served.config.vendorId;
  description.productId = static_cast<uint16_t>(served.config.profile.productId);
  description.interfaceNumber = served.config.hidInterface();
  CtapHidFront* front = served.hidFront.get();
  served.busToken = std::make_unique<testbed::HidBusToken>(
      config_.busFolder, description,
      [front](const testbed::Report& report, const testbed::HidBusToken::Send& send) { front->onReport(report, send); });

  testbed::HidBusToken* bus = served.busToken.get();
  ServedToken* self = &served;
  served.hidFront->setOnDisappear([self, bus] {
    // Unplugging joins the connection threads, this one among them: do it from another thread.
    std::lock_guard<std::mutex> hold(self->unplugGuard);
    // Only the first Disappear starts an unplugger, since the thread stays joinable until close()
    // joins it, and none starts once closing is set.
    if (!self->closing && !self->unplugger.joinable()) self->unplugger = std::thread([bus] { bus->unplug(); });
  });
  if (!served.busToken->plugIn()) {
    error = "cannot plug " + description.name + " into the bus folder " + config_.busFolder;
    return false;
  }
  return true;
}

bool EmulatorServer::openVpcd(ServedToken& served, std::string& error) {
  std::shared_ptr<TokenEmulator> token = served.token;
  served.apduFront = std::make_unique<ApduFront>(tokenMessageHandler(served.config, token),
                                                 served.config.profile.serial);
  for (const StatusWordFault& fault : served.config.statusWords) served.apduFront->injectStatusWord(fault);
  ApduFront* front = served.apduFront.get();
  testbed::VpcdCard::ApduHandler handler = [front](const testbed::Bytes& apdu) { return front->onApdu(apdu); };
  ServedToken* self = &served;
  // With a pull trigger the handler is replaced by what pullingHandler returns; its pull removes
  // the card on the unplugger thread under the same rules as the HID Disappear callback, and its
  // last argument reports whether the card is still in.
  if (!served.config.pullTrigger.empty()) {
    auto pull = [self] {
      std::lock_guard<std::mutex> hold(self->unplugGuard);
      testbed::VpcdCard* card = self->card.get();
      if (!self->closing && !self->unplugger.joinable()) self->unplugger = std::thread([card] { card->remove(); });
    };
    handler = pullingHandler(handler, served.config.pullTrigger, pull, [self] { return self->card->inserted(); });
  }
  served.card = std::make_unique<testbed::VpcdCard>(
      served.config.port, handler, served.config.atr.empty() ? testbed::VpcdCard::kDefaultAtr : served.config.atr);
  if (!served.card->insert()) {
    error = "no vpcd reader answers on port " + std::to_string(served.config.port) +
            " (is the test bed's pcscd running? scripts/testbed start)";
    return false;
  }
  return true;
}

void EmulatorServer::close() {
  for (auto& served : tokens_) {
    if (served->hidFront) served->hidFront->stop();
    std::thread unplugger;
    {
      std::lock_guard<std::mutex> hold(served->unplugGuard);
      served->closing = true;
      unplugger = std::move(served->unplugger);
    }
    if (unplugger.joinable()) unplugger.join();
    // With no unplugger left running, the HID token or vpcd card is taken down from this thread.
    if (served->busToken) served->busToken->unplug();
    if (served->card) served->card->remove();
  }
}

}  // namespace velqor::emulator::program
