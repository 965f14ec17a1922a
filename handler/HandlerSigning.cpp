// Signing and decryption inside the token, and the reduction of a PKCS #1 DigestInfo to the hash
// it carries (the token builds the DigestInfo itself from the hash length).
#include <algorithm>
#include <cstring>
#include <string>

#include "common/Logging.h"
#include "handler/PKSC11Handler.h"

namespace {

// Every credential id is handed to the device as exactly 16 bytes.
constexpr int kIdLength = 16;
// Returned by signHash when the token's reply does not fit the caller's room or is inconsistent.
constexpr int kReplyTooLong = -104;

// One accepted digest: the content bytes of its OID (only the first oidLength of the 9 are used)
// and the exact hash length its OCTET STRING must carry.
struct DigestAlgorithm {
  uint8_t oidLength;
  uint8_t oid[9];
  uint8_t hashLength;
};

// MD5, SHA-1, SHA-256, SHA-384, SHA-512: the digests a token signs from their bare hash.
constexpr DigestAlgorithm kDigestAlgorithms[] = {
    {8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 16},
    {5, {0x2B, 0x0E, 0x03, 0x02, 0x1A}, 20},
    {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 32},
    {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 48},
    {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 64},
};

// Logs and returns false, so each parse step can fail in a single return statement.
bool digestFailure(const char* reason) {
  logError(std::string("ExtractHashFromDigestInfo: ") + reason);
  return false;
}

// A DER length at `cursor` (short form, or 0x81-0x84 with that many big-endian bytes). All sums
// are in 64-bit unsigned arithmetic, so no announced length can wrap a comparison.
bool readLength(const unsigned char* data, uint64_t size, uint64_t& cursor, uint64_t& length) {
  // For example, the bytes 0x82 0x01 0x00 give count 2 and length 0x0100 = 256, with the cursor
  // moved three bytes forward.
  if (cursor >= size) return false;
  uint8_t first = data[cursor++];
  if (first < 0x80) {
    length = first;
    return true;
  }
  // 0x80, the indefinite form, is refused, and so are more than four length bytes, so a length
  // always fits below 2^32.
  if (first < 0x81 || first > 0x84) return false;
  uint64_t count = first & 0x7F;
  if (cursor + count > size) return false;
  length = 0;
  for (uint64_t i = 0; i < count; ++i) length = (length << 8) | data[cursor++];
  return true;
}

// Both the length and every byte must match; no match returns null and extraction fails.
const DigestAlgorithm* findAlgorithm(const unsigned char* oid, uint64_t length) {
  for (const DigestAlgorithm& algorithm : kDigestAlgorithms) {
    if (length == algorithm.oidLength && std::memcmp(oid, algorithm.oid, algorithm.oidLength) == 0) return &algorithm;
  }
  return nullptr;
}

}  // namespace

// The walk over a SHA-256 DigestInfo, 30 31 30 0D 06 09 <9 OID bytes> 05 00 04 20 <32 bytes>, 51
// bytes in all, leaves *hash at offset 19 with *hashLength 32. Each length is checked only against
// the whole input, not against its enclosing element. The result points into input and is valid
// only while input is.
bool PKSC11Handler::ExtractHashFromDigestInfo(const unsigned char* input, int inputLength,
                                              const unsigned char** hash, int* hashLength) {
  // Eight bytes is the least input the walk accepts.
  if (input == nullptr || hash == nullptr || hashLength == nullptr || inputLength < 8) {
    return digestFailure("Invalid arguments or data length too small.");
  }
  const uint64_t size = static_cast<uint64_t>(inputLength);
  uint64_t cursor = 0;
  uint64_t length = 0;

  // Reading index 0 needs no bound check, since at least 8 bytes are present.
  if (input[cursor++] != 0x30) return digestFailure("ASN.1 SEQUENCE not found.");
  if (!readLength(input, size, cursor, length)) return digestFailure("Failed to read SEQUENCE length.");
  // Only the bound is checked; the cursor stays at the start of the content, so the nested
  // elements are read next.
  if (cursor + length > size) return digestFailure("SEQUENCE length exceeds data length.");

  if (cursor >= size || input[cursor] != 0x30) return digestFailure("AlgorithmIdentifier SEQUENCE not found.");
  ++cursor;
  if (!readLength(input, size, cursor, length)) return digestFailure("Failed to read AlgorithmIdentifier length.");
  if (cursor + length > size) return digestFailure("AlgorithmIdentifier length exceeds data length.");

  if (cursor >= size || input[cursor] != 0x06) return digestFailure("OID tag not found.");
  ++cursor;
  if (!readLength(input, size, cursor, length)) return digestFailure("Failed to read OID length.");
  if (cursor + length > size) return digestFailure("OID length exceeds data length.");
  const DigestAlgorithm* algorithm = findAlgorithm(input + cursor, length);
  if (algorithm == nullptr) return digestFailure("Unsupported or invalid OID.");
  cursor += length;

  // The NULL parameters are optional; without them the OCTET STRING must follow the OID directly.
  if (cursor < size && input[cursor] == 0x05) {  // the optional NULL parameters
    ++cursor;
    if (!readLength(input, size, cursor, length)) return digestFailure("Failed to read NULL length.");
    if (length != 0) return digestFailure("NULL length is not zero.");
    if (cursor >= size) return digestFailure("OCTET STRING tag not found.");
  }

  if (cursor >= size || input[cursor] != 0x04) return digestFailure("OCTET STRING tag not found.");
  ++cursor;
  if (!readLength(input, size, cursor, length)) return digestFailure("Failed to read OCTET STRING length.");
  if (cursor + length > size) return digestFailure("OCTET STRING length exceeds data length.");
  // The hash must have the length the matched OID demands; for example, an entry with hashLength
  // 32 needs the length byte 0x20.
  if (length != algorithm->hashLength) return digestFailure("Hash length mismatch with OID.");

  *hash = input + cursor;
  *hashLength = static_cast<int>(length);
  return true;
}

