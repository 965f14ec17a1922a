// Certificate objects: list, chunked read, chunked write (with a linked second object for long
// certificates on older card-family tokens), deletion, and deletion of everything (zeroize).
#include <algorithm>
#include <cstring>

#include "common/Logging.h"
#include "crypto/CertificateDetails.h"
#include "crypto/CryptoUtils.h"
#include "transport/FixedFields.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace {

using fixed_fields::copyText;

// Claim tags of the requests built and the replies read below. kTagCertificateId names the object
// both ways: the reply to a read or list, and the first reply of a write that returns the new
// object's id, which later write chunks then send back.
constexpr uint16_t kTagChunk = 50;
constexpr uint16_t kTagFlags = 140;
constexpr uint16_t kTagChunkIndex = 199;
constexpr uint16_t kTagTotalLength = 200;
constexpr uint16_t kTagLabel = 207;
constexpr uint16_t kTagCertificateId = 216;
constexpr uint16_t kTagCertificateList = 217;
constexpr uint16_t kTagCertificateCount = 218;
constexpr uint16_t kTagObjectId = 220;
constexpr uint16_t kTagSubject = 221;
constexpr uint32_t kInterfaceCommand = hid_commands::kClaimsInterface;

// kIdLength is the 16-byte certificate id copied in and out of VelqorCertificate::certificateId. A
// write sends at most kChunkSize bytes per exchange, so kShortObjectLimit holds two chunks and
// kObjectLimit three. kObjectLimit is also the size of VelqorCertificate::certificate.
constexpr int kIdLength = 16;
constexpr int kChunkSize = 1024;
constexpr int kShortObjectLimit = 2048;
constexpr int kObjectLimit = 3072;
constexpr size_t kMaxObjectId = 128;
constexpr size_t kMaxSubject = 128;
constexpr int kMaxReadRounds = kObjectLimit;  // every accepted chunk carries at least one byte
// Appended to the second object of a linked certificate, right before the first object's id.
const uint8_t kLinkMarker[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0xFA, 0xCE, 0xB0, 0x0C};

}  // namespace

int PKSC11USBDeviceInterface::certificateObjectLimit(const DeviceRecord& record) {
  if (!supportsUnsignedRequests(record)) return kObjectLimit;
  Utils utils;
  std::string firmware = record.firmwareText;
  std::string lastShort = "1.4.7";
  return utils.compareVersion(firmware, lastShort) <= 0 ? kShortObjectLimit : kObjectLimit;
}

// Null output pointers end the call before any exchange. readIdList takes the count claim and the
// list claim from one reply.
int PKSC11USBDeviceInterface::getCertificateList(const char* deviceId, unsigned char** ids, int* count) {
  if (!ids || !count) return kNotConnected;
  return runUsbCommand(
      deviceId ? deviceId : "", {"getCertificateList", 97, kInterfaceCommand},
      {"getCertificateList: device not found", "Device response failed : "}, nullptr,
      [&](Token& answer, const DeviceRecord& record) {
        return readIdList(answer, claimPlace(answer, record), kTagCertificateCount, kTagCertificateList,
                          "Certificate count claim not available", "Certificate list claim not available",
                          "Certificate list length not valid : ", ids, count);
      });
}

