// Random numbers from the token, and AES keys kept as 432-byte records in the token's data
// block 0 (a slot is in use when its first byte is 167).
//
// The block is always read and written whole, at the length the token gives it, so a block longer
// than any fixed buffer never makes the key list fail and a write never cuts the block.
#include <cstring>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "crypto/CryptoAES.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace {

// Claim tags: 46 the requested length, 140 the flags, 40 the key or random bytes in the answer,
// 193 the block number and 194 the block's bytes.
constexpr uint16_t kTagKey = 40;
constexpr uint16_t kTagLength = 46;
constexpr uint16_t kTagFlags = 140;
constexpr uint16_t kTagBlockNumber = 193;
constexpr uint16_t kTagBlock = 194;
constexpr uint32_t kBlockCommand = hid_commands::kClaims;
// Returned by createAesKey only when the device is not found; kStorageFull is returned when every
// slot is in use.
constexpr int kAesKeyNotCreated = -106;
constexpr int kStorageFull = 40;
// Each slot holds one VelqorSymmetricKey copied byte for byte, so the slot size is the struct's
// size, checked as 432 in storeRecord.
constexpr size_t kSlotSize = sizeof(VelqorSymmetricKey);
constexpr uint8_t kSlotInUse = 167;
constexpr const char* kStorageFullText = "Device storage full \xEF\xBF\xBD no empty slot found";

using Bytes = std::vector<uint8_t>;

// Tests the slot's first byte; the slot must be below slotCount(block).
bool slotInUse(const Bytes& block, size_t slot) { return block[slot * kSlotSize] == kSlotInUse; }
// Only whole slots count: a 1000-byte block has 2 slots (864 bytes), and its last 136 bytes are
// never read or changed and are written back as they came.
size_t slotCount(const Bytes& block) { return block.size() / kSlotSize; }

// The first free slot, or nothing.
std::optional<size_t> firstFreeSlot(const Bytes& block) {
  // Scans from slot 0, so the lowest free slot wins; an empty or sub-slot-sized block has no slot
  // and gives nothing.
  for (size_t slot = 0; slot < slotCount(block); ++slot) {
    if (!slotInUse(block, slot)) return slot;
  }
  return std::nullopt;
}

// Stores the record in the slot; the record's numbers are little-endian as the host keeps them.
void storeRecord(Bytes& block, size_t slot, const VelqorSymmetricKey& key) {
  static_assert(sizeof(VelqorSymmetricKey) == 432, "slot size");
  // The slot must be below slotCount(block); the whole struct, padding included, overwrites the
  // slot.
  std::memcpy(block.data() + slot * kSlotSize, &key, kSlotSize);
}

}  // namespace

int PKSC11USBDeviceInterface::generateRamdomNumber(const char* deviceId, int length, unsigned char* buffer) {
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError("generateRamdomNumber: device not found");
    return kNotConnected;
  }
  // A null buffer or negative length gives kNotConnected too, the same code as a missing device.
  if (!buffer || length < 0) return kNotConnected;
  return runUsbCommand(
      serial, {"generateRamdomNumber", 27, hid_commands::kClaims},
      {"generateRamdomNumber: device not found", "Device response failed for generate random number : "},
      [&](Token& token, const DeviceRecord&) {
        // The length goes to the token as a 32-bit claim; a length of 0 asks for nothing and
        // copies nothing.
        token.addInt32(token.payloadClaims(), kTagLength, length);
        return 0;
      },
      [&](Token& answer, const DeviceRecord&) {
        auto random = answer.findElement(answer.payloadClaims(), kTagKey);
        if (!random) {
          logError("Random number claim not available");
          return kClaimMissing;
        }
        Bytes bytes = claimBytes(*random);
        // Fewer bytes than asked for would leave part of the caller's buffer predictable.
        if (bytes.size() != static_cast<size_t>(length)) {
          logError("Random number size invalid : " + std::to_string(bytes.size()));
          return kClaimMissing;
        }
        // Only reached with exactly length bytes, so the caller's buffer must hold length bytes.
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
        return 0;
      });
}

int PKSC11USBDeviceInterface::readAesBlock(const std::string& serial, const std::string& password,
                                           std::vector<uint8_t>& block, const char* failedText,
                                           const char* missingText) {
  return runUsbCommand(
      serial, {"makeCredential", 55, kBlockCommand, true}, {"readAesBlock: device not found", failedText},
      [&](Token& token, const DeviceRecord&) {
        token.addUInt32(token.payloadClaims(), kTagBlockNumber, 0);
        // An empty password adds no password claim, which is how every caller in this file but
        // setAesKeyDataBlock reads and writes.
        return password.empty() ? 0 : addPasswordValidation(token, password);
      },
      [&](Token& answer, const DeviceRecord&) {
        auto claim = answer.findElement(answer.payloadClaims(), kTagBlock);
        if (!claim) {
          logError(missingText);
          return kClaimMissing;
        }
        // Any previous content of block is replaced, not appended to.
        block = claimBytes(*claim);
        return 0;
      });
}

