#pragma once
// A scripted USB token for the device-interface tests: it decodes each request with the host's
// claims codec (the session key is fixed by the test), records what it saw, and answers with the
// claims a script gives. The request engine, the codec and the loopback transport run for real.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "transport/LoopbackTransport.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace usb_test {

using Bytes = std::vector<uint8_t>;

struct Claim {
  uint16_t tag = 0;
  uint32_t type = 0;
  uint32_t value = 0;  // number types
  Bytes bytes;         // bytes and text (without the terminator)

  static Claim i32(uint16_t tag, int32_t value) { return {tag, kClaimInt32, static_cast<uint32_t>(value), {}}; }
  static Claim u32(uint16_t tag, uint32_t value) { return {tag, kClaimUInt32, value, {}}; }
  static Claim raw(uint16_t tag, Bytes bytes) { return {tag, kClaimBytes, 0, std::move(bytes)}; }
  static Claim text(uint16_t tag, const std::string& text) { return {tag, kClaimString, 0, Bytes(text.begin(), text.end())}; }
  std::string asText() const { return std::string(bytes.begin(), bytes.end()); }
};

struct Request {
  uint32_t hidCommand = 0;
  std::string commandName;
  bool encrypted = false;  // header claim 10 present
  bool signedRequest = false;
  std::vector<Claim> header;   // without the envelope claims
  std::vector<Claim> payload;

  std::optional<Claim> inHeader(uint16_t tag) const;
  std::optional<Claim> inPayload(uint16_t tag) const;
  std::vector<uint16_t> payloadTags() const;
  std::vector<uint16_t> headerTags() const;  // without the envelope claims
  int32_t commandId() const;
};

struct Answer {
  int32_t responseCode = 0;
  std::vector<Claim> header;
  std::vector<Claim> payload;
  bool echoCommandId = true;
};

struct Profile {
  std::string serial = "VK0001";
  uint32_t productId = 33;
  std::string firmware = "1.4.6";
  uint8_t byteOrder = 1;
};

class ScriptedToken {
 public:
  using Script = std::function<Answer(const Request&)>;

  explicit ScriptedToken(Profile profile);

  const Profile& profile() const { return profile_; }
  const Bytes& sessionKey() const { return sessionKey_; }
  void setScript(Script script) { script_ = std::move(script); }
  // Answers every request with the same answer.
  void answerAlways(Answer answer);
  // Answers the requests in turn; the last answer repeats.
  void answerInTurn(std::vector<Answer> answers);

  const std::vector<Request>& requests() const { return requests_; }
  void clear() { requests_.clear(); }

  // One message from the loopback transport.
  int exchange(uint32_t command, const Bytes& message, Bytes& reply);

 private:
  Profile profile_;
  Bytes sessionKey_;
  Script script_;
  std::vector<Request> requests_;
};

// An install of the USB interface over a loopback transport with scripted tokens.
class Bench {
 public:
  explicit Bench(std::vector<Profile> profiles, bool withSession = true);
  explicit Bench(Profile profile = Profile(), bool withSession = true)
      : Bench(std::vector<Profile>{profile}, withSession) {}

  PKSC11USBDeviceInterface& device() { return *device_; }
  ScriptedToken& token(size_t index = 0) { return *tokens_[index]; }
  const char* serial(size_t index = 0) { return tokens_[index]->profile().serial.c_str(); }
  std::shared_ptr<DeviceRecord> record(size_t index = 0) { return device_->findDevice(serial(index)); }

 private:
  tests::TempFolder folder_;
  LoopbackTransport transport_;
  std::vector<std::unique_ptr<ScriptedToken>> tokens_;
  std::unique_ptr<PKSC11USBDeviceInterface> device_;
};

Bytes sha256(const std::string& text);
Bytes filled(size_t length, uint8_t first);

}  // namespace usb_test
