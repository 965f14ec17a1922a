/*
 * Turns each device-level command into one claims-token exchange. runCommand finds the token's
 * shared record and puts the command id in the header. A per-command writer adds payload claims,
 * sendRequest carries the token, and a per-command reader decodes the answer. The password helpers
 * hash a password and attach the two validation claims, which commands add only when a password is
 * given. The device-information query keeps its last result in lastDeviceInfo_ under
 * deviceInfoMutex_, and readListInformation copies part of it for the engine when it lists a
 * token. The claim helpers read bytes and text only from byte and string claims, and give empty
 * values for any other claim.
 */
#include "transport/DeviceCommands.h"

#include <cstring>

#include "common/Logging.h"
#include "crypto/CryptoHash.h"
#include "transport/DriverInterface.h"
#include "transport/EngineLocks.h"

namespace {

constexpr int32_t kSha256 = 3;
constexpr uint16_t kTagPasswordPresent = 28;
constexpr uint16_t kTagPasswordHash = 30;

constexpr uint16_t kTagProjectId = 42;
constexpr uint16_t kTagTokenName = 25;
constexpr uint16_t kTagModel = 23;
constexpr uint16_t kTagManufacturer = 22;
constexpr uint16_t kTagFirmware = 84;
constexpr uint16_t kTagIdentityKey = 21;

constexpr uint16_t kTagSingleSignOn = 65;
constexpr uint16_t kTagBlockNumber = 193;
constexpr uint16_t kTagBlock = 194;
// The data-block commands name their HID command byte outright, so runCommand does not choose it
// from the token's firmware version.
constexpr uint32_t kDataBlockCommand = hid_commands::kClaims;

bool isNumber(const ClaimElement& claim) {
  return claim.type == kClaimUInt32 || claim.type == kClaimInt32 || claim.type == kClaimFloat;
}

// Leaves `field` unchanged when the header claim is absent or not numeric, so the field keeps its
// DeviceInfo default of 0.
void readNumber(const Token& answer, uint16_t tag, uint32_t& field) {
  auto claim = answer.findElement(answer.headerClaims(), tag);
  if (claim && isNumber(*claim)) field = claim->value;
}

bool hasValueBytes(const ClaimElement& claim) {
  return claim.type == kClaimBytes || claim.type == kClaimString;
}

}  // namespace

DeviceCommands::DeviceCommands(std::string issuer, std::string signingKeyData, std::string signingPassword,
                               TokenTransport& transport)
    : DeviceInterface(std::move(issuer), std::move(signingKeyData), std::move(signingPassword), transport) {}

DeviceCommands::~DeviceCommands() = default;

int DeviceCommands::runCommand(const std::string& serial, const CommandDescription& description, const CommandTexts& texts,
                               const ClaimWriter& writeClaims, const AnswerReader& readAnswer,
                               const FailureLogger& logFailure) {
  // The record is held for the whole command, so a list rebuilt meanwhile cannot pull it away.
  std::shared_ptr<DeviceRecord> record = findDevice(serial);
  if (!record) {
    logError(texts.notFound);
    return kNotConnected;
  }
  // The issuer is read when the token is built; exchangeRequest may still swap it for the default
  // identity's issuer if a challenge moves the interface there.
  Token token(issuer().c_str(), description.name, serial.c_str(), record->byteOrder);
  // The id goes in as unsigned only for the data-block commands; checkCommandId compares either
  // kind after a cast to int32, so 55 matches either way.
  if (description.unsignedId) {
    token.addUInt32(token.headerClaims(), kTagCommandId, static_cast<uint32_t>(description.id));
  } else {
    token.addInt32(token.headerClaims(), kTagCommandId, description.id);
  }
  // A writer's nonzero code, such as a failed password hash, ends the command here, before any
  // exchange with the token.
  if (writeClaims) {
    int written = writeClaims(token, *record);
    if (written != 0) return written;
  }
  // A 0 in the description means the byte for the token's firmware: the legacy byte below 1.3,
  // otherwise the current one, and the current one for a serial not in the list.
  const uint32_t hid = description.hidCommand != 0 ? description.hidCommand : getHidCommand(serial);
  int result = sendRequest(*record, token, description.id, hid);
  // A failed exchange never reaches the reader; the caller gets the engine's or the token's code
  // unchanged.
  if (result != 0) {
    if (logFailure) {
      logFailure(token, result);
    } else {
      logError(texts.failed + std::to_string(result));
    }
    return result;
  }
  // Without a reader a successful exchange returns 0; with one, the reader's code is the command's
  // result.
  return readAnswer ? readAnswer(token, *record) : 0;
}

