/*
 * Keeps the list of connected tokens and carries each request to a token and back. initDevice and
 * initDevices rebuild the list of shared records from the product and interface tables, reading
 * firmware and, for type 0, device information through readListInformation; findDevice and
 * getHidCommand read the list under listMutex_. sendRequest takes a shared turn and calls
 * exchangeRequest, which agrees a session when the payload needs one, builds and maybe signs the
 * token, sends it through getDeviceResponse under the engine mutex and parses the answer.
 * handleResponseCode renews the session or resends once on the token's error codes. The signing
 * identity is read and replaced as a whole under identityMutex_.
 */
#include "transport/DeviceInterface.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "transport/EngineLocks.h"

namespace {

// Indexes pair up: the n-th product is opened on the n-th entry of the matching interface table,
// so each pair must keep the same length. Types 0 and 3 share the first pair.
const std::vector<uint32_t> kType0Products = {1, 2, 5, 33, 34, 35, 49};
const std::vector<uint32_t> kType0Interfaces = {1, 1, 1, 1, 1, 1, 0};
const std::vector<uint32_t> kType2Products = {33, 34, 35, 49, 50, 51};
const std::vector<uint32_t> kType2Interfaces = {1, 1, 1, 0, 0, 0};
const std::vector<uint32_t> kNone;

// Written to request[0] ahead of the token bytes when the legacy HID command is used.
constexpr uint8_t kLegacyPrefix = 0x40;
// Products from 49 on count as the card family: they accept unsigned requests at any firmware
// above 1.4.5, and they get the report-boundary padding.
constexpr int kCardFamilyFirstProduct = 49;

}  // namespace

DeviceInterface::DeviceInterface(std::string issuer, std::string signingKeyData, std::string signingPassword,
                                 TokenTransport& transport)
    : transport_(transport),
      signingKeyData_(std::move(signingKeyData)),
      signingPassword_(std::move(signingPassword)),
      issuer_(std::move(issuer)) {}

DeviceInterface::~DeviceInterface() = default;

// The copy is taken under the mutex, so the caller sees either the whole of an adoptIdentity or
// none of it.
ClientIdentity DeviceInterface::identity() const {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return ClientIdentity{issuer_, signingKeyData_, signingPassword_};
}

bool DeviceInterface::usesDefaultIdentity() const {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return defaultIdentityInUse_;
}

// Replaces issuer, key file and password together and marks the default identity as in use;
// nothing in this code switches back.
void DeviceInterface::adoptIdentity(const ClientIdentity& identity) {
  std::lock_guard<std::mutex> lock(identityMutex_);
  issuer_ = identity.issuer;
  signingKeyData_ = identity.keyData;
  signingPassword_ = identity.password;
  defaultIdentityInUse_ = true;
}

bool DeviceInterface::supportsUnsignedRequests(const DeviceRecord& record) {
  Utils utils;
  std::string firmware = record.firmwareText;
  std::string threshold = "1.5.0";
  return record.productId >= static_cast<uint32_t>(kCardFamilyFirstProduct) ||
         utils.compareVersion(firmware, threshold) >= 0;
}

// Example: firmware "1.4.5" is signed on every product; "1.4.9" is signed on product 33 but not on
// 49; "1.5.0" and above is unsigned on every product.
bool DeviceInterface::requiresSignedRequests(const DeviceRecord& record) {
  Utils utils;
  std::string firmware = record.firmwareText;
  std::string alwaysSigned = "1.4.5";
  if (utils.compareVersion(firmware, alwaysSigned) <= 0) return true;
  return !supportsUnsignedRequests(record);
}

