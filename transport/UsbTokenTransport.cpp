/*
 * Adapts TokenTransport calls to the USBHandler the transport was built with. Serials go to the
 * handler as C strings, vectors as a pointer and a count, and size_t lengths as the int lengths
 * the handler takes. Each method returns the handler's result unchanged; getResponse alone checks
 * the request length and sets the reply length itself.
 */
#include "transport/UsbTokenTransport.h"

#include <algorithm>
#include <climits>

std::vector<std::string> UsbTokenTransport::getDeviceSerials(const std::vector<uint32_t>& vendorIds,
                                                             const std::vector<uint32_t>& productIds,
                                                             const std::vector<uint32_t>& interfaceNumbers) {
  // The three lists are read in parallel, so only as many entries as the shortest list holds are
  // passed on: with 3 vendor ids, 2 product ids and 2 interface numbers, the handler sees 2
  // triples.
  size_t count = std::min({vendorIds.size(), productIds.size(), interfaceNumbers.size()});
  return handler_.getDeviceSerials(vendorIds.data(), productIds.data(), interfaceNumbers.data(),
                                   static_cast<int>(count));
}

int UsbTokenTransport::refreshDeviceList(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber,
                                         const std::string& serial) {
  return handler_.refreshDeviceList(vendorId, productId, interfaceNumber, serial.c_str());
}

uint32_t UsbTokenTransport::getChannelId(const std::string& serial) { return handler_.getChannelId(serial.c_str()); }

int UsbTokenTransport::getResponse(const std::string& serial, const uint8_t* request, size_t length, uint8_t* reply,
                                   size_t* replyLength, size_t capacity, uint32_t command) {
  // A request longer than INT_MAX cannot be given as the handler's int length, so it is refused
  // with kNoOpenDevice before anything is sent.
  if (length > static_cast<size_t>(INT_MAX)) return transport_codes::kNoOpenDevice;
  int received = 0;
  // The capacity is clamped to INT_MAX rather than refused, and the command goes through as its
  // low byte only (0x1A3 reaches the handler as 0xA3). replyLength takes the received count only
  // when the result is 0; any other result sets it to 0, whatever the handler wrote to received.
  int result = handler_.getResponse(serial.c_str(), request, static_cast<int>(length), reply, &received,
                                    static_cast<int>(std::min(capacity, static_cast<size_t>(INT_MAX))),
                                    static_cast<uint8_t>(command));
  *replyLength = result == 0 ? static_cast<size_t>(received) : 0;
  return result;
}

int UsbTokenTransport::getVersion(const std::string& serial, std::string& text) {
  // The handler fills text through its address; the string is not cleared here first.
  return handler_.getVersion(serial.c_str(), &text);
}

uint32_t UsbTokenTransport::getEndianness(const std::string& serial) { return handler_.getEndianness(serial.c_str()); }

// This acts on the referenced handler, so any other transport bound to the same handler loses its
// open devices too.
void UsbTokenTransport::closeAllDevices() { handler_.closeAllDevices(); }