int DeviceCommands::hashPassword(const std::string& password, std::vector<uint8_t>& digest) {
  CryptoHash hash;
  // The 64-byte buffer is room for the hasher's output. On success it is cut to the length the
  // hasher reports; on failure it is emptied, so no partial digest is ever attached.
  digest.assign(64, 0);
  uint32_t length = 0;
  int result = hash.generateHash(kSha256, reinterpret_cast<const unsigned char*>(password.data()),
                                 static_cast<uint32_t>(password.size()), digest.data(),
                                 static_cast<uint32_t>(digest.size()), &length);
  if (result != 0) {
    digest.clear();
    return result;
  }
  digest.resize(length);
  return 0;
}

int DeviceCommands::addPasswordValidation(Token& token, const std::string& password) {
  // Claim 28 is added before hashing, so a hashing failure leaves 28 without 30; the writer then
  // returns the code and runCommand never sends the token.
  token.addInt32(token.payloadClaims(), kTagPasswordPresent, 1);
  std::vector<uint8_t> digest;
  int result = hashPassword(password, digest);
  if (result != 0) {
    logError("Generate password hash failed : " + std::to_string(result));
    return result;
  }
  token.addBytes(token.payloadClaims(), kTagPasswordHash, digest.data(), static_cast<uint16_t>(digest.size()));
  // The local digest is zeroed once it is added, so it does not linger in this vector after the
  // call.
  Utils().zeroMemory(digest.data(), digest.size());
  return 0;
}

// A number claim, or a claim with no bytes, gives an empty vector, so callers see it as empty
// data.
std::vector<uint8_t> DeviceCommands::claimBytes(const ClaimElement& claim) {
  if (!hasValueBytes(claim) || !claim.bytes) return {};
  return std::vector<uint8_t>(claim.bytes, claim.bytes + claim.length());
}

size_t DeviceCommands::claimLength(const ClaimElement& claim) {
  return hasValueBytes(claim) && claim.bytes ? claim.length() : 0;
}

std::string DeviceCommands::claimText(const ClaimElement& claim) {
  if (!hasValueBytes(claim) || !claim.bytes) return std::string();
  return std::string(reinterpret_cast<const char*>(claim.bytes), claim.length());
}

unsigned char* DeviceCommands::copyOut(const ClaimElement& claim) {
  const size_t length = hasValueBytes(claim) ? claim.length() : 0;
  // At least one byte is allocated, so the caller always gets a pointer it can delete[], even when
  // claimBytes reports length 0.
  unsigned char* out = new unsigned char[length > 0 ? length : 1];
  if (length > 0 && claim.bytes) std::memcpy(out, claim.bytes, length);
  return out;
}

void DeviceCommands::fillDeviceInfo(const Token& answer, DeviceInfo& info) {
  const ClaimBuffer& header = answer.headerClaims();
  if (auto claim = answer.findElement(header, kTagTokenName)) info.tokenName = claimText(*claim);
  if (auto claim = answer.findElement(header, kTagModel)) {
    info.model = claimText(*claim);
    // Looks at the fifth character: "AB120X" has '0' at index 4 and gives 1, while "ABCD" is too
    // short and gives 0.
    info.modelFlag = info.model.size() > 4 && info.model[4] == '0' ? 1 : 0;
  }
  if (auto claim = answer.findElement(header, kTagManufacturer)) info.manufacturer = claimText(*claim);
  if (auto claim = answer.findElement(header, kTagFirmware)) {
    // A firmware claim of any other type clears the text rather than keeping an earlier value.
    info.firmwareVersion = claim->type == kClaimString ? claimText(*claim) : std::string();
  }
  if (auto claim = answer.findElement(header, kTagIdentityKey)) {
    std::vector<uint8_t> bytes = claimBytes(*claim);
    // An absent claim leaves the id as it was; a claim that is present but empty or not bytes sets
    // it to empty text.
    info.identityKeyId = bytes.empty() ? std::string() : Utils().bytesToHex(bytes.data(), static_cast<int>(bytes.size()));
  }
  // All these numeric claims are read from the header; any that is missing keeps its field at 0.
  readNumber(answer, 145, info.info145);
  readNumber(answer, 146, info.info146);
  readNumber(answer, 147, info.info147);
  readNumber(answer, 56, info.info56);
  readNumber(answer, 55, info.info55);
  readNumber(answer, 57, info.userPasswordRetries);
  readNumber(answer, 215, info.info215);
  readNumber(answer, 219, info.info219);
  readNumber(answer, 60, info.info60);
  readNumber(answer, 65, info.singleSignOn);
  readNumber(answer, 66, info.singleSignOnActive);
  readNumber(answer, 103, info.fingerprintCapacity);
  readNumber(answer, 104, info.fingerprintSlotsFree);
  readNumber(answer, 204, info.info204);
  readNumber(answer, 218, info.info218);
}

