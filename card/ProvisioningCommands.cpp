// The built data of the provisioning script: hex text, the initial PIN reference, the DeviceInfo
// image and the PACE mapping key with its curve.
#include <cstring>

#include "card/DeviceInfoImage.h"
#include "card/PaceCrypto.h"
#include "card/ProvisioningScript.h"
#include "common/Utils.h"
#include "crypto/CryptoHash.h"

namespace provisioning {
namespace {

// Passed to CryptoHash::generateHash as the algorithm; ProvisioningScript.cpp keeps its own copy
// of the same value.
constexpr int kSha256 = 3;
const char* const kDefaultUserPassword = "794013";

// Every image buildDeviceInfoImage produces stores this value at deviceinfo::kUserTriesLeft.
constexpr uint8_t kUserTries = 8;

// brainpoolP256r1 (RFC 5639).
const uint8_t kPrime[32] = {0xA9, 0xFB, 0x57, 0xDB, 0xA1, 0xEE, 0xA9, 0xBC, 0x3E, 0x66, 0x0A, 0x90, 0x9D, 0x83, 0x8D, 0x72,
                            0x6E, 0x3B, 0xF6, 0x23, 0xD5, 0x26, 0x20, 0x28, 0x20, 0x13, 0x48, 0x1D, 0x1F, 0x6E, 0x53, 0x77};
const uint8_t kA[32] = {0x7D, 0x5A, 0x09, 0x75, 0xFC, 0x2C, 0x30, 0x57, 0xEE, 0xF6, 0x75, 0x30, 0x41, 0x7A, 0xFF, 0xE7,
                        0xFB, 0x80, 0x55, 0xC1, 0x26, 0xDC, 0x5C, 0x6C, 0xE9, 0x4A, 0x4B, 0x44, 0xF3, 0x30, 0xB5, 0xD9};
const uint8_t kB[32] = {0x26, 0xDC, 0x5C, 0x6C, 0xE9, 0x4A, 0x4B, 0x44, 0xF3, 0x30, 0xB5, 0xD9, 0xBB, 0xD7, 0x7C, 0xBF,
                        0x95, 0x84, 0x16, 0x29, 0x5C, 0xF7, 0xE1, 0xCE, 0x6B, 0xCC, 0xDC, 0x18, 0xFF, 0x8C, 0x07, 0xB6};
const uint8_t kOrder[32] = {0xA9, 0xFB, 0x57, 0xDB, 0xA1, 0xEE, 0xA9, 0xBC, 0x3E, 0x66, 0x0A, 0x90, 0x9D, 0x83, 0x8D, 0x71,
                            0x8C, 0x39, 0x7A, 0xA3, 0xB5, 0x61, 0xA6, 0xF7, 0x90, 0x1E, 0x0E, 0x82, 0x97, 0x48, 0x56, 0xA7};

// Writes a field as a two-byte big-endian length followed by the value. A 32-byte value goes out
// as 00 20 and then its 32 bytes.
void appendField(Bytes& out, const uint8_t* value, size_t length) {
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), value, value + length);
}

// Copies text until its first NUL, the source array's capacity or the field's maxLength, whichever
// comes first. Nothing else is written, so the rest of the field keeps the image's zeros. A text
// that fills the whole field gets no terminator.
void copyText(Bytes& image, size_t offset, const char* text, size_t capacity, size_t maxLength) {
  size_t length = 0;
  while (length < capacity && length < maxLength && text[length] != '\0') ++length;
  std::memcpy(image.data() + offset, text, length);
}

}  // namespace

std::string toHex(const uint8_t* bytes, size_t length) { return Utils().bytesToHex(bytes, static_cast<int>(length)); }

const Bytes& initialPinReference() {
  // A function-local static: the digest is computed on the first call only, and every later call
  // returns the same object. Callers may therefore take begin() and end() from two separate calls.
  static const Bytes reference = [] {
    unsigned char digest[64];
    uint32_t digestLength = 0;
    int32_t code = CryptoHash().generateHash(kSha256, reinterpret_cast<const unsigned char*>(kDefaultUserPassword),
                                             static_cast<uint32_t>(std::strlen(kDefaultUserPassword)), digest,
                                             sizeof digest, &digestLength);
    // SHA-256 of a fixed text cannot fail on a working OpenSSL; the known value stands in if it did.
    if (code != 0 || digestLength < 16) {
      return Bytes{0x4E, 0xB4, 0x18, 0xDA, 0xA4, 0x23, 0x60, 0x54, 0xDE, 0xA7, 0x71, 0x11, 0x07, 0x85, 0x53, 0x79};
    }
    // Only the first 16 bytes of the digest form the reference.
    return Bytes(digest, digest + 16);
  }();
  return reference;
}

Bytes buildDeviceInfoImage(const P71ProvisionConfig& config) {
  // The image is zero-filled first, so shorter texts stay zero-padded and bytes that no field sets
  // are zero.
  Bytes image(deviceinfo::kSize, 0);
  image[0] = deviceinfo::kValidMark;
  copyText(image, deviceinfo::kNameOffset, config.tokenName, sizeof config.tokenName, deviceinfo::kNameLength);
  copyText(image, deviceinfo::kModelOffset, config.model, sizeof config.model, deviceinfo::kModelLength);
  copyText(image, deviceinfo::kFirmwareOffset, config.version, sizeof config.version, deviceinfo::kFirmwareLength);
  image[deviceinfo::kUserTriesLeft] = kUserTries;
  image[deviceinfo::kProvisioned] = config.flag;
  return image;
}

// Layout: a six-byte head, five length-prefixed fields (prime, a, b, the encoded generator, the
// order), the bytes 00 01, and the private key as a sixth field. With a 65-byte encoded generator
// that is 6 + 4*34 + 67 + 2 + 34 = 245 bytes. The length byte F0 (240) counts everything after the
// first five bytes.
Bytes buildPacePrivateKeyUpdate(const uint8_t* privateKey) {
  Bytes command = {0x80, 0xD1, 0x01, 0x06, 0xF0, 0x0C};
  appendField(command, kPrime, sizeof kPrime);
  appendField(command, kA, sizeof kA);
  appendField(command, kB, sizeof kB);
  const Bytes point = pace::encode(pace::generator());
  appendField(command, point.data(), point.size());
  appendField(command, kOrder, sizeof kOrder);
  command.push_back(0x00);
  command.push_back(0x01);
  // The caller must pass at least 32 readable bytes; personalisePace passes the key material at
  // KeyFields::kPacePrivate.
  appendField(command, privateKey, 32);
  return command;
}

}  // namespace provisioning