int PKSC11USBDeviceInterface::getCertificate(const char* deviceId, const unsigned char* certificateId,
                                             VelqorCertificate* certificate) {
  // A zero length tells the reply handler below that this is the first round, in which it reads
  // the total. A call that fails before any reply leaves the length at zero.
  if (certificate) certificate->certificateLength = 0;
  const std::string serial = deviceId ? deviceId : "";
  std::shared_ptr<DeviceRecord> found = findDevice(serial);
  if (!found) {
    logError("getCertificate(VelqorCertificate): device not found");
    return kNotConnected;
  }
  // This check comes after the device lookup, so an unknown serial is logged even when the
  // arguments are null.
  if (!certificateId || !certificate) return kNotConnected;
  const uint32_t objectLimit = static_cast<uint32_t>(certificateObjectLimit(*found));

  uint32_t received = 0;
  // Each round is one exchange fetching chunk number `index`. A round ends the loop as soon as the
  // received bytes reach the total.
  for (int32_t index = 0; index < kMaxReadRounds; ++index) {
    int result = runUsbCommand(
        serial, {"getCertificate", 84, kInterfaceCommand},
        {"getCertificate(VelqorCertificate): device not found", "Device response failed : "},
        [&](Token& token, const DeviceRecord& record) {
          // Every request repeats the id and the chunk index; the token keeps no read position
          // between rounds.
          token.addBytes(claimPlace(token, record), kTagCertificateId, certificateId, kIdLength);
          token.addInt32(claimPlace(token, record), kTagChunkIndex, index);
          return 0;
        },
        [&](Token& answer, const DeviceRecord& record) {
          const ClaimBuffer& place = claimPlace(answer, record);
          if (certificate->certificateLength == 0) {
            auto total = answer.findElement(place, kTagTotalLength);
            if (!total) {
              logError("Certificate length claim not available");
              return kClaimMissing;
            }
            // A zero total would keep the length at zero, so every later round would take itself
            // for the first.
            if (total->value == 0) return kClaimMissing;
            // A total beyond what one object can hold would run past the certificate field.
            if (total->value > objectLimit || total->value > sizeof(certificate->certificate)) {
              logError("Certificate length not valid : " + std::to_string(static_cast<int32_t>(total->value)));
              return kClaimMissing;
            }
            // The total, label and object id are set only here. Later rounds skip this block
            // because the length is no longer zero.
            certificate->certificateLength = total->value;
            if (auto label = answer.findElement(place, kTagLabel)) {
              copyText(certificate->label, sizeof(certificate->label), claimText(*label));
            }
            if (auto objectId = answer.findElement(place, kTagObjectId)) {
              std::vector<uint8_t> bytes = claimBytes(*objectId);
              // An object id longer than the 128-byte field is cut to fit.
              const size_t length = std::min(bytes.size(), sizeof(certificate->objectId));
              if (length > 0) std::memcpy(certificate->objectId, bytes.data(), length);
              certificate->objectIdLength = static_cast<uint32_t>(length);
            }
          }
          auto chunk = answer.findElement(place, kTagChunk);
          if (!chunk) {
            logError("Certificate claim not available");
            return kClaimMissing;
          }
          std::vector<uint8_t> bytes = claimBytes(*chunk);
          // received never exceeds the length, so the subtraction cannot wrap. For example, with a
          // total of 2500 and 2048 bytes received, a 600-byte chunk is refused because only 452
          // remain.
          if (bytes.empty() || bytes.size() > certificate->certificateLength - received) {
            logError("Certificate chunk length not valid : " + std::to_string(bytes.size()));
            return kClaimMissing;
          }
          std::memcpy(certificate->certificate + received, bytes.data(), bytes.size());
          received += static_cast<uint32_t>(bytes.size());
          return 0;
        });
    if (result != 0) return result;
    // The caller's id is copied only after a complete read.
    if (received >= certificate->certificateLength) {
      std::memcpy(certificate->certificateId, certificateId, kIdLength);
      return 0;
    }
  }
  // This point is reached only if kMaxReadRounds rounds pass without the total being reached.
  logError("Certificate read did not end");
  return kClaimMissing;
}

