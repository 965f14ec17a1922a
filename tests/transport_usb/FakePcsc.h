#pragma once
// An in-process PC/SC service for unit tests: readers with scripted cards, and failure codes the
// real stack cannot be made to produce on demand (reset card, failed reconnect).
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/pcsc.h"

namespace fakes {

using Bytes = std::vector<uint8_t>;

struct FakeReader {
  std::string name;
  // The card's answer to an APDU (status word included).
  std::function<Bytes(const Bytes&)> card;
  bool refuseConnect = false;
};

class FakePcsc : public platform::pcsc::Api {
 public:
  std::vector<FakeReader> readers;
  std::deque<int32_t> transmitFailures;  // codes returned by the next transmits before the card answers
  // A code other than success fails the transmit of that APDU before the card sees it.
  std::function<int32_t(const Bytes& apdu)> transmitFault;
  int32_t reconnectResult = platform::pcsc::kSuccess;
  std::deque<int32_t> statusFailures;  // codes returned by the next status queries
  std::vector<Bytes> sent;
  std::vector<platform::pcsc::CardHandle> sentHandles;
  int contexts = 0;  // established
  int releases = 0;  // of contexts
  int connects = 0;
  int disconnects = 0;
  int reconnects = 0;
  int32_t beginResult = platform::pcsc::kSuccess;
  std::vector<platform::pcsc::CardHandle> transactionsBegun;
  std::vector<platform::pcsc::CardHandle> transactionsEnded;
  // Transmits and transaction marks in order: "apdu", "begin", "end".
  std::vector<std::string> events;

  int32_t establishContext(platform::pcsc::CardContext* context) override {
    *context = 77 + contexts++;
    return platform::pcsc::kSuccess;
  }
  int32_t releaseContext(platform::pcsc::CardContext) override {
    ++releases;
    return platform::pcsc::kSuccess;
  }
  int32_t listReaders(platform::pcsc::CardContext, std::vector<std::string>* names) override {
    names->clear();
    for (const FakeReader& r : readers) names->push_back(r.name);
    return names->empty() ? platform::pcsc::kNoReadersAvailable : platform::pcsc::kSuccess;
  }
  int32_t connect(platform::pcsc::CardContext, const std::string& reader, platform::pcsc::CardHandle* handle,
                  uint32_t* protocol) override {
    for (size_t i = 0; i < readers.size(); ++i) {
      if (readers[i].name != reader) continue;
      if (readers[i].refuseConnect) return platform::pcsc::kNoSmartcard;
      ++connects;
      // Every connection gets a handle of its own; handle % 100 names the reader.
      *handle = static_cast<platform::pcsc::CardHandle>(100 * connects + i + 1);
      *protocol = platform::pcsc::kProtocolT1;
      return platform::pcsc::kSuccess;
    }
    return platform::pcsc::kReaderUnavailable;
  }
  int32_t reconnect(platform::pcsc::CardHandle, uint32_t* protocol) override {
    ++reconnects;
    *protocol = platform::pcsc::kProtocolT1;
    return reconnectResult;
  }
  int32_t disconnect(platform::pcsc::CardHandle) override {
    ++disconnects;
    return platform::pcsc::kSuccess;
  }
  int32_t status(platform::pcsc::CardHandle handle, uint32_t* protocol, std::string* reader) override {
    if (!statusFailures.empty()) {
      int32_t code = statusFailures.front();
      statusFailures.pop_front();
      return code;
    }
    FakeReader* r = readerOf(handle);
    if (!r) return platform::pcsc::kInvalidHandle;
    *protocol = platform::pcsc::kProtocolT1;
    if (reader) *reader = r->name;
    return platform::pcsc::kSuccess;
  }
  int32_t transmit(platform::pcsc::CardHandle handle, uint32_t, const uint8_t* command, size_t length,
                   uint8_t* answer, size_t* answerLength) override {
    Bytes apdu(command, command + length);
    sent.push_back(apdu);
    events.push_back("apdu");
    sentHandles.push_back(handle);
    if (!transmitFailures.empty()) {
      int32_t code = transmitFailures.front();
      transmitFailures.pop_front();
      *answerLength = 0;
      return code;
    }
    if (transmitFault) {
      if (int32_t code = transmitFault(apdu)) {
        *answerLength = 0;
        return code;
      }
    }
    FakeReader* r = readerOf(handle);
    if (!r) return platform::pcsc::kInvalidHandle;
    Bytes reply = r->card(apdu);
    if (reply.size() > *answerLength) return platform::pcsc::kCommError;
    std::copy(reply.begin(), reply.end(), answer);
    *answerLength = reply.size();
    return platform::pcsc::kSuccess;
  }

  int32_t beginTransaction(platform::pcsc::CardHandle handle) override {
    transactionsBegun.push_back(handle);
    events.push_back("begin");
    return beginResult;
  }
  int32_t endTransaction(platform::pcsc::CardHandle handle) override {
    transactionsEnded.push_back(handle);
    events.push_back("end");
    return platform::pcsc::kSuccess;
  }

  FakeReader* readerOf(platform::pcsc::CardHandle handle) {
    size_t index = static_cast<size_t>(handle % 100);
    return handle > 0 && index >= 1 && index <= readers.size() ? &readers[index - 1] : nullptr;
  }
};

// A card that answers every APDU with the same bytes.
inline std::function<Bytes(const Bytes&)> answering(Bytes reply) {
  return [reply](const Bytes&) { return reply; };
}

}  // namespace fakes
