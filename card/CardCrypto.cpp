// The private-key operations of a card token (signing a hash the caller made, deciphering an RSA
// block) and the card's random numbers. A key is used only when the key index lists it, and only
// after the user PIN was checked, so that neither a stale id nor a wrong password reaches the
// card's private-key operation.
#include <cstring>

#include "card/CardObjectSteps.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "card/Pkcs1Type2.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"

namespace {
// Reference of the user PIN, passed to verifyPin.
constexpr uint8_t kUser = 0x02;
// Class byte of every APDU sent in this file.
constexpr uint8_t kSecureClass = 0x0C;
// These are the ISO 7816 instruction bytes for MANAGE SECURITY ENVIRONMENT, PERFORM SECURITY
// OPERATION (used for both signing and deciphering) and GET CHALLENGE.
constexpr uint8_t kManageSecurityEnvironment = 0x22;
constexpr uint8_t kPerformSecurityOperation = 0x2A;
constexpr uint8_t kGetChallenge = 0x84;
// Expected answer length for PSO DECIPHER, whatever the key size.
constexpr uint16_t kDecipherLe = 512;
// Expected signature length when the key size gives none: for EC keys, and for RSA keys whose size
// is unknown.
constexpr uint16_t kUnknownSizeLe = 256;
constexpr int kInvalidParameters = -200;
constexpr int kPinCheckFailed = -202;
constexpr int kIndexUnreadable = -207;
constexpr int kCardRefused = -108;
constexpr int kBadAnswerLength = -701;
// The results kAlgorithmNotSupported and kSsoExpired are positive, unlike the other failures of
// this file.
constexpr int kAlgorithmNotSupported = 5;
constexpr int kSsoExpired = 49;

// The card's algorithm reference for a hash length; 0 for a length that has none.
uint8_t algorithmReference(int hashLength, bool ec) {
  // For example, a 32-byte hash gives 0x21 for an EC key and 0x28 otherwise. A 16-byte hash gives
  // 0, which sign turns into kAlgorithmNotSupported before the PIN is sent.
  switch (hashLength) {
    case 20: return ec ? 0x11 : 0x0A;
    case 28: return ec ? 0x25 : 0x27;
    case 32: return ec ? 0x21 : 0x28;
    case 48: return ec ? 0x22 : 0x29;
    case 64: return ec ? 0x26 : 0x2A;
    default: return 0;
  }
}

// The longest signature a key can make: its modulus, or r || s of its field length.
size_t longestSignature(int keyBits, bool ec) {
  // An unknown size (0 or negative) leaves the answer buffer as the only bound. Otherwise RSA 2048
  // bits gives 256 bytes, and EC 521 bits gives 2 * 66 = 132 bytes.
  if (keyBits <= 0) return PKCS11CCIDDeviceInterface::kAnswerBuffer;
  return ec ? 2 * ((static_cast<size_t>(keyBits) + 7) / 8) : static_cast<size_t>(keyBits) / 8;
}

// The caller owns the returned array and must release it with delete[].
unsigned char* handOut(const uint8_t* bytes, size_t length) {
  unsigned char* out = new unsigned char[length];
  std::memcpy(out, bytes, length);
  return out;
}

}  // namespace

// Checks that a key may be used and reports its algorithm name. A cached entry answers when it
// carries a name; otherwise the index is read from the card, and an id it does not list as in use
// is refused. The fresh read does not update the session cache.
int PKCS11CCIDDeviceInterface::usableKey(const char* serial, const unsigned char* credentialId,
                                         const std::string& opName, std::string* algorithmName) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (int refused = cardsteps::readyForObjects(*this, serial, opName)) return refused;
  // A first byte of 0 is refused because sign and decrypt send this byte to the card as the key
  // reference.
  if (credentialId[0] == 0) {
    logError("CCID " + opName + ": invalid keyId");
    return kInvalidParameters;
  }
  // An empty cache is filled, as for the key's details, so that later signatures read no index.
  std::vector<cardobjects::KeyEntry>& cache = findSession(serial).objectCaches.keyPairInfoCache;
  if (cache.empty() && !fillKeyPairInfoCache(serial)) {
    logError("CCID " + opName + ": getKeyPairInfo failed");
    return kIndexUnreadable;
  }
  const cardobjects::KeyEntry* cached = cardobjects::findKey(cache, credentialId);
  // A cached entry with an empty algorithm name does not answer; the lookup falls through to the
  // card's index.
  if (cached != nullptr && !cardobjects::algorithmNameOf(cached->data()).empty()) {
    *algorithmName = cardobjects::algorithmNameOf(cached->data());
    return 0;
  }
  cardobjects::KeyIdInfo index;
  if (!getKeyPairInfo(serial, &index)) {
    logError("CCID " + opName + ": getKeyPairInfo failed");
    return kIndexUnreadable;
  }
  int slot = index.findInUse(credentialId);
  if (slot < 0) {
    logError("CCID " + opName + ": key not held by the card");
    return kInvalidParameters;
  }
  *algorithmName = cardobjects::algorithmNameOf(index.entry(static_cast<size_t>(slot)));
  return 0;
}