int PKSC11USBDeviceInterface::writeAesBlock(const std::string& serial, const std::string& password,
                                            const std::vector<uint8_t>& block, const char* failedText) {
  // addBytes takes a 16-bit length, so a block over 65535 bytes is refused with kNotConnected
  // before any exchange.
  if (block.size() > 0xFFFF) return kNotConnected;
  return runUsbCommand(
      serial, {"makeCredential", 54, kBlockCommand, true}, {"writeAesBlock: device not found", failedText},
      [&](Token& token, const DeviceRecord&) {
        token.addUInt32(token.payloadClaims(), kTagBlockNumber, 0);
        token.addBytes(token.payloadClaims(), kTagBlock, block.data(), static_cast<uint16_t>(block.size()));
        return password.empty() ? 0 : addPasswordValidation(token, password);
      },
      nullptr);
}

int PKSC11USBDeviceInterface::createAesKey(const char* deviceId, VelqorSymmetricKey* key, std::string password) {
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError("CREATE AES KEY ON DEVICE:: Device not found for serial number.");
    return kAesKeyNotCreated;
  }
  // The key length must be 1 up to the size of the key field, so the answer fits key->key; the
  // length is taken once so the check and the request agree.
  if (!key || key->keyLength == 0 || key->keyLength > sizeof(key->key)) return kNotConnected;
  const uint32_t keyLength = key->keyLength;
  // Step one: the token makes the key with command 27, the same number generateRamdomNumber uses,
  // here with a flags claim of 0 and the user password.
  int result = runUsbCommand(
      serial, {"makeCredential", 27, hid_commands::kClaims}, {"", "Device response failed for AES key generation: "},
      [&](Token& token, const DeviceRecord&) {
        token.addInt32(token.payloadClaims(), kTagLength, static_cast<int32_t>(keyLength));
        token.addInt32(token.payloadClaims(), kTagFlags, 0);
        return addPasswordValidation(token, password);
      },
      [&](Token& answer, const DeviceRecord&) {
        auto claim = answer.findElement(answer.payloadClaims(), kTagKey);
        if (!claim) {
          logError("AES Key claim not found - invalid device response");
          return kClaimMissing;
        }
        Bytes bytes = claimBytes(*claim);
        // A short key would leave the rest of the key field predictable.
        if (bytes.size() != keyLength) {
          logError("Invalid AES Key length from device: " + std::to_string(bytes.size()));
          // The rejected bytes are wiped before the vector is freed, as are the accepted ones
          // after the copy.
          Utils().zeroMemory(bytes.data(), bytes.size());
          return kClaimMissing;
        }
        std::memcpy(key->key, bytes.data(), bytes.size());
        Utils().zeroMemory(bytes.data(), bytes.size());
        return 0;
      });
  if (result != 0) return result;
  // Step two happens only after the key bytes arrived: the record gets the in-use mark and a fresh
  // random credentialId, the id deleteAesKeyFromDevice later matches on.
  key->tag = kSlotInUse;
  if (CryptoAES().generateRandomBytes(key->credentialId, sizeof(key->credentialId)) != 0) {
    logError("Generate AES key id failed");
    return kNotConnected;
  }

  Bytes block;
  secure::WipeOnExit wipeBlock{&block};  // the block holds every AES key of the token
  // Step three is a read-modify-write of block 0 without a password; on any failure from here, key
  // already holds the key bytes but nothing was stored on the token.
  result = readAesBlock(serial, "", block, "Failed to read device data block: ", "Invalid claim while reading device block");
  if (result != 0) return result;
  auto slot = firstFreeSlot(block);
  if (!slot) {
    logError(kStorageFullText);
    return kStorageFull;
  }
  // keyId is the slot number plus one, so slot 0 gives id 1.
  key->keyId = static_cast<uint32_t>(*slot + 1);
  // The key itself is never logged.
  logError("AES KEY :: id " + std::to_string(key->keyId) + ", length " + std::to_string(key->keyLength));
  storeRecord(block, *slot, *key);
  result = writeAesBlock(serial, "", block, "Device write failed (SET DATA BLOCK): ");
  if (result != 0) return result;
  logError("AES Key successfully written to device for ID=" + std::to_string(key->keyId));
  return 0;
}

