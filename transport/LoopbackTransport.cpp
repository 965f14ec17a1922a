/*
 * Stands in for the USB transport by calling an in-process token model for each message. Tests
 * attach endpoints, each with a model callback. refreshDeviceList copies the serials of matching
 * attached endpoints into the enumerated list. A serial is reachable only while it is both
 * attached and enumerated, and its channel id comes from its place in the enumerated list. One
 * mutex guards the three lists, but the model callback runs outside it, and sent_ records each
 * message that reached an attached, enumerated serial.
 */
#include "transport/LoopbackTransport.h"

#include <algorithm>
#include <cstring>

namespace {

// Channel ids are handed out as a token would after INIT: distinct, never the broadcast channel.
uint32_t channelFor(size_t index) { return 0x10000000u + static_cast<uint32_t>(index); }

}  // namespace

void LoopbackTransport::attach(Endpoint endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Attaching does not enumerate, and the same serial may be attached twice; lookups then find the
  // first endpoint.
  attached_.push_back(std::move(endpoint));
}

void LoopbackTransport::detach(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_.erase(std::remove_if(attached_.begin(), attached_.end(),
                                 [&](const Endpoint& e) { return e.serial == serial; }),
                  attached_.end());
  // Removing the serial from the enumerated list moves every later serial down one place, so its
  // channel id changes. With enumerated [A, B, C], detaching A gives B 0x10000000.
  enumerated_.erase(std::remove(enumerated_.begin(), enumerated_.end(), serial), enumerated_.end());
}

std::vector<std::string> LoopbackTransport::getDeviceSerials(const std::vector<uint32_t>& vendorIds,
                                                             const std::vector<uint32_t>& productIds,
                                                             const std::vector<uint32_t>& interfaceNumbers) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> serials;
  // Vendor, product and interface ids are matched as triples, position by position, and only up to
  // the shortest list; extra entries in a longer list are ignored.
  size_t entries = std::min({vendorIds.size(), productIds.size(), interfaceNumbers.size()});
  for (size_t i = 0; i < entries; ++i) {
    for (const Endpoint& e : attached_) {
      if (e.vendorId == vendorIds[i] && e.productId == productIds[i] && e.interfaceNumber == interfaceNumbers[i] &&
          std::find(serials.begin(), serials.end(), e.serial) == serials.end()) {
        serials.push_back(e.serial);
      }
    }
  }
  return serials;
}

int LoopbackTransport::refreshDeviceList(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber,
                                         const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A refresh only adds serials and never drops one. An empty serial takes every endpoint with
  // these three ids.
  bool found = false;
  for (const Endpoint& e : attached_) {
    if (e.vendorId != vendorId || e.productId != productId || e.interfaceNumber != interfaceNumber) continue;
    if (!serial.empty() && e.serial != serial) continue;
    found = true;
    if (std::find(enumerated_.begin(), enumerated_.end(), e.serial) == enumerated_.end()) {
      enumerated_.push_back(e.serial);
    }
  }
  // A named serial that matched nothing fails even when other serials are already enumerated.
  if (!serial.empty() && !found) return transport_codes::kNoSuchToken;
  // Otherwise the call succeeds when any serial is enumerated, including serials left by earlier
  // refreshes with other ids.
  return enumerated_.empty() ? transport_codes::kNoSuchToken : 0;
}

uint32_t LoopbackTransport::getChannelId(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(enumerated_.begin(), enumerated_.end(), serial);
  // Unknown serials get 0; the second enumerated serial gets 0x10000001.
  return it == enumerated_.end() ? 0 : channelFor(static_cast<size_t>(it - enumerated_.begin()));
}

bool LoopbackTransport::findAttached(const std::string& serial, Endpoint& endpoint) const {
  for (const Endpoint& e : attached_) {
    if (e.serial == serial) {
      endpoint = e;
      return true;
    }
  }
  return false;
}

bool LoopbackTransport::isEnumerated(const std::string& serial) const {
  return std::find(enumerated_.begin(), enumerated_.end(), serial) != enumerated_.end();
}

int LoopbackTransport::exchange(const std::string& serial, uint32_t command, const std::vector<uint8_t>& message,
                                std::vector<uint8_t>& reply) {
  Endpoint endpoint;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The message is recorded only after both checks pass, so a message to an endpoint without a
    // model is still recorded before kCannotOpen is returned.
    if (!isEnumerated(serial) || !findAttached(serial, endpoint)) return transport_codes::kNoSuchToken;
    sent_.push_back(Message{serial, command, message});
  }
  // The token model runs outside the lock: it may take its time, and tests may detach from it.
  if (!endpoint.exchange) return transport_codes::kCannotOpen;
  // The call runs on the copied endpoint, so a detach during the call does not affect it.
  return endpoint.exchange(command, message, reply);
}

int LoopbackTransport::getResponse(const std::string& serial, const uint8_t* request, size_t length,
                                   uint8_t* reply, size_t* replyLength, size_t capacity, uint32_t command) {
  // A null request with a non-zero length is refused. A null request with length 0 sends an empty
  // message.
  if (!request && length > 0) return -1;
  std::vector<uint8_t> message(request, request + length);
  std::vector<uint8_t> answer;
  int result = exchange(serial, command, message, answer);
  if (result != 0) return result;
  // A reply longer than the capacity leaves both the buffer and *replyLength untouched.
  if (answer.size() > capacity) return transport_codes::kReplyTooLong;
  if (!answer.empty()) std::memcpy(reply, answer.data(), answer.size());
  *replyLength = answer.size();
  return 0;
}

int LoopbackTransport::getVersion(const std::string& serial, std::string& text) {
  std::vector<uint8_t> answer;
  int result = exchange(serial, hid_commands::kVersion, {}, answer);
  if (result != 0) return result;
  text.assign(answer.begin(), answer.end());
  return 0;
}

uint32_t LoopbackTransport::getEndianness(const std::string& serial) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A serial that is not enumerated gets its own code here instead of the failure code that
    // exchange would give.
    if (!isEnumerated(serial)) return transport_codes::kEndiannessNotListed;
  }
  std::vector<uint8_t> answer;
  int result = exchange(serial, hid_commands::kByteOrder, {}, answer);
  if (result != 0) return transport_codes::kEndiannessCannotOpen;
  // An empty answer reads as 0; otherwise only the first byte counts.
  return answer.empty() ? 0 : answer[0];
}

void LoopbackTransport::closeAllDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Attached endpoints stay, so the next refresh enumerates them again, possibly in a new order
  // and with new channel ids.
  enumerated_.clear();
}

std::vector<LoopbackTransport::Message> LoopbackTransport::sentMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void LoopbackTransport::clearSentMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.clear();
}
