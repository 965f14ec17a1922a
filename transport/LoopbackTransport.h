#pragma once
// A transport that hands each message straight to an in-process token model: the message level of
// the vendor HID protocol (command byte and bytes in, bytes out) without HID reports or APDUs.
// Tests, benchmarks and the demo run the whole protocol over it.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "transport/TokenTransport.h"

class LoopbackTransport : public TokenTransport {
 public:
  // Answers one message; returns 0 with the reply, or a non-zero transport code (a silent or
  // refusing token).
  using Exchange = std::function<int(uint32_t command, const std::vector<uint8_t>& message, std::vector<uint8_t>& reply)>;

  struct Endpoint {
    std::string serial;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    uint32_t interfaceNumber = 0;
    Exchange exchange;
  };

  // Attaches a token; it is listed from now on and enumerated at the next refresh.
  void attach(Endpoint endpoint);
  // Unplugs a token: it is neither listed nor reachable any more.
  void detach(const std::string& serial);

  std::vector<std::string> getDeviceSerials(const std::vector<uint32_t>& vendorIds,
                                            const std::vector<uint32_t>& productIds,
                                            const std::vector<uint32_t>& interfaceNumbers) override;
  int refreshDeviceList(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber,
                        const std::string& serial) override;
  uint32_t getChannelId(const std::string& serial) override;
  int getResponse(const std::string& serial, const uint8_t* request, size_t length, uint8_t* reply,
                  size_t* replyLength, size_t capacity, uint32_t command) override;
  int getVersion(const std::string& serial, std::string& text) override;
  uint32_t getEndianness(const std::string& serial) override;
  void closeAllDevices() override;

  // Every message carried so far, oldest first (command byte and bytes), for tests that look at
  // the wire.
  struct Message {
    std::string serial;
    uint32_t command = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Message> sentMessages() const;
  void clearSentMessages();

 private:
  bool findAttached(const std::string& serial, Endpoint& endpoint) const;
  bool isEnumerated(const std::string& serial) const;
  int exchange(const std::string& serial, uint32_t command, const std::vector<uint8_t>& message,
               std::vector<uint8_t>& reply);

  mutable std::mutex mutex_;
  std::vector<Endpoint> attached_;
  std::vector<std::string> enumerated_;
  std::vector<Message> sent_;
};