// The leading decimal number, as atof reads it, but without atof's undefined result for a number
// out of range (the text comes from the token) and without the host's locale deciding what the
// decimal point is. An unreadable number gives 0.0.
double DeviceInterface::firmwareNumber(const std::string& firmwareText) {
  const char* at = firmwareText.c_str();
  const char* end = at + firmwareText.size();
  while (at < end && std::isspace(static_cast<unsigned char>(*at))) ++at;
  bool negative = false;
  // The sign is read by hand because std::from_chars accepts no leading '+'.
  if (at < end && (*at == '+' || *at == '-')) negative = *at++ == '-';
  if (at < end && (*at == '+' || *at == '-')) return 0.0;  // from_chars would take a second sign
  double value = 0.0;
  // Fixed format reads the leading digits and one decimal point: " 1.4.5" gives 1.4, "-2.1" gives
  // -2.1 and "v1.2" gives 0.0; an exponent is not read.
  auto [stop, error] = std::from_chars(at, end, value, std::chars_format::fixed);
  (void)stop;
  if (error != std::errc() || !std::isfinite(value)) return 0.0;
  return negative ? -value : value;
}

// Example: firmware 1.2 takes the legacy command and 1.3 or above the current one; an unreadable
// version, read as 0.0, also takes the legacy command.
uint32_t DeviceInterface::hidCommandFor(const DeviceRecord& record) {
  return record.firmwareVersion < 1.3 ? hid_commands::kClaimsLegacy : hid_commands::kClaims;
}

// Any type other than 0, 2 and 3 gets the empty table.
const std::vector<uint32_t>& DeviceInterface::productIdsForType(int type) {
  if (type == 0 || type == 3) return kType0Products;
  if (type == 2) return kType2Products;
  return kNone;
}

const std::vector<uint32_t>& DeviceInterface::interfaceNumbersForType(int type) {
  if (type == 0 || type == 3) return kType0Interfaces;
  if (type == 2) return kType2Interfaces;
  return kNone;
}

// Returns the shared record itself, so session changes an exchange makes are seen by later
// commands on the same serial.
std::shared_ptr<DeviceRecord> DeviceInterface::findDevice(const std::string& serial) {
  std::lock_guard<std::mutex> lock(listMutex_);
  for (const auto& record : devices_) {
    if (record->serial == serial) return record;
  }
  return nullptr;
}

// An unknown serial gets the current command byte rather than an error.
uint32_t DeviceInterface::getHidCommand(const std::string& serial) {
  std::lock_guard<std::mutex> lock(listMutex_);
  for (const auto& record : devices_) {
    if (record->serial == serial) return hidCommandFor(*record);
  }
  return hid_commands::kClaims;
}

// A failed read leaves firmwareText untouched and returns 0.0, which hidCommandFor treats as
// legacy firmware.
double DeviceInterface::getVersion(const std::string& serial, std::string& firmwareText) {
  std::string text;
  int result = transport_.getVersion(serial, text);
  if (result != 0) {
    logError("Get version from device failed : " + std::to_string(result));
    return 0.0;
  }
  firmwareText = text;
  return firmwareNumber(text);
}

// The base class has no device information to add, so initDevice keeps records without names.
bool DeviceInterface::readListInformation(const std::string&, ListInformation&) { return false; }

std::vector<DeviceRecord> DeviceInterface::getFingerprintDevices() { return {}; }

