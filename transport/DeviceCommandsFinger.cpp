// The commands of the token's own fingerprint sensor, and the user check ("scan").
#include <cstdint>
#include <cstring>

#include "common/Logging.h"
#include "transport/DeviceCommands.h"
#include "transport/FixedFields.h"

namespace {

constexpr uint16_t kTagFingerName = 63;
constexpr uint16_t kTagFingerId = 64;
constexpr uint16_t kTagRemainingSamples = 105;
constexpr uint16_t kTagSensorError = 144;
constexpr uint16_t kTagFingerCount = 125;
constexpr uint16_t kTagFingerList = 126;
constexpr uint16_t kTagScanFlag = 140;

using fixed_fields::validBytes;

}  // namespace

int DeviceCommands::beginEnroll(const std::string& serial, const std::string& password, const char* fingerName,
                                unsigned char** fingerId, int* fingerIdLength, int* remainingSamples) {
  // Every output pointer must be given; a missing one returns -1 before the record is looked up.
  if (!fingerName || !fingerId || !fingerIdLength || !remainingSamples) return kNotConnected;
  return runCommand(
      serial, {"beginEnroll", 5, 0}, {"beginEnroll: device not found", "Device response failed in begin enroll : "},
      [&](Token& token, const DeviceRecord&) {
        // The name goes in the payload, so this command always has payload claims, and the engine
        // agrees a session first if the record has none.
        token.addString(token.payloadClaims(), kTagFingerName, fingerName);
        return password.empty() ? 0 : addPasswordValidation(token, password);
      },
      [&](Token& answer, const DeviceRecord&) {
        // Both claims are checked before any output is written, so on -701 the caller's variables
        // keep their values.
        auto remaining = answer.findElement(answer.payloadClaims(), kTagRemainingSamples);
        if (!remaining) {
          logError("Remaining samples claim not available");
          return kClaimMissing;
        }
        auto id = answer.findElement(answer.payloadClaims(), kTagFingerId);
        if (!id) {
          logError("Finger id claim not available");
          return kClaimMissing;
        }
        *remainingSamples = static_cast<int>(remaining->value);
        *fingerId = copyOut(*id);
        *fingerIdLength = static_cast<int>(claimBytes(*id).size());
        // The id buffer is new[] and the caller must delete[] it; its length comes from
        // claimBytes, which gives 0 for a claim that is neither bytes nor text.
        return 0;
      },
      [](Token& answer, int code) {
        // Replaces runCommand's plain failure text: when the token sends a sensor error in header
        // claim 144, that is logged first, then the code.
        if (auto sensor = answer.findElement(answer.headerClaims(), kTagSensorError)) {
          logError("Begin enroll failed sensor error : " + std::to_string(sensor->value));
        }
        logError("Device response failed in begin enroll : " + std::to_string(code));
      });
}

int DeviceCommands::continueEnroll(const std::string& serial, int* remainingSamples) {
  if (!remainingSamples) return kNotConnected;
  // Only the command id is sent; with no payload claims the engine runs no challenge before
  // sending.
  return runCommand(serial, {"continueEnroll", 6, 0},
                    {"continueEnroll: device not found", "Device response failed in continue enroll : "}, nullptr,
                    [&](Token& answer, const DeviceRecord&) {
                      auto remaining = answer.findElement(answer.payloadClaims(), kTagRemainingSamples);
                      if (!remaining) {
                        logError("Remaining samples claim not available");
                        return kClaimMissing;
                      }
                      *remainingSamples = static_cast<int>(remaining->value);
                      return 0;
                    });
}

int DeviceCommands::deleteFinger(const std::string& serial, const std::string& password,
                                 const unsigned char* fingerId, int fingerIdLength) {
  // An id that validBytes refuses returns -1 without contacting the token.
  if (!validBytes(fingerId, fingerIdLength)) return kNotConnected;
  return runCommand(
      serial, {"deleteFinger", 7, 0}, {"deleteFinger: device not found", "Device response failed in delete finger : "},
      [&](Token& token, const DeviceRecord&) {
        token.addBytes(token.payloadClaims(), kTagFingerId, fingerId, static_cast<uint16_t>(fingerIdLength));
        return password.empty() ? 0 : addPasswordValidation(token, password);
      },
      nullptr);
}

int DeviceCommands::deleteAllFinger(const std::string& serial, const std::string& password) {
  // With an empty password the payload stays empty; with a password, only the two password claims
  // are sent.
  return runCommand(
      serial, {"deleteAllfinger", 11, 0},
      {"deleteAllFinger: device not found", "Device response failed in delete all finger : "},
      [&](Token& token, const DeviceRecord&) { return password.empty() ? 0 : addPasswordValidation(token, password); },
      nullptr);
}