// Chooses the result after verifyPin failed: whatever nonzero result uncheckedPin reports comes
// first, then kSsoExpired if the session marks the SSO cache as expired, and otherwise
// kPinCheckFailed.
int PKCS11CCIDDeviceInterface::pinFailure(const char* serial, const std::string& opName) {
  if (int unchecked = uncheckedPin(serial, opName)) return unchecked;
  if (findSession(serial).ssoExpired) {
    logDebug("CCID " + opName + ": SSO cache expired, re-authentication required");
    return kSsoExpired;
  }
  logError("CCID " + opName + ": verifyPin failed");
  return kPinCheckFailed;
}

// Sends MSE SET with the algorithm and key reference, then PSO COMPUTE DIGITAL SIGNATURE over the
// caller's hash, and hands out the answer as a new array. The hash is sent unchanged, and its
// length alone selects the algorithm reference.
int PKCS11CCIDDeviceInterface::sign(const char* deviceId, const unsigned char* credentialId, int,
                                    std::string password, const unsigned char* hash, int hashLength,
                                    unsigned char** signature, int* signatureLength) {
  secure::WipeOnExit wipePassword{&password};
  // A hash length of 0 passes this check, but it has no algorithm reference and ends in
  // kAlgorithmNotSupported.
  if (credentialId == nullptr || hash == nullptr || signature == nullptr || signatureLength == nullptr ||
      hashLength < 0) {
    logError("CCID sign: invalid parameters");
    return kInvalidParameters;
  }
  return retryOnSessionLost(deviceId, "sign", [&]() -> int {
    std::string algorithm;
    if (int refused = usableKey(deviceId, credentialId, "sign", &algorithm)) return refused;
    const uint8_t keyReference = credentialId[0];
    const bool ec = cardobjects::keyTypeForAlgorithm(algorithm) == cardobjects::kKeyTypeEc;
    const int keyBits = cardobjects::keySizeForAlgorithm(algorithm);
    const uint8_t reference = algorithmReference(hashLength, ec);
    if (reference == 0) {
      logError("CCID sign: no algorithm for a hash of " + std::to_string(hashLength) + " bytes");
      return kAlgorithmNotSupported;
    }
    // For RSA the expected length is the modulus size, so a 2048-bit key asks for 256 bytes; EC
    // keys ask for kUnknownSizeLe.
    const uint16_t le = !ec && keyBits > 0 ? static_cast<uint16_t>(keyBits / 8) : kUnknownSizeLe;
    // Everything that can be refused without the card is settled before this point, so an
    // unsupported hash length returns before the PIN is ever sent.
    if (!verifyPin(deviceId, kUser, password)) return pinFailure(deviceId, "sign");

    uint8_t answer[kAnswerBuffer];
    int answerLength = 0;
    // The key reference is sent with its top bit set; for example, key 0x03 goes out as 0x83.
    const uint8_t environment[] = {0x91, 0x02, reference, static_cast<uint8_t>(keyReference | 0x80)};
    if (sendApdu(deviceId, kSecureClass, kManageSecurityEnvironment, 0x81, 0xB6, environment, sizeof environment,
                 answer, &answerLength, kAnswerBuffer, 0) != 0) {
      logError("CCID sign: MSE SET AT failed");
      return kCardRefused;
    }
    // P1 0x9E with P2 0x9A selects compute digital signature. The same answer buffer is reused,
    // and answerLength is overwritten by this call.
    if (sendApdu(deviceId, kSecureClass, kPerformSecurityOperation, 0x9E, 0x9A, hash, hashLength, answer,
                 &answerLength, kAnswerBuffer, le) != 0) {
      logError("CCID sign: PERFORM SIGN failed");
      return kCardRefused;
    }
    if (answerLength <= 0) {
      logError("CCID sign: PERFORM SIGN returned empty response");
      return kCardRefused;
    }
    // An answer longer than the key can produce is refused rather than handed out; for example,
    // 300 bytes from an RSA-2048 key exceed the 256 allowed.
    if (static_cast<size_t>(answerLength) > longestSignature(keyBits, ec)) {
      logError("CCID sign: signature longer than the key allows");
      return kCardRefused;
    }
    *signature = handOut(answer, static_cast<size_t>(answerLength));
    *signatureLength = answerLength;
    return 0;
  });
}

