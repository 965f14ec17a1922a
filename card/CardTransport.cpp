// Plain exchanges with the token and the protected exchange of secure messaging: the command is
// wrapped, a chained answer collected, a 6C answer resent once, and the answer unwrapped.
#include <algorithm>
#include <cstring>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "card/SecureMessaging.h"
#include "common/Logging.h"

namespace {
// Upper bound on a chained answer gathered through GET RESPONSE below; it equals kAnswerBuffer,
// the size each single exchange is read into.
constexpr size_t kMaxChained = 2048;
}  // namespace

int PKCS11CCIDDeviceInterface::sendReceive(const char* serial, const uint8_t* apdu, int length, uint8_t* answer,
                                           int* answerLength, int answerMax) {
  // The lock is recursive because secureTransmit and exchangeProtected already hold it when they
  // call here.
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // An exchange over the lent handle skips the session lookup and the connection cleanup below, so
  // a failure there never closes or forgets anything.
  if (lentHandleServes(serial)) {
    ensureTransaction(lentHandle_);
    return smartCard_->sendRawApdu(apdu, length, answer, answerLength, answerMax, lentHandle_, lentProtocol_);
  }
  CardSession& session = findSession(serial);
  if (session.cardHandle == 0) {
    logError(std::string("CCID sendReceive: no session for ") + (serial ? serial : ""));
    return -101;
  }
  ensureTransaction(session.cardHandle);
  int result =
      smartCard_->sendRawApdu(apdu, length, answer, answerLength, answerMax, session.cardHandle, session.protocol);
  // Only -108, -103 and -101 close and forget the session's connection; any other nonzero code is
  // returned with the connection kept.
  if (result == -108 || result == -103 || result == -101) {
    logError("CCID sendReceive: connection lost (ret=" + std::to_string(result) + "), invalidating session");
    closeConnection(session);
    session.dropConnection();
  }
  return result;
}

int PKCS11CCIDDeviceInterface::sendApdu(const char* serial, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                        const uint8_t* data, int dataLength, uint8_t* answer, int* answerLength,
                                        int answerMax, uint16_t le) {
  Bytes body;
  // A null pointer or a length of 0 or less sends the command with no data field.
  if (data != nullptr && dataLength > 0) body.assign(data, data + dataLength);
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return secureTransmit(serial, cla, ins, p1, p2, body, le, answer, answerLength, answerMax);
}

int PKCS11CCIDDeviceInterface::secureTransmit(const char* serial, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                              const Bytes& data, uint16_t le, uint8_t* answer, int* answerLength,
                                              int answerMax) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  *answerLength = 0;
  // Cleared before any check, so every early failure leaves *answerLength at 0 and
  // commandAnswered_ false.
  commandAnswered_ = false;
  CardSession& session = findSession(serial);
  if (!session.paceEstablished) {
    // Keys of a channel that is gone would only make the card refuse, or answer another process.
    logError("CCID secure: no secure channel");
    return -108;
  }
  Bytes command;
  // Wraps the command with the session's keys and counter, passing whether the chunk size is 900;
  // a nonzero code from wrapping returns before anything is sent.
  int built = sm::protectCommand(session.sessionEncKey, session.sessionMacKey, session.sendSequenceCounter,
                                 sm::Command{cla, ins, p1, p2, data, le}, maxChunkSize_ == 900, &command);
  if (built != 0) return built;
  return exchangeProtected(serial, std::move(command), answer, answerLength, answerMax);
}

