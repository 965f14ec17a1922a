#pragma once
// What the request engine needs from the layer that reaches the tokens: listing them, one
// request/reply exchange with a token named by its serial, and the two small queries (firmware
// text, byte order). The HID/PC-SC dispatcher implements it for real tokens; LoopbackTransport
// carries the same messages to in-process token models.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/UsbIds.h"

// Result codes shared by the transports.
namespace transport_codes {
constexpr int kCannotOpen = -101;        // device cannot be opened, channel set-up failed
constexpr int kNoOpenDevice = -103;
constexpr int kReplyTooLong = -104;      // reply longer than the caller's buffer
constexpr int kNoSuchToken = -106;
constexpr uint32_t kEndiannessNotListed = 150;
constexpr uint32_t kEndiannessCannotOpen = 155;
}  // namespace transport_codes

// The maker's USB vendor id, used in every enumeration entry.
constexpr uint32_t kMakerVendorId = usb_ids::kVendorId;

// Vendor command bytes of the claims protocol.
namespace hid_commands {
constexpr uint32_t kClaimsLegacy = 0x90;   // firmware below 1.3; the token is prefixed with 0x40
constexpr uint32_t kClaims = 0xD6;
constexpr uint32_t kClaimsInterface = 0xD9;
constexpr uint32_t kVersion = 0xD7;
constexpr uint32_t kByteOrder = 0xD1;
}  // namespace hid_commands

class TokenTransport {
 public:
  virtual ~TokenTransport() = default;

  // Serials of the attached tokens matching any (vendor id, product id, interface number) entry;
  // a fresh listing that does not touch the list of enumerated tokens.
  virtual std::vector<std::string> getDeviceSerials(const std::vector<uint32_t>& vendorIds,
                                                    const std::vector<uint32_t>& productIds,
                                                    const std::vector<uint32_t>& interfaceNumbers) = 0;
  // Rebuilds the enumerated tokens of one product id (all, or only `serial` when not empty).
  // 0, -101 or -106.
  virtual int refreshDeviceList(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber,
                                const std::string& serial) = 0;
  // The token's HID channel; 0 when the serial is not enumerated.
  virtual uint32_t getChannelId(const std::string& serial) = 0;
  // One exchange: `request` sent with the command byte, the reply written to `reply`
  // (`capacity` bytes of room). 0 or a transport failure code.
  virtual int getResponse(const std::string& serial, const uint8_t* request, size_t length, uint8_t* reply,
                          size_t* replyLength, size_t capacity, uint32_t command) = 0;
  // The firmware version text (command 0xD7). 0 or a failure code; `text` untouched on failure.
  virtual int getVersion(const std::string& serial, std::string& text) = 0;
  // The byte-order flag (command 0xD1); 150 / 155 when the token is not listed / cannot be opened.
  virtual uint32_t getEndianness(const std::string& serial) = 0;
  // Closes every token and empties the enumerated list.
  virtual void closeAllDevices() = 0;
};