int PKSC11USBDeviceInterface::setAesKeyDataBlock(const char* deviceId, VelqorSymmetricKey* key, std::string password) {
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError("setAesKeyDataBlock: device not found");
    return kNotConnected;
  }
  // Unlike createAesKey, the key's length and bytes come from the caller unchecked, and its tag,
  // credentialId and keyId are overwritten here.
  if (!key) return kNotConnected;
  if (CryptoAES().generateRandomBytes(key->credentialId, sizeof(key->credentialId)) != 0) {
    logError("Generate AES key id failed");
    return kNotConnected;
  }
  key->tag = kSlotInUse;
  Bytes block;
  secure::WipeOnExit wipeBlock{&block};  // the block holds every AES key of the token
  // The caller's password goes with both the read and the write.
  int result = readAesBlock(serial, password, block, "Device response failed for getDataBlock : ",
                            "Block value claim not available");
  if (result != 0) {
    logError("Get data block to set aes key failed : " + std::to_string(result));
    return result;
  }
  auto slot = firstFreeSlot(block);
  if (!slot) {
    logError(kStorageFullText);
    return kStorageFull;
  }
  key->keyId = static_cast<uint32_t>(*slot + 1);
  storeRecord(block, *slot, *key);
  result = writeAesBlock(serial, password, block, "Device write failed (SET DATA BLOCK): ");
  if (result != 0) {
    logError("Set data block to set aes key failed : " + std::to_string(result));
    return result;
  }
  return 0;
}

std::vector<VelqorSymmetricKey> PKSC11USBDeviceInterface::getAesKeys(const char* deviceId) {
  const std::string serial = deviceId ? deviceId : "";
  Bytes block;
  secure::WipeOnExit wipeBlock{&block};  // the block holds every AES key of the token
  int result = readAesBlock(serial, "", block, "Device response failed for getDataBlock : ", "Block value claim not available");
  if (result != 0) {
    logError("Get data block to get aes key failed : " + std::to_string(result));
    return {};
  }
  // An empty block returns no keys, the same empty result as a failed read.
  if (block.empty()) {
    logError("Data block pointer is null or empty.");
    return {};
  }
  std::vector<VelqorSymmetricKey> keys;
  keys.reserve(slotCount(block));  // no growth, so no copy of a key left behind
  for (size_t slot = 0; slot < slotCount(block); ++slot) {
    if (!slotInUse(block, slot)) continue;
    VelqorSymmetricKey key;
    std::memcpy(&key, block.data() + slot * kSlotSize, kSlotSize);
    keys.push_back(key);
    // Each stack copy is wiped after push_back; the copies in the returned vector become the
    // caller's.
    secure::wipeMemory(&key, sizeof key);
  }
  // No slot in use gives an empty vector too, so an empty result does not tell a failure from an
  // empty store.
  if (keys.empty()) logError("No AES keys found on device.");
  return keys;
}

int PKSC11USBDeviceInterface::deleteAesKeyFromDevice(const char* deviceId, const unsigned char* keyId, int keyIdLength,
                                                     std::string) {
  // The trailing password parameter is unnamed and not used; the block is read and written without
  // a password.
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError("deleteAesKeyFromDevice: device not found");
    return kNotConnected;
  }
  // keyIdLength must be 0 to 16, with a non-null keyId when above 0; with 0 the memcmp compares
  // nothing and the first slot in use matches.
  if (keyIdLength < 0 || keyIdLength > 16 || (keyIdLength > 0 && !keyId)) return kNotConnected;
  Bytes block;
  secure::WipeOnExit wipeBlock{&block};  // the block holds every AES key of the token
  int result = readAesBlock(serial, "", block, "Failed to read storage block for delete: ", "Claim is null in delete");
  if (result != 0) return result;
  const size_t idOffset = offsetof(VelqorSymmetricKey, credentialId);
  bool cleared = false;
  // The loop stops after the first match, so only one slot is cleared even if several share the
  // leading id bytes.
  for (size_t slot = 0; slot < slotCount(block) && !cleared; ++slot) {
    uint8_t* record = block.data() + slot * kSlotSize;
    if (!slotInUse(block, slot) || std::memcmp(record + idOffset, keyId, static_cast<size_t>(keyIdLength)) != 0) continue;
    // Zeroing the whole slot also clears its first byte, so the slot reads as free afterwards.
    std::memset(record, 0, kSlotSize);
    cleared = true;
  }
  if (!cleared) logError("AES key not found in storage block for delete");
  // The block is written back even when no slot matched, and a successful write then returns 0.
  result = writeAesBlock(serial, "", block, "Failed to update device data block after delete: ");
  if (result != 0) return result;
  logError("AES key deleted successfully from device memory");
  return 0;
}
