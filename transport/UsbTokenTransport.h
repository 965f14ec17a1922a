/*
 * Implements TokenTransport by forwarding every call to a USBHandler that it holds by reference.
 * The transport neither owns nor copies the handler, so the handler must outlive it.
 */
#pragma once
// The request engine's transport for real tokens: USBHandler's HID and card-reader exchanges.
#include "transport/TokenTransport.h"
#include "transport/USBHandler.h"

class UsbTokenTransport final : public TokenTransport {
 public:
  // Without an argument, the transport binds to the handler that globalUsbHandler() returns.
  explicit UsbTokenTransport(USBHandler& handler = globalUsbHandler()) : handler_(handler) {}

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

  // Returns the very handler the transport forwards to, so direct calls on it act on the same
  // devices.
  USBHandler& handler() { return handler_; }

 private:
  // Because this member is a reference, the class cannot be copy-assigned, and the handler must
  // outlive the transport.
  USBHandler& handler_;
};