DeviceInfo* DeviceCommands::getVelqorKeyDeviceInfo(const std::string& serial) {
  // The turn comes first: no thread waits for the other processes while it keeps the others of
  // this process from the device information.
  engine_locks::SharedHold turn;
  // Held across the reset, the command and the store, so concurrent queries run one after another.
  std::lock_guard<std::mutex> lock(deviceInfoMutex_);
  // Freed before the query, so a failed query leaves lastDeviceInfo() null rather than pointing at
  // the previous token's data.
  lastDeviceInfo_.reset();
  auto info = std::make_unique<DeviceInfo>();
  // Command 1 with HID byte 0, so the byte follows the token's firmware; only the command id is
  // sent, with no payload claims.
  int result = runCommand(
      serial, {"getDeviceInfo", 1, 0}, {"getVelqorKeyDeviceInfo: device not found for serial",
                                        "Device response failed for device info : "},
      nullptr, [&](Token& answer, const DeviceRecord&) {
        auto projectId = answer.findElement(answer.headerClaims(), kTagProjectId);
        if (!projectId) {
          logError("Project id claim not available");
          return kClaimMissing;
        }
        info->projectId = claimText(*projectId);
        fillDeviceInfo(answer, *info);
        return 0;
      });
  // On any failure the unique_ptr frees the partly filled record.
  if (result != 0) return nullptr;
  lastDeviceInfo_ = std::move(info);
  return lastDeviceInfo_.get();
}

DeviceInfo* DeviceCommands::lastDeviceInfo() {
  std::lock_guard<std::mutex> lock(deviceInfoMutex_);
  return lastDeviceInfo_.get();
}

bool DeviceCommands::readListInformation(const std::string& serial, ListInformation& information) {
  // Runs a full device-information query and copies the six fields the engine stores in the list
  // record; when the query fails this returns false, and the engine keeps the record without them.
  DeviceInfo* info = getVelqorKeyDeviceInfo(serial);
  if (!info) return false;
  information.tokenName = info->tokenName;
  information.manufacturer = info->manufacturer;
  information.model = info->model;
  information.deviceInfo147 = info->info147;
  information.deviceInfo215 = info->info215;
  information.firmwareText = info->firmwareVersion;
  return true;
}

int DeviceCommands::setSingleSignOn(const std::string& serial, int32_t value) {
  return runCommand(
      serial, {"setSingleSignOn", 31, 0}, {"setSingleSignOn: device not found", "Device response failed in set sso : "},
      [&](Token& token, const DeviceRecord&) {
        token.addInt32(token.payloadClaims(), kTagSingleSignOn, value);
        return 0;
      },
      nullptr);
}

int DeviceCommands::getDataBlock(const std::string& serial, unsigned char* buffer, int* length,
                                 const std::string& password) {
  // Both pointers are required before any exchange; a null one gives -1, the same code as an
  // unknown serial.
  if (!buffer || !length) return kNotConnected;
  return runCommand(
      serial, {"makeCredential", 55, kDataBlockCommand, true},
      {"getDataBlock: device not found", "Device response failed for getDataBlock : "},
      [&](Token& token, const DeviceRecord&) {
        // Block number 0 is the only block these commands address.
        token.addUInt32(token.payloadClaims(), kTagBlockNumber, 0);
        return password.empty() ? 0 : addPasswordValidation(token, password);
      },
      [&](Token& answer, const DeviceRecord&) {
        auto block = answer.findElement(answer.payloadClaims(), kTagBlock);
        if (!block) {
          logError("Block value claim not available");
          return kClaimMissing;
        }
        std::vector<uint8_t> bytes = claimBytes(*block);
        // Example: room 10 with a 12-byte block gives -701, leaving buffer and length untouched;
        // an 8-byte block is copied and length becomes 8. A negative room is refused the same way.
        if (*length < 0 || static_cast<size_t>(*length) < bytes.size()) {
          logError("Block data buffer is low, requied size : " + std::to_string(bytes.size()));
          return kClaimMissing;
        }
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
        *length = static_cast<int>(bytes.size());
        return 0;
      });
}

int DeviceCommands::setDataBlock(const std::string& serial, const unsigned char* block, int length,
                                 const std::string& password) {
  // The upper bound matches the 16-bit length addBytes takes: 65536 would otherwise wrap to 0. A
  // null block is accepted only with length 0, which sends an empty block.
  if ((!block && length > 0) || length < 0 || length > 0xFFFF) return kNotConnected;
  return runCommand(
      serial, {"makeCredential", 54, kDataBlockCommand, true},
      {"setDataBlock: device not found", "Device write failed (SET DATA BLOCK): "},
      [&](Token& token, const DeviceRecord&) {
        token.addUInt32(token.payloadClaims(), kTagBlockNumber, 0);
        token.addBytes(token.payloadClaims(), kTagBlock, block, static_cast<uint16_t>(length));
        return password.empty() ? 0 : addPasswordValidation(token, password);
      },
      nullptr);
}