int PKSC11USBDeviceInterface::setCertificate(const char* deviceId, std::string password,
                                             const unsigned char* certificate, int certificateLength,
                                             std::string label, const unsigned char* objectId, int objectIdLength,
                                             unsigned char** certificateId, int* certificateIdLength) {
  const std::string serial = deviceId ? deviceId : "";
  std::shared_ptr<DeviceRecord> found = findDevice(serial);
  if (!found) {
    logError("setCertificate: device not found");
    return kNotConnected;
  }
  if (!certificate || certificateLength <= 0 || objectIdLength < 0 || (objectIdLength > 0 && !objectId) ||
      !certificateId || !certificateIdLength) {
    return kNotConnected;
  }
  CertificateDetails details;
  // The certificate must parse before anything is written. Its subject and start of validity make
  // the subject claim.
  int parsed = CryptoUtils().getCertificateDetails(certificate, static_cast<uint32_t>(certificateLength), details);
  if (parsed != 0) {
    logError("Unable to parse certificate : " + std::to_string(parsed));
    return parsed;
  }
  // Neither limit stores more than 3072 bytes; a longer certificate would be cut without notice.
  if (certificateLength > kObjectLimit) {
    logError("Certificate too long : " + std::to_string(certificateLength));
    return kNotConnected;
  }
  // The subject claim is sent only while it is shorter than kMaxSubject; otherwise it is left out
  // and the write goes on.
  const std::string subject = details.subject + ";" + details.validFrom;
  const int limit = certificateObjectLimit(*found);
  // Only tokens with the 2048-byte limit split a longer certificate into two linked objects.
  const bool linksLongCertificates = limit == kShortObjectLimit;

  // The first object holds at most `limit` bytes of the certificate.
  std::vector<uint8_t> object(certificate, certificate + std::min(certificateLength, limit));
  std::vector<uint8_t> keptId;    // the first object's id, handed out
  std::vector<uint8_t> objectOwnId;  // the id of the object being written
  size_t remaining = object.size();
  int32_t index = 0;
  // Trace for 2500 bytes on a 2048-limit token: chunks 0 and 1 send 1024 bytes each. At index 2
  // the remaining 452 bytes, the marker and the first id become a new object, which starts again
  // at index 0.
  while (remaining > 0) {
    // The offset comes from the index, so it starts over at zero when the index is reset for the
    // second object.
    const size_t offset = static_cast<size_t>(index) * kChunkSize;
    const size_t chunk = std::min(remaining, static_cast<size_t>(kChunkSize));
    // `total` is the size of the object now being written, not of the whole certificate.
    const int32_t total = static_cast<int32_t>(object.size());
    int result = runUsbCommand(
        serial, {"setCertificate", 83, kInterfaceCommand}, {"setCertificate: device not found", "Device response failed : "},
        [&](Token& token, const DeviceRecord& record) {
          ClaimBuffer& place = claimPlace(token, record);
          // Chunk 0 of each object carries the total length, flags, label, subject and object id.
          // The reply to it carries the id the token gave the object.
          if (index == 0) {
            token.addInt32(place, kTagTotalLength, total);
            token.addInt32(place, kTagFlags, 0);
            token.addString(place, kTagLabel, label.c_str());
            if (subject.size() < kMaxSubject) token.addString(place, kTagSubject, subject.c_str());
            if (objectIdLength > 0) {
              token.addBytes(place, kTagObjectId, objectId,
                             static_cast<uint16_t>(std::min(static_cast<size_t>(objectIdLength), kMaxObjectId)));
            }
          } else {
            // Chunks after the first name the object by the id returned for its chunk 0.
            token.addBytes(place, kTagCertificateId, objectOwnId.data(), static_cast<uint16_t>(objectOwnId.size()));
          }
          token.addInt32(place, kTagChunkIndex, index);
          // Every chunk carries password validation. A failure there stops the write before the
          // chunk is added.
          int hashed = addPasswordValidation(token, password);
          if (hashed != 0) return hashed;
          token.addBytes(place, kTagChunk, object.data() + offset, static_cast<uint16_t>(chunk));
          return 0;
        },
        [&](Token& answer, const DeviceRecord& record) {
          // Only the reply to chunk 0 carries an id; later replies are accepted unread.
          if (index != 0) return 0;
          auto id = answer.findElement(claimPlace(answer, record), kTagCertificateId);
          if (!id) {
            logError("Certificate id claim not available");
            return kClaimMissing;
          }
          objectOwnId = claimBytes(*id);
          // keptId keeps the first object's id. The second object's id only replaces objectOwnId
          // for that object's own later chunks.
          if (keptId.empty()) keptId = objectOwnId;
          return 0;
        });
    if (result != 0) return result;
    remaining -= chunk;
    ++index;
    // The index is reset only on linking tokens. When nothing remains, the loop ends anyway.
    if (index == 2 && linksLongCertificates) {
      index = 0;
      // The checks limit linking to a first object that was cut at the limit from a longer
      // certificate.
      if (total == limit && certificateLength > limit) {
        // The rest goes to a second object that ends with a marker and the first object's id.
        object.assign(certificate + limit, certificate + certificateLength);
        object.insert(object.end(), kLinkMarker, kLinkMarker + sizeof(kLinkMarker));
        object.insert(object.end(), keptId.begin(), keptId.end());
        remaining = object.size();
      }
    }
  }
  // The caller gets a new[] buffer, released with delete[]. It is never null, even when no id came
  // back; in that case the length is 0.
  unsigned char* out = new unsigned char[keptId.empty() ? 1 : keptId.size()];
  if (!keptId.empty()) std::memcpy(out, keptId.data(), keptId.size());
  *certificateId = out;
  *certificateIdLength = static_cast<int>(keptId.size());
  return 0;
}

int PKSC11USBDeviceInterface::deleteCertificate(const char* deviceId, const unsigned char* certificateId,
                                                int certificateIdLength, std::string password) {
  // The length must fit the 16-bit claim length used below. A null id is accepted only with length
  // 0.
  if (certificateIdLength < 0 || certificateIdLength > 0xFFFF || (certificateIdLength > 0 && !certificateId)) {
    return kNotConnected;
  }
  return runUsbCommand(
      deviceId ? deviceId : "", {"deleteCertificate", 85, kInterfaceCommand},
      {"deleteCertificate: device not found", "Device response failed : "},
      [&](Token& token, const DeviceRecord&) {
        token.addBytes(token.payloadClaims(), kTagCertificateId, certificateId,
                       static_cast<uint16_t>(certificateIdLength));
        token.addInt32(token.payloadClaims(), kTagFlags, 0);
        return addPasswordValidation(token, password);
      },
      nullptr);
}

// Deletes all certificates, then all LDevId objects, both with the SO password. The second command
// is sent only after the first succeeds.
int PKSC11USBDeviceInterface::zeroizeKey(const char* deviceId, std::string soPassword) {
  const std::string serial = deviceId ? deviceId : "";
  auto addSoPassword = [&](Token& token, const DeviceRecord&) { return addSoPasswordValidation(token, soPassword); };
  int result = runUsbCommand(serial, {"deleteAllCertificate", 95, kInterfaceCommand},
                             {"zeroizeKey: device not found", "Device response for delete all certificate failed : "},
                             addSoPassword, nullptr);
  if (result != 0) return result;
  return runUsbCommand(serial, {"deleteAllLDevId", 87, kInterfaceCommand},
                       {"zeroizeKey: device not found", "Device response for delete all ldevid failed : "},
                       addSoPassword, nullptr);
}