// Sends MSE SET for deciphering with the key reference, then PSO DECIPHER with the ciphertext. It
// strips PKCS#1 v1.5 type 2 padding from the answer and hands out the message that remains.
int PKCS11CCIDDeviceInterface::decrypt(const char* deviceId, const unsigned char* credentialId, int,
                                       std::string password, const unsigned char* cipher, int cipherLength,
                                       unsigned char** plain, int* plainLength) {
  secure::WipeOnExit wipePassword{&password};
  if (credentialId == nullptr || cipher == nullptr || plain == nullptr || plainLength == nullptr ||
      cipherLength < 0) {
    logError("CCID decrypt: invalid parameters");
    return kInvalidParameters;
  }
  return retryOnSessionLost(deviceId, "decrypt", [&]() -> int {
    std::string algorithm;
    if (int refused = usableKey(deviceId, credentialId, "decrypt", &algorithm)) return refused;
    const uint8_t keyReference = credentialId[0];
    if (!verifyPin(deviceId, kUser, password)) return pinFailure(deviceId, "decrypt");

    uint8_t answer[kAnswerBuffer];
    // The answer holds the deciphered block, so it is wiped on every return. handOut copies the
    // message out before that wipe happens.
    secure::WipeRangeOnExit wipeAnswer(answer, sizeof answer);
    int answerLength = 0;
    // Unlike sign, the environment is set through secureTransmit, and the key reference goes out
    // without its top bit set.
    if (secureTransmit(deviceId, kSecureClass, kManageSecurityEnvironment, 0x41, 0xB8, Bytes{0x83, 0x01, keyReference},
                       0, answer, &answerLength, kAnswerBuffer) != 0) {
      logError("CCID decrypt: MSE SET failed");
      return kCardRefused;
    }
    int result = sendApdu(deviceId, kSecureClass, kPerformSecurityOperation, 0x80, 0x86, cipher, cipherLength,
                          answer, &answerLength, kAnswerBuffer, kDecipherLe);
    // answerLength is also checked against the buffer size, because the padding is parsed and the
    // message copied from within that buffer.
    if (result != 0 || answerLength < 1 || answerLength > kAnswerBuffer) {
      logError(result != 0 ? "CCID decryptData: failed" : "CCID decryptData: invalid response length");
      logError("CCID decrypt: PSO DECIPHER failed");
      return kCardRefused;
    }
    const bool rsa = cardobjects::keyTypeForAlgorithm(algorithm) == cardobjects::kKeyTypeRsa;
    // For a key that is not RSA, the modulus length passed to unpadType2 is 0.
    const size_t modulusLength = rsa ? static_cast<size_t>(cardobjects::keySizeForAlgorithm(algorithm)) / 8 : 0;
    size_t offset = 0;
    if (!pkcs1::unpadType2(answer, static_cast<size_t>(answerLength), modulusLength, &offset)) {
      logError("CCID decrypt: invalid PKCS#1 v1.5 padding");
      return kCardRefused;
    }
    // offset is where the message starts in the block; for example, a 256-byte answer with offset
    // 240 hands out 16 bytes.
    const size_t messageLength = static_cast<size_t>(answerLength) - offset;
    logDebug("CCID decrypt: stripped PKCS#1 v1.5 padding, plainLen=" + std::to_string(messageLength));
    *plain = handOut(answer + offset, messageLength);
    *plainLength = static_cast<int>(messageLength);
    return 0;
  });
}

// Asks for exactly length bytes with one GET CHALLENGE and copies the answer into buffer.
int PKCS11CCIDDeviceInterface::generateRamdomNumber(const char* deviceId, int length, unsigned char* buffer) {
  // The answer buffer bounds what one GET CHALLENGE can bring.
  if (buffer == nullptr || length < 1 || length > kAnswerBuffer) {
    logError("CCID generateRamdomNumber: invalid parameters");
    return kInvalidParameters;
  }
  return retryOnSessionLost(deviceId, "generateRamdomNumber", [&]() -> int {
    if (int refused = cardsteps::readyForObjects(*this, deviceId, "generateRamdomNumber")) return refused;
    uint8_t answer[kAnswerBuffer];
    int answerLength = 0;
    if (sendApdu(deviceId, kSecureClass, kGetChallenge, 0x00, 0x00, nullptr, 0, answer, &answerLength,
                 kAnswerBuffer, static_cast<uint16_t>(length)) != 0) {
      logError("CCID generateRamdomNumber: GET CHALLENGE failed");
      return kCardRefused;
    }
    // An answer longer than requested is refused with kBadAnswerLength. A shorter one is copied as
    // it is, and the rest of buffer keeps its old contents.
    if (answerLength <= 0 || answerLength > length) {
      logError("CCID generateRamdomNumber: invalid response length");
      return kBadAnswerLength;
    }
    std::memcpy(buffer, answer, static_cast<size_t>(answerLength));
    return 0;
  });
}