int DeviceInterface::initDevice(const uint32_t* productIds, const uint32_t* interfaceNumbers, size_t count,
                                bool readInformation) {
  engine_locks::SharedHold turn(engine_locks::kEnumerationTimeoutMs, engine_locks::kInInitDevice);
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    // The list is emptied before the handles close, so a command started afterwards cannot find a
    // record whose handle is gone.
    devices_.clear();
  }
  {
    // An exchange of another thread may still be using a handle: the close waits for it.
    std::lock_guard<std::recursive_mutex> engine(engine_locks::engineMutex());
    transport_.closeAllDevices();
  }

  // Products are scanned in table order; a serial already listed under an earlier product is not
  // listed again under a later one.
  for (size_t i = 0; i < count; ++i) {
    const uint32_t productId = productIds[i];
    const uint32_t interfaceNumber = interfaceNumbers[i];
    int refreshed = 0;
    std::vector<std::string> serials;
    {
      std::lock_guard<std::recursive_mutex> engine(engine_locks::engineMutex());
      refreshed = transport_.refreshDeviceList(kMakerVendorId, productId, interfaceNumber, std::string());
      if (refreshed == 0) serials = transport_.getDeviceSerials({kMakerVendorId}, {productId}, {interfaceNumber});
    }
    // A product whose refresh fails is skipped; the remaining products are still scanned.
    if (refreshed != 0) continue;
    for (const std::string& serial : serials) {
      auto record = std::make_shared<DeviceRecord>();
      record->vendorId = kMakerVendorId;
      record->productId = productId;
      record->serial = serial;
      record->channelId = transport_.getChannelId(serial);
      // The firmware is read before the duplicate check, so a duplicate serial still costs one
      // version query.
      record->firmwareVersion = getVersion(serial, record->firmwareText);
      record->byteOrder = static_cast<uint8_t>(transport_.getEndianness(serial));
      if (findDevice(serial)) continue;
      {
        std::lock_guard<std::mutex> lock(listMutex_);
        devices_.push_back(record);
      }
      ListInformation information;
      // readListInformation runs a whole command that itself calls findDevice, so listMutex_ is
      // not held here; the command finds the record just pushed.
      if (!readInformation || !readListInformation(serial, information)) continue;
      std::lock_guard<std::mutex> lock(listMutex_);
      DeviceRecord& last = *devices_.back();
      last.tokenName = information.tokenName;
      last.manufacturer = information.manufacturer;
      last.model = information.model;
      last.deviceInfo147 = information.deviceInfo147;
      last.deviceInfo215 = information.deviceInfo215;
      last.deviceInfo215Copy = information.deviceInfo215;
      // A non-empty firmware text from the token's own information replaces the text from the
      // version query, and the number is read again from it.
      if (!information.firmwareText.empty()) {
        last.firmwareText = information.firmwareText;
        last.firmwareVersion = firmwareNumber(information.firmwareText);
      }
    }
  }
  return 0;
}

std::vector<DeviceRecord> DeviceInterface::initDevices(int type) {
  // Types 0, 2 and 3 rebuild the USB token list; only type 0 also reads each token's device
  // information.
  if (type == 0 || type == 2 || type == 3) {
    const auto& products = productIdsForType(type);
    const auto& interfaces = interfaceNumbersForType(type);
    initDevice(products.data(), interfaces.data(), products.size(), type == 0);
  }
  // Types 1 and 3 add the fingerprint readers: type 1 drops the tokens first, and type 3 appends
  // the readers after them.
  if (type == 1 || type == 3) {
    std::vector<DeviceRecord> readers = getFingerprintDevices();
    std::lock_guard<std::mutex> lock(listMutex_);
    if (type == 1) devices_.clear();
    for (const DeviceRecord& reader : readers) devices_.push_back(std::make_shared<DeviceRecord>(reader));
  }
  std::lock_guard<std::mutex> lock(listMutex_);
  std::vector<DeviceRecord> copies;
  copies.reserve(devices_.size());
  // Callers get copies, so a later rebuild does not change what they hold; a type outside 0 to 3
  // changes nothing and returns the current list.
  for (const auto& record : devices_) copies.push_back(*record);
  return copies;
}

std::vector<std::string> DeviceInterface::getConnectedDeviceList(int type) {
  // Only types 0 and 2 list serials; type 3 uses the same products as type 0 but gets an empty
  // list here.
  if (type != 0 && type != 2) return {};
  const auto& products = productIdsForType(type);
  std::vector<uint32_t> vendors(products.size(), kMakerVendorId);
  std::lock_guard<std::recursive_mutex> engine(engine_locks::engineMutex());
  return transport_.getDeviceSerials(vendors, products, interfaceNumbersForType(type));
}

