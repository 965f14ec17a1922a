// Card files: directories and transparent elementary files, read and written in blocks of
// getMaxChunkSize bytes, all as protected commands.
#include <algorithm>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "common/Logging.h"

namespace {
constexpr uint8_t kProtectedClass = 0x0C;
constexpr uint8_t kSelect = 0xA4;
constexpr uint8_t kReadBinary = 0xB0;
constexpr uint8_t kUpdateBinary = 0xD6;

// Big-endian: file id 0x1234 becomes the bytes 0x12, 0x34, the order in which both select commands
// send it.
Bytes fileIdBytes(uint16_t fileId) { return {static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId & 0xFF)}; }
}  // namespace

// Selects with no expected answer length and is true only when secureTransmit returns 0; unlike
// selectEF it leaves the session's remembered file id as it was.
bool PKCS11CCIDDeviceInterface::selectFile(const char* serial, uint16_t fileId) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  uint8_t answer[kAnswerBuffer];
  int length = 0;
  return secureTransmit(serial, kProtectedClass, kSelect, 0x01, 0x00, fileIdBytes(fileId), 0, answer, &length,
                        kAnswerBuffer) == 0;
}

// The master file is selected first and then the application directory beneath it; a failure of
// either stops the walk and is logged with the step that failed.
bool PKCS11CCIDDeviceInterface::selectStorageDirectory(const char* serial) {
  if (!selectFile(serial, kMasterFile)) {
    logError("CCID selectStorageDirectory: selectFile(MF) failed");
    return false;
  }
  if (!selectFile(serial, kApplicationDirectory)) {
    logError("CCID selectStorageDirectory: selectFile(AppDir) failed");
    return false;
  }
  return true;
}

// Remembers the last selected elementary file per session, so reads and writes of the same file
// skip the select command; the id is stored only when a session entry for the serial already
// exists, since find never adds one.
bool PKCS11CCIDDeviceInterface::selectEF(const char* serial, uint16_t fileId) {
  logDebug("Selct ef filed id : " + std::to_string(fileId));
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  auto known = sessions_.find(serial == nullptr ? std::string() : std::string(serial));
  if (known != sessions_.end() && known->second.selectedFileId == fileId) return true;
  uint8_t answer[kAnswerBuffer];
  int length = 0;
  if (secureTransmit(serial, kProtectedClass, kSelect, 0x02, 0x00, fileIdBytes(fileId), 0, answer, &length,
                     kAnswerBuffer) != 0) {
    return false;
  }
  // Looked up afresh instead of reusing known, so the entry is taken as it stands after the
  // exchange.
  known = sessions_.find(serial == nullptr ? std::string() : std::string(serial));
  if (known != sessions_.end()) known->second.selectedFileId = fileId;
  return true;
}

bool PKCS11CCIDDeviceInterface::readEF(const char* serial, uint16_t fileId, uint16_t offset, uint16_t length,
                                       uint8_t* out, uint16_t* outLength) {
  return readEFResult(serial, fileId, offset, length, out, outLength) == 0;
}

// Returns 0 on success, -108 when the select fails, the sendApdu code when a read fails and -701
// on a short answer; out must hold length bytes. The lock is recursive, so the nested selectEF
// takes it again.
int PKCS11CCIDDeviceInterface::readEFResult(const char* serial, uint16_t fileId, uint16_t offset, uint16_t length,
                                            uint8_t* out, uint16_t* outLength) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!selectEF(serial, fileId)) {
    logError("CCID readEF: selectEF failed");
    return -108;
  }
  if (length == 0) {
    *outLength = 0;
    return 0;
  }
  uint32_t position = offset;
  uint32_t rest = length;
  uint8_t answer[kAnswerBuffer];
  while (rest > 0) {
    // Each block is at most maxChunkSize_ bytes: reading 2000 bytes from offset 0 with 900-byte
    // blocks sends reads at offsets 0, 900 and 1800 for 900, 900 and 200 bytes.
    uint16_t block = static_cast<uint16_t>(std::min<uint32_t>(rest, static_cast<uint32_t>(maxChunkSize_)));
    int answerLength = 0;
    // The offset travels in P1 (high byte) and P2 (low byte), and the block length goes as the
    // expected answer length.
    int result = sendApdu(serial, kProtectedClass, kReadBinary, static_cast<uint8_t>(position >> 8),
                          static_cast<uint8_t>(position & 0xFF), nullptr, 0, answer, &answerLength, kAnswerBuffer,
                          block);
    if (result != 0) {
      logError("CCID readEF: read failed at offset " + std::to_string(position));
      return result;
    }
    if (answerLength < block) {
      // Taking the block's length from a shorter answer would hand out bytes the card never sent.
      logError("CCID readEF: short answer at offset " + std::to_string(position) + " (" +
               std::to_string(answerLength) + " of " + std::to_string(block) + " bytes)");
      return -701;
    }
    // Only block bytes are taken, even when the answer is longer.
    std::copy(answer, answer + block, out);
    out += block;
    position += block;
    rest -= block;
  }
  *outLength = length;
  return 0;
}

bool PKCS11CCIDDeviceInterface::updateEF(const char* serial, uint16_t fileId, uint16_t offset, const uint8_t* data,
                                         uint16_t length) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!selectEF(serial, fileId)) {
    logError("CCID updateEF: selectEF failed");
    return false;
  }
  // Same block split as readEFResult; a zero length selects the file, writes nothing and still
  // returns true. A failed block stops the write with the earlier blocks already on the card.
  uint32_t position = offset;
  uint32_t rest = length;
  uint8_t answer[kAnswerBuffer];
  while (rest > 0) {
    uint16_t block = static_cast<uint16_t>(std::min<uint32_t>(rest, static_cast<uint32_t>(maxChunkSize_)));
    int answerLength = 0;
    if (sendApdu(serial, kProtectedClass, kUpdateBinary, static_cast<uint8_t>(position >> 8),
                 static_cast<uint8_t>(position & 0xFF), data, block, answer, &answerLength, kAnswerBuffer, 0) != 0) {
      logError("CCID updateEF: write failed at offset " + std::to_string(position));
      return false;
    }
    data += block;
    position += block;
    rest -= block;
  }
  return true;
}
