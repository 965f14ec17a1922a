/*
 * Reads and writes RSA public keys in two blob layouts and reads a key-data blob. The CNG layout
 * is a header of sizes followed by a big-endian exponent and modulus. The CryptoAPI layout is a
 * 20-byte header holding the bit length and a 32-bit exponent, followed by a little-endian
 * modulus. Both parsers fill an RsaPublicBlob with a big-endian modulus and an exponent stripped
 * of leading zeros. Every parser answers nullopt on null, short or inconsistent input. rsaBlobFor
 * builds the same structure from a key object's stored public key.
 */
#include "provider/KeyBlobs.h"

#include <algorithm>

#include "platform/wintypes/Ncrypt.h"

namespace provider {
namespace {

// Reads a little-endian value; the caller has already checked that four bytes are there.
uint32_t readLe32(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

void writeLe32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Rounds up: 2047 bits and 2048 bits both give 256 bytes.
uint64_t bytesForBits(uint64_t bits) { return (bits + 7) / 8; }

Bytes stripLeadingZeros(Bytes value) {
  // At least one byte always remains: {0,0} becomes {0}, {0,0,1} becomes {1}, and an empty value
  // stays empty.
  size_t first = 0;
  while (first + 1 < value.size() && value[first] == 0) ++first;
  value.erase(value.begin(), value.begin() + static_cast<long>(first));
  return value;
}

}  // namespace

std::optional<RsaPublicBlob> parseCngRsaPublicBlob(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = sizeof(BCRYPT_RSAKEY_BLOB);
  if (!data || size < kHeader || readLe32(data) != BCRYPT_RSAPUBLIC_MAGIC) return std::nullopt;
  // 64-bit values keep the bounds sum two lines below from wrapping when the 32-bit fields are
  // huge.
  const uint64_t bits = readLe32(data + 4);
  const uint64_t exponentSize = readLe32(data + 8);
  const uint64_t modulusSize = readLe32(data + 12);
  // The modulus must be exactly the byte length of bits (2048 bits needs 256 bytes). The exponent
  // must be 1 to 8 bytes.
  if (bits == 0 || modulusSize != bytesForBits(bits) || exponentSize == 0 || exponentSize > 8) return std::nullopt;
  if (kHeader + exponentSize + modulusSize > size) return std::nullopt;
  RsaPublicBlob blob;
  blob.bits = static_cast<uint32_t>(bits);
  const uint8_t* cursor = data + kHeader;
  blob.exponent = stripLeadingZeros(Bytes(cursor, cursor + exponentSize));
  cursor += exponentSize;
  blob.modulus.assign(cursor, cursor + modulusSize);
  return blob;
}

std::optional<RsaPublicBlob> parseCapiRsaPublicBlob(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 20;
  // The magic sits at offset 8, the bit length at 12 and the exponent at 16. The first eight bytes
  // are not checked.
  if (!data || size < kHeader || readLe32(data + 8) != BCRYPT_RSAPUBLIC_MAGIC) return std::nullopt;
  const uint64_t bits = readLe32(data + 12);
  const uint32_t exponent = readLe32(data + 16);
  const uint64_t modulusSize = bytesForBits(bits);
  // Any bits value is accepted here; the modulus length comes from bits alone.
  if (bits == 0 || exponent == 0 || kHeader + modulusSize > size) return std::nullopt;
  RsaPublicBlob blob;
  blob.bits = static_cast<uint32_t>(bits);
  blob.modulus.assign(data + kHeader, data + kHeader + modulusSize);
  std::reverse(blob.modulus.begin(), blob.modulus.end());
  // An exponent of 65537 gives the bytes 00 01 00 01, which are stripped to 01 00 01.
  blob.exponent = stripLeadingZeros({static_cast<uint8_t>(exponent >> 24), static_cast<uint8_t>(exponent >> 16),
                                     static_cast<uint8_t>(exponent >> 8), static_cast<uint8_t>(exponent)});
  return blob;
}

std::optional<Bytes> parseKeyDataBlob(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = sizeof(BCRYPT_KEY_DATA_BLOB_HEADER);
  if (!data || size < kHeader || readLe32(data) != BCRYPT_KEY_DATA_BLOB_MAGIC) return std::nullopt;
  // The key length is read at offset 8; the field at offset 4 is not read.
  const uint64_t keySize = readLe32(data + 8);
  if (kHeader + keySize > size) return std::nullopt;
  return Bytes(data + kHeader, data + kHeader + keySize);
}

Bytes writeCngRsaPublicBlob(const RsaPublicBlob& key) {
  Bytes out;
  writeLe32(out, BCRYPT_RSAPUBLIC_MAGIC);
  writeLe32(out, key.bits);
  writeLe32(out, static_cast<uint32_t>(key.exponent.size()));
  writeLe32(out, static_cast<uint32_t>(key.modulus.size()));
  // The two prime sizes are zero for a public key.
  writeLe32(out, 0);
  writeLe32(out, 0);
  out.insert(out.end(), key.exponent.begin(), key.exponent.end());
  out.insert(out.end(), key.modulus.begin(), key.modulus.end());
  return out;
}

bool writeCapiRsaPublicBlob(const RsaPublicBlob& key, Bytes& out) {
  // The CryptoAPI layout holds the exponent in a 32-bit field. A wider one gives false and leaves
  // out untouched.
  if (key.exponent.size() > 4) return false;
  uint32_t exponent = 0;
  for (uint8_t byte : key.exponent) exponent = (exponent << 8) | byte;
  // out is replaced rather than appended to.
  out = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
  writeLe32(out, BCRYPT_RSAPUBLIC_MAGIC);
  writeLe32(out, key.bits);
  writeLe32(out, exponent);
  // The modulus is written reversed, in little-endian order.
  out.insert(out.end(), key.modulus.rbegin(), key.modulus.rend());
  return true;
}

std::optional<RsaPublicBlob> rsaBlobFor(const Bytes& publicKey, const Bytes& storedExponent, uint32_t bits) {
  RsaPublicNumbers numbers;
  // With a stored exponent, publicKey is taken as the bare modulus. Otherwise rsaPublicNumbers
  // must split it, and its failure gives nullopt.
  if (!storedExponent.empty()) {
    numbers.modulus = stripLeadingZeros(publicKey);
    numbers.exponent = stripLeadingZeros(storedExponent);
  } else if (!rsaPublicNumbers(publicKey, numbers)) {
    return std::nullopt;
  }
  if (numbers.modulus.empty()) return std::nullopt;
  uint64_t size = bytesForBits(bits);
  // When bits is zero or too small, it is derived from the modulus: bits 1024 with a 129-byte
  // modulus gives size 129 and bits 1032.
  if (bits == 0 || numbers.modulus.size() > size) {
    size = numbers.modulus.size();
    bits = static_cast<uint32_t>(size * 8);
  }
  RsaPublicBlob blob;
  blob.bits = bits;
  blob.exponent = numbers.exponent;
  // A modulus shorter than size is left-padded with zeros: bits 2048 with a stripped 255-byte
  // modulus gets one leading zero byte.
  blob.modulus.assign(size - numbers.modulus.size(), 0);
  blob.modulus.insert(blob.modulus.end(), numbers.modulus.begin(), numbers.modulus.end());
  return blob;
}

}  // namespace provider