std::vector<uint8_t> DeviceInterface::getDeviceResponse(const std::string& serial, const uint8_t* request,
                                                       size_t length, uint32_t hidCommand) {
  engine_locks::SharedHold turn(engine_locks::kRequestTimeoutMs, engine_locks::kInGetDeviceResponse);
  // The reply buffer has fixed room. A reported length beyond it is treated as a failure, like a
  // nonzero code, and every failure gives an empty vector.
  std::vector<uint8_t> reply(kReplyBufferSize);
  size_t replyLength = 0;
  int result = 0;
  {
    std::lock_guard<std::recursive_mutex> engine(engine_locks::engineMutex());
    result = transport_.getResponse(serial, request, length, reply.data(), &replyLength, reply.size(), hidCommand);
  }
  if (result != 0 || replyLength > reply.size()) {
    logError("Read data from device failed : " + std::to_string(result));
    reply.clear();
  } else {
    reply.resize(replyLength);
  }
  return reply;
}

int DeviceInterface::sendRequest(DeviceRecord& record, Token& token, int32_t commandId, uint32_t hidCommand) {
  // A challenge this request runs and the request under the key it agreed form one turn.
  engine_locks::SharedHold turn;
  return exchangeRequest(record, token, commandId, hidCommand, identity(), true, false);
}

int DeviceInterface::exchangeRequest(DeviceRecord& record, Token& token, int32_t commandId, uint32_t hidCommand,
                                     const ClientIdentity& signer, bool mayResend, bool insideChallenge) {
  // Decoded for each exchange and set as the token's verify key; an empty decode sets none.
  std::vector<uint8_t> deviceKey = utils_.base64Decode(record.devicePublicKey.c_str());

  ClientIdentity effective = signer;
  // A session is agreed only for a token with payload claims; a command with header claims only is
  // sent without one.
  if (token.payloadClaims().count > 0 && !record.hasSession()) {
    int challenged = 0;
    {
      std::lock_guard<std::mutex> agreeing(record.challengeMutex());
      // Checked again under the record's challenge mutex, so when several threads find no session,
      // only the first challenges and the others use the session it agreed.
      if (!record.hasSession()) challenged = challenge(record);
    }
    if (challenged != 0) {
      logDebug("Device challenge failed : " + std::to_string(challenged));
      return challenged;
    }
    if (!insideChallenge) {
      // The challenge may just have moved the interface to the default identity: the request then
      // goes out under that identity's issuer and key together, never a mix of the two.
      ClientIdentity current = identity();
      // The issuer is changed only if the token still carries the signer's issuer, so a token
      // built with another issuer keeps its own.
      if (current.issuer != signer.issuer && token.issuer() == signer.issuer) token.setIssuer(current.issuer);
      effective = current;
    }
  }

  DeviceRecord::SessionKey sessionKey{};
  // The copied session key is wiped on every return path, including the early returns below.
  secure::WipeRangeOnExit wipeSessionKey(sessionKey.data(), sessionKey.size());
  record.sessionKey(sessionKey);
  token.setByteOrder(record.byteOrder);
  token.setSessionKey(sessionKey.data());
  token.setVerifyKey(deviceKey.empty() ? nullptr : deviceKey.data(), static_cast<int>(deviceKey.size()));
  token.setSigningIdentity(effective.keyData, effective.password);

  std::vector<uint8_t> request(kRequestBufferSize, 0);
  secure::WipeOnExit wipeRequest{&request};
  // A legacy request has one prefix byte, so the token gets one byte less room: kMaxRequestLength
  // - 1.
  const size_t prefix = hidCommand == hid_commands::kClaimsLegacy ? 1 : 0;
  if (prefix) request[0] = kLegacyPrefix;
  // Whether to sign is decided per record, from its firmware and product, not per command.
  const bool sign = requiresSignedRequests(record);
  // Kept before build, so a resend after a rejected signature starts from the unbuilt claims.
  const Token original = token;

  size_t tokenLength = 0;
  int built = token.build(request.data() + prefix, &tokenLength, kMaxRequestLength - prefix, sign);
  if (built != 0) {
    logError("Token creation failed : " + std::to_string(built));
    return built;
  }
  size_t length = prefix + tokenLength;
  // A card-family token loses a message whose wrapped length ends exactly on a report boundary.
  if (record.productId >= static_cast<uint32_t>(kCardFamilyFirstProduct) && (length + 17) % 64 == 0) {
    // Example: a 47-byte request gives 47 + 17 = 64, so a zero byte is appended and 48 bytes are
    // sent; a 48-byte request gives 65 and is sent as is.
    request[length] = 0;
    ++length;
  }

  std::vector<uint8_t> reply = getDeviceResponse(record.serial, request.data(), length, hidCommand);
  if (reply.empty()) {
    logError("Get response from device failed for command : " + std::to_string(commandId));
    // The token may have gone; one that comes back under this serial shares no session with us.
    record.clearSession();
    return kNoReply;
  }
  // The first reply byte is the transport status; the token follows it.
  if (reply[0] != 0) {
    logError("Failed from device : " + std::to_string(reply[0]));
    return kDeviceStatusFailed;
  }
  int parsed = token.parse(reply.data() + 1, reply.size() - 1);
  if (parsed != 0) {
    logError("Parse token failed : " + std::to_string(parsed));
    return parsed;
  }
  // Even a zero response code needs the echoed command id to match.
  int result = token.getResponseCode() == 0
                   ? checkCommandId(token, commandId)
                   : handleResponseCode(record, token, original, sessionKey, commandId, hidCommand, effective,
                                        mayResend, insideChallenge);
  return result;
}