int PKCS11CCIDDeviceInterface::exchangeProtected(const char* serial, Bytes command, uint8_t* answer,
                                                 int* answerLength, int answerMax) {
  // Judged before the count rises: with secureCommands 0 and paceRan false this is true, and the
  // next command sees 1 and gets false.
  const bool firstOfOperation = operation_.secureCommands == 0 && !operation_.paceRan;
  ++operation_.secureCommands;

  Bytes raw(kAnswerBuffer);
  int rawLength = 0;
  int result = sendReceive(serial, command.data(), static_cast<int>(command.size()), raw.data(), &rawLength,
                           kAnswerBuffer);
  if (result != 0) return result;
  raw.resize(static_cast<size_t>(rawLength));

  // A chained answer: GET RESPONSE for the rest, appended whole.
  while (raw.size() >= 2 && raw[raw.size() - 2] == 0x61) {
    // Status 61 XX means XX bytes remain; a count of 0 or above 128 asks for 128. The status is
    // cut off before appending, and the appended answer keeps its own status, so the loop repeats
    // while that ends in 61.
    uint8_t next = raw.back();
    if (next == 0 || next > 128) next = 128;
    raw.resize(raw.size() - 2);
    const uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, next};
    uint8_t more[kAnswerBuffer];
    int moreLength = 0;
    result = sendReceive(serial, getResponse, sizeof getResponse, more, &moreLength, kAnswerBuffer);
    if (result != 0) {
      logError("CCID secure: GET RESPONSE failed: ret=" + std::to_string(result));
      return result;
    }
    if (moreLength < 2) {
      logError("CCID secure: GET RESPONSE returned <2 bytes");
      return -108;
    }
    if (moreLength == 2 && more[0] == 0x61) {
      // Asking for more without giving any would chain forever: every round must bring data.
      logError("CCID secure: GET RESPONSE returned no data");
      return -108;
    }
    // E.g. 1990 bytes held and 60 arriving make 2050, above kMaxChained, so the exchange fails
    // with -104.
    if (raw.size() + static_cast<size_t>(moreLength) > kMaxChained) {
      logError("CCID secure: chained response too large for buffer");
      return -104;
    }
    raw.insert(raw.end(), more, more + moreLength);
  }

  // Wrong expected length: the same command (same counter, same MAC) once more with the card's.
  if (raw.size() == 2 && raw[0] == 0x6C) {
    // The last byte, the Le, takes the card's count, with 0 or above 128 becoming 128. There is
    // only one resend: a second 6C answer goes on to unwrapping as it is.
    command.back() = raw[1] >= 1 && raw[1] <= 128 ? raw[1] : 128;
    raw.assign(kAnswerBuffer, 0);
    result = sendReceive(serial, command.data(), static_cast<int>(command.size()), raw.data(), &rawLength,
                         kAnswerBuffer);
    if (result != 0) return result;
    raw.resize(static_cast<size_t>(rawLength));
  }
  logDebug("CCID secure response: rawResponseLen=" + std::to_string(raw.size()));
  // Set before unwrapping, so it records that the card answered even when the answer then fails to
  // unwrap.
  commandAnswered_ = true;

  CardSession& session = findSession(serial);
  // A negative answerMax is passed as a limit of 0; any error text from unwrapping is logged even
  // when a result follows.
  sm::Answer unwrapped = sm::unprotectAnswer(session.sessionEncKey, session.sessionMacKey,
                                             session.sendSequenceCounter, raw.data(), raw.size(),
                                             answerMax < 0 ? 0 : static_cast<size_t>(answerMax));
  if (!unwrapped.errorLine.empty()) logError(unwrapped.errorLine);
  // The session's channel is dropped. staleChannel is set only inside an operation
  // (operationDepth_ above 0), for its first protected command, and when the answer is a bare
  // status word or starts with 69 or 6A.
  if (unwrapped.dropChannel) {
    session.dropChannel();
    // A plain error answer to the first command: the card no longer knows this channel.
    bool plainError = raw.size() == 2 || (!raw.empty() && (raw[0] == 0x69 || raw[0] == 0x6A));
    if (firstOfOperation && plainError && operationDepth_ > 0) operation_.staleChannel = true;
  }
  // On a failed unwrap nothing is copied and *answerLength stays 0.
  if (unwrapped.result != 0) return unwrapped.result;
  std::copy(unwrapped.data.begin(), unwrapped.data.end(), answer);
  *answerLength = static_cast<int>(unwrapped.data.size());
  return 0;
}
