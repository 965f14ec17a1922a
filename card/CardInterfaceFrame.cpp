// The frame of the card interface: construction, the session table, the lent card handle, the list
// of connected tokens, and the run of one card operation (lock, PC/SC transaction, reruns).
#include <algorithm>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"

namespace {
constexpr int kMaxAttempts = 3;
constexpr uint32_t kRestartPauseMs = 1000;
constexpr uint16_t kCardReaders = VelqorUSBSmartCard::kChipReaders;  // 0x2000
constexpr int kBothFamilies = 0;
constexpr int kLargeBlock = 900;
constexpr int kSmallBlock = 128;
}  // namespace

PKCS11CCIDDeviceInterface::PKCS11CCIDDeviceInterface(std::string, std::string, std::string)
    : PKCS11CCIDDeviceInterface(platform::pcsc::systemApi(), CardEnvironment::system()) {}

PKCS11CCIDDeviceInterface::PKCS11CCIDDeviceInterface(platform::pcsc::Api& api, CardEnvironment environment)
    : environment_(std::move(environment)), smartCard_(std::make_unique<VelqorUSBSmartCard>(api)) {
  maxChunkSize_ = environment_.isWindows8OrLater && environment_.isWindows8OrLater() ? kLargeBlock : kSmallBlock;
}

PKCS11CCIDDeviceInterface::~PKCS11CCIDDeviceInterface() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  for (auto& entry : sessions_) {
    if (entry.second.cardHandle != 0) smartCard_->disconnect(entry.second.cardHandle);
  }
  sessions_.clear();
}

CardSession& PKCS11CCIDDeviceInterface::findSession(const char* serial) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return sessions_[serial == nullptr ? std::string() : std::string(serial)];
}

int PKCS11CCIDDeviceInterface::setExternalHandle(CardHandle handle) {
  logDebug("Set External Handle");
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (handle == 0) {
    forgetLentHandle();
    return 0;
  }
  uint32_t protocol = platform::pcsc::kProtocolT1;
  if (smartCard_->checkCardStatus(handle, &protocol) != 0) {
    logDebug("CCID setExternalHandle: SCardStatus failed, using existing handle : " + std::to_string(lentProtocol_));
    protocol = lentProtocol_ != 0 ? lentProtocol_ : platform::pcsc::kProtocolT1;
  }
  if (handle != lentHandle_) {
    for (auto& entry : sessions_) {
      entry.second.paceEstablished = false;
      entry.second.ssoVerified = false;
      entry.second.clearChannelKeys();
    }
    lentReader_ = smartCard_->readerOfHandle(handle);
    lentSerial_.clear();
  }
  lentHandle_ = handle;
  lentProtocol_ = protocol;
  logDebug("Set External Handle - end");
  return 0;
}

int PKCS11CCIDDeviceInterface::clearExternalHandle() {
  logDebug("clearExternalHandle");
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  forgetLentHandle();
  for (auto& entry : sessions_) {
    deleteSSOCache(entry.first.c_str());
    secure::wipe(entry.second.ssoPinHash);
    entry.second.ssoVerified = false;
    entry.second.paceEstablished = false;
  }
  logDebug("clearExternalHandle - end");
  return 0;
}

void PKCS11CCIDDeviceInterface::forgetLentHandle() {
  if (operation_.transactionHandle != 0 && operation_.transactionHandle == lentHandle_) endTransaction();
  lentHandle_ = 0;
  lentProtocol_ = 0;
  lentReader_.clear();
  lentSerial_.clear();
}

std::vector<std::string> PKCS11CCIDDeviceInterface::getConnectedDeviceList() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  std::vector<std::string> serials =
      smartCard_->getConnectedDevices(kCardReaders, lentHandle_, lentProtocol_, kBothFamilies);
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    if (std::find(serials.begin(), serials.end(), entry->first) != serials.end()) {
      ++entry;
      continue;
    }
    deleteSSOCache(entry->first.c_str());
    closeConnection(entry->second);
    entry = sessions_.erase(entry);
  }
  return serials;
}