int DeviceInterface::checkCommandId(Token& token, int32_t commandId) {
  // Command id 0 skips the check.
  if (commandId == 0) return 0;
  auto claim = token.findElement(token.headerClaims(), kTagCommandId);
  // The header is searched first, then the payload.
  if (!claim) claim = token.findElement(token.payloadClaims(), kTagCommandId);
  if (!claim) {
    logError("Command ID not available");
    return -1;
  }
  // Compared as int32, so an id that was written as unsigned still matches the same bit pattern.
  if (static_cast<int32_t>(claim->value) == commandId) return 0;
  logError("Invalid Command ID : " + std::to_string(static_cast<int32_t>(claim->value)));
  return -1;
}

int DeviceInterface::handleResponseCode(DeviceRecord& record, Token& token, const Token& original,
                                        const DeviceRecord::SessionKey& usedKey, int32_t commandId, uint32_t hidCommand, const ClientIdentity& signer,
                                        bool mayResend, bool insideChallenge) {
  const int code = token.getResponseCode();
  logError("Response code failed from device for command " + std::to_string(commandId) + " : " +
           std::to_string(code));
  // Inside a challenge no second challenge starts; the token's code is returned instead.
  if (code == kRequestUndecryptable && !insideChallenge) {
    logDebug("Decryption failed so retrying the request");
    std::lock_guard<std::mutex> agreeing(record.challengeMutex());
    DeviceRecord::SessionKey current{};
    // A current session key that differs from the one this request used means another thread has
    // already renewed the session.
    const bool renewed = record.sessionKey(current) && current != usedKey;
    utils_.zeroMemory(current.data(), current.size());
    // Another thread agreed a new session since this request was encrypted: resending suffices.
    int challenged = renewed ? 0 : challenge(record);
    // kResendRequest tells the caller to send the request again under the new session; nothing is
    // resent here.
    if (challenged == 0) return kResendRequest;
    logError("Challenge for decryption retry failed " + std::to_string(commandId) + " : " +
             std::to_string(challenged));
    return challenged;
  }
  if (code == kRequestSignatureRejected && mayResend) {
    logDebug("Signature validation failed so retrying the request");
    Token resent = original;
    // Passing mayResend as false limits the retry to one. The resend uses the same signer and may
    // still take the decryption path above.
    int result = exchangeRequest(record, resent, commandId, hidCommand, signer, false, insideChallenge);
    if (result == 0) {
      // The resent token, holding the answer, replaces the caller's token, so the reader sees that
      // answer.
      token = resent;
      logDebug("Signature validation retry request success");
      return 0;
    }
    logError("Retry request failed for command " + std::to_string(commandId) + " : " + std::to_string(result));
    return result;
  }
  // Any other code, including a signature rejection on the single resend, is returned as the token
  // gave it.
  return code;
}