// Refreshes the device list and takes the active interface. A DigestInfo is reduced to its bare
// hash, the token signs inside USB turns, and the signature is copied, bounded, into the caller's
// buffer.
int PKSC11Handler::signHash(const char* serial, const unsigned char* credentialId, const char* password,
                            const unsigned char* hash, int hashLength, unsigned char* signature,
                            int* signatureLength, bool /*ownCredential: one signing operation serves both families*/) {
  if (serial == nullptr || credentialId == nullptr || password == nullptr || hash == nullptr || hashLength < 0 ||
      signature == nullptr || signatureLength == nullptr) {
    logError("Invalid input for sign hash");
    return -1;
  }
  // Called only to refresh the connected devices; the returned list is not used.
  getConnectedDeviceList();
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) {
    logError("signHash: deviceInterface is null");
    return -1;
  }

  const unsigned char* toSign = hash;
  int toSignLength = hashLength;
  // Input that is not a recognised DigestInfo is sent to the token unchanged, as the whole input.
  if (!ExtractHashFromDigestInfo(hash, hashLength, &toSign, &toSignLength)) {
    logError("Digest parsing failed");
    toSign = hash;
    toSignLength = hashLength;
  }

  // The device fills this buffer, and the handler frees it with delete[] on every return path.
  unsigned char* produced = nullptr;
  int producedLength = 0;
  int code = 0;
  {
    // After a renewed session the same request again (the whole DigestInfo would have the token
    // sign different data).
    code = session_turn::inTurns([&] { return usbTurn(device); }, [&] {
      // inTurns may run this body again after a renewed session; the previous attempt's buffer is
      // freed first, so only the last reply is kept.
      delete[] produced;
      produced = nullptr;
      producedLength = 0;
      return device->sign(serial, credentialId, kIdLength, password, toSign, toSignLength, &produced,
                          &producedLength);
    });
  }
  // The device's error code is passed through to the caller unchanged.
  if (code != 0) {
    delete[] produced;
    logError("Sign data from device failed : " + std::to_string(code));
    return code;
  }

  // A positive length on entry is the caller's room; no key gives more than the largest RSA key.
  int room = *signatureLength > 0 ? std::min(*signatureLength, kMaxSignatureLength) : kMaxSignatureLength;
  // Here room is the caller's positive length, capped at 512, or 512 when the length is zero or
  // negative. For example, *signatureLength 256 with a 512-byte signature gives kReplyTooLong. A
  // negative length, or a nonzero length with no buffer, is refused the same way.
  if (producedLength < 0 || producedLength > room || (producedLength > 0 && produced == nullptr)) {
    delete[] produced;
    logError("signHash: signature of " + std::to_string(producedLength) + " bytes does not fit " +
             std::to_string(room) + " bytes");
    return kReplyTooLong;
  }
  // A zero-length reply copies nothing and sets *signatureLength to 0.
  if (producedLength > 0) std::memcpy(signature, produced, static_cast<size_t>(producedLength));
  *signatureLength = producedLength;
  delete[] produced;
  return 0;
}

// The plain-text pointer and its length are filled by the device call itself; this method copies
// nothing.
int PKSC11Handler::decrypt(const char* serial, const unsigned char* credentialId, const char* password,
                           const unsigned char* cipher, int cipherLength, unsigned char** plain, int* plainLength,
                           bool ownCredential) {
  if (serial == nullptr || credentialId == nullptr || password == nullptr || cipher == nullptr || cipherLength < 0 ||
      plain == nullptr || plainLength == nullptr) {
    logError("decrypt: invalid argument");
    return -1;
  }
  getConnectedDeviceList();
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) {
    logError("decrypt: deviceInterface is null");
    return -1;
  }
  // ownCredential picks decryptVelqor or decrypt through a member pointer; both take the same
  // arguments.
  auto operation = ownCredential ? &PKSC11DeviceInterface::decryptVelqor : &PKSC11DeviceInterface::decrypt;
  // As in signHash, USB exchanges run inside turns, and the card interface gets none.
  int code = session_turn::inTurns([&] { return usbTurn(device); }, [&] {
    return (device->*operation)(serial, credentialId, kIdLength, password, cipher, cipherLength, plain, plainLength);
  });
  if (code != 0) logError("Data decrypt from device failed : " + std::to_string(code));
  return code;
}