// A lent handle is connected to one reader: it serves only the token in that reader. When its
// reader cannot be told (its status query failed) it serves as lent, and a dead handle is left by
// the fallback of the channel set-up.
bool PKCS11CCIDDeviceInterface::lentHandleServes(const char* serial) {
  if (lentHandle_ == 0) return false;
  if (lentReader_.empty()) return true;
  if (lentSerial_.empty()) lentSerial_ = smartCard_->serialOfReader(lentReader_);
  if (lentSerial_.empty()) lentSerial_ = smartCard_->readSerialNumber(lentReader_, lentHandle_, lentProtocol_);
  return lentSerial_.empty() || lentSerial_ == (serial == nullptr ? "" : serial);
}

void PKCS11CCIDDeviceInterface::closeConnection(CardSession& session) {
  if (session.cardHandle != 0) {
    if (operation_.transactionHandle == session.cardHandle) endTransaction();
    smartCard_->disconnect(session.cardHandle);
  }
  session.cardHandle = 0;
}

// The transaction is taken at the operation's first exchange on a connection, so that the pause
// after opening a connection keeps no other process waiting. A begin that fails (the card was
// reset or removed) is tried again at the next exchange, after the layer's reconnect.
void PKCS11CCIDDeviceInterface::ensureTransaction(CardHandle handle) {
  if (operationDepth_ == 0 || handle == 0 || operation_.transactionHandle == handle) return;
  if (operation_.transactionHandle != 0) endTransaction();
  int code = smartCard_->beginTransaction(handle);
  if (code == 0) {
    operation_.transactionHandle = handle;
  } else {
    logDebug("CCID transaction not begun: " + std::to_string(code));
  }
}

void PKCS11CCIDDeviceInterface::endTransaction() {
  if (operation_.transactionHandle != 0) smartCard_->endTransaction(operation_.transactionHandle);
  operation_.transactionHandle = 0;
}

int PKCS11CCIDDeviceInterface::runCardOperation(const std::string& opName, const std::function<int()>& body) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (operationDepth_ > 0) return body();  // a step of the operation that runs already
  struct Depth {
    PKCS11CCIDDeviceInterface& owner;
    explicit Depth(PKCS11CCIDDeviceInterface& o) : owner(o) {
      owner.operation_ = Operation{};
      ++owner.operationDepth_;
    }
    ~Depth() {
      owner.endTransaction();
      --owner.operationDepth_;
      owner.operation_ = Operation{};
    }
  } depth(*this);
  int result = body();
  if (operation_.staleChannel) {
    // Another process set up its own channel or reset the card before this operation's first
    // command: nothing of the operation reached the card, so it runs once more on a new channel.
    // A later failure is never rerun: the card may already have acted on earlier commands.
    logError("CCID " + opName + ": secure channel was gone, running the operation again on a new channel");
    CardHandle transaction = operation_.transactionHandle;
    operation_ = Operation{};
    operation_.transactionHandle = transaction;
    result = body();
  }
  return result;
}

int PKCS11CCIDDeviceInterface::retryOnSessionLost(const char* serial, const std::string& opName,
                                                  const std::function<int()>& body) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  for (int attempt = 1;; ++attempt) {
    int result = runCardOperation(opName, body);
    if (result == 0 || result == -202 || result == -203 || result == 49 || findSession(serial).cardHandle != 0) {
      return result;
    }
    // Over a lent handle there is no connection of ours to lose: a channel found gone was set up
    // again in the run above, and any other result is the answer.
    if (lentHandle_ != 0 && lentHandleServes(serial)) return result;
    if (attempt >= kMaxAttempts) {
      logError("CCID " + opName + ": session lost (ret=" + std::to_string(result) + "), exhausted " +
               std::to_string(kMaxAttempts) + " attempts");
      return result;
    }
    logError("CCID " + opName + ": session lost (ret=" + std::to_string(result) +
             "), restarting operation (attempt " + std::to_string(attempt + 1) + "/" + std::to_string(kMaxAttempts) +
             ")");
    environment_.sleep(kRestartPauseMs);
  }
}