int DeviceCommands::scan(const std::string& serial, const std::string& password, int flag) {
  return runCommand(
      serial, {"scan", 12, 0}, {"scan: device not found", "Device response failed : "},
      [&](Token& token, const DeviceRecord&) {
        // The command id 12 also goes into the payload, beside the header copy runCommand adds;
        // checkCommandId looks in the header first.
        token.addInt32(token.payloadClaims(), kTagCommandId, 12);
        token.addInt32(token.payloadClaims(), kTagScanFlag, flag);
        return password.empty() ? 0 : addPasswordValidation(token, password);
      },
      nullptr);
}

int DeviceCommands::getFingerList(const std::string& serial, unsigned char** fingerIds, int* count) {
  // A null output pointer gives -1 before the serial is looked up.
  if (!fingerIds || !count) return kNotConnected;
  return runCommand(serial, {"getCredentialList", 36, 0},
                    {"getFingerList: device not found", "Device response failed get finger list : "}, nullptr,
                    [&](Token& answer, const DeviceRecord&) { return readFingerList(answer, fingerIds, count); });
}

// The caller reads count x 16 bytes from the list it is handed: a list claim that does not hold
// exactly that many is refused, as the key and certificate lists are.
int DeviceCommands::readFingerList(const Token& answer, unsigned char** fingerIds, int* count) {
  // Both the count and the list claim are required; either one missing gives -701 and leaves the
  // outputs untouched.
  auto number = answer.findElement(answer.payloadClaims(), kTagFingerCount);
  if (!number) {
    logError("Finger id count claim not available");
    return kClaimMissing;
  }
  auto list = answer.findElement(answer.payloadClaims(), kTagFingerList);
  if (!list) {
    logError("Finger id list claim not available");
    return kClaimMissing;
  }
  const size_t length = claimBytes(*list).size();
  // Computed in 64 bits so a huge count cannot wrap. Example: count 3 expects 48 bytes, so a
  // 48-byte list is accepted and a 40-byte one refused.
  const uint64_t expected = static_cast<uint64_t>(number->value) * kFingerIdLength;
  // Counts above INT32_MAX are refused as well, since *count is an int.
  if (number->value > static_cast<uint32_t>(INT32_MAX) || length != expected) {
    logError("Finger id list length not valid : " + std::to_string(length) + " for count : " +
             std::to_string(number->value));
    return kClaimMissing;
  }
  *fingerIds = copyOut(*list);
  *count = static_cast<int>(number->value);
  return 0;
}

int DeviceCommands::getFingerInfo(const std::string& serial, const unsigned char* fingerId, int fingerIdLength,
                                  char** name) {
  // A null name pointer, or an id that validBytes refuses, gives -1.
  if (!name || !validBytes(fingerId, fingerIdLength)) return kNotConnected;
  return runCommand(
      serial, {"getFingerInfo", 64, 0}, {"getFingerInfo: device not found", "Device response failed in get finger info : "},
      [&](Token& token, const DeviceRecord&) {
        token.addBytes(token.payloadClaims(), kTagFingerId, fingerId, static_cast<uint16_t>(fingerIdLength));
        return 0;
      },
      [&](Token& answer, const DeviceRecord&) {
        auto friendly = answer.findElement(answer.payloadClaims(), kTagFingerName);
        if (!friendly) {
          logError("Finger friendly name claim not available");
          return kClaimMissing;
        }
        std::string text = claimText(*friendly);
        // The name is copied with its terminating zero into a new[] buffer the caller must
        // delete[]; a claim that is neither bytes nor text gives an empty string.
        char* out = new char[text.size() + 1];
        std::memcpy(out, text.c_str(), text.size() + 1);
        *name = out;
        return 0;
      });
}

int DeviceCommands::setFingerInfo(const std::string& serial, const unsigned char* fingerId, int fingerIdLength,
                                  const char* name) {
  if (!name || !validBytes(fingerId, fingerIdLength)) return kNotConnected;
  // Sends the id and the new name; the answer is checked only for success.
  return runCommand(
      serial, {"setFingerInfo", 65, 0}, {"setFingerInfo: device not found", "Device response failed in set finger info : "},
      [&](Token& token, const DeviceRecord&) {
        token.addBytes(token.payloadClaims(), kTagFingerId, fingerId, static_cast<uint16_t>(fingerIdLength));
        token.addString(token.payloadClaims(), kTagFingerName, name);
        return 0;
      },
      nullptr);
}
