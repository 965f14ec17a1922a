// Signing, decryption and encryption with a key pair held by the token.
#include "common/Logging.h"
#include "transport/PKSC11USBDeviceInterface.h"
#include "transport/FixedFields.h"

namespace {

// Claim tags: 71 the credential id, then one input and one output tag per operation (123 and 182
// for sign, 52 and 54 for decrypt, 51 and 53 for encrypt), 140 the flags and 210 a TPM error in
// the answer's header.
constexpr uint16_t kTagCredentialId = 71;
constexpr uint16_t kTagHash = 123;
constexpr uint16_t kTagSignature = 182;
constexpr uint16_t kTagCipher = 52;
constexpr uint16_t kTagPlain = 54;
constexpr uint16_t kTagData = 51;
constexpr uint16_t kTagEncrypted = 53;
constexpr uint16_t kTagFlags = 140;
constexpr uint16_t kTagTpmError = 210;
// The interface command set used by sign, decrypt and encrypt; decryptVelqor uses
// hid_commands::kClaims instead.
constexpr uint32_t kInterfaceCommand = hid_commands::kClaimsInterface;

using fixed_fields::validBytes;

// Logs the token's TPM error (header claim 210) with `prefix` when the answer carries one.
void logTpmError(Token& answer, const char* prefix) {
  if (auto tpm = answer.findElement(answer.headerClaims(), kTagTpmError)) {
    // The value is logged as a signed 32-bit number.
    logError(prefix + std::to_string(static_cast<int32_t>(tpm->value)));
  }
}

}  // namespace

// Shared path of sign, decrypt, decryptVelqor and encrypt: checks the device and arguments, sends
// the credential id, the input and a zero flags claim, and hands the output claim to the caller;
// logFailure, when set, goes to runUsbCommand for failed answers.
int PKSC11USBDeviceInterface::runCipherCommand(const char* deviceId, const CommandDescription& description,
                                               const CommandTexts& texts, uint16_t inputTag, uint16_t outputTag,
                                               const char* outputMissing, const FailureLogger& logFailure,
                                               const unsigned char* credentialId, int credentialIdLength,
                                               const std::string& password, bool passwordAlways,
                                               const unsigned char* input, int inputLength, unsigned char** output,
                                               int* outputLength) {
  const std::string serial = deviceId ? deviceId : "";
  if (!findDevice(serial)) {
    logError(texts.notFound);
    return kNotConnected;
  }
  // All pointers and lengths are checked before any exchange, and a bad one gives kNotConnected,
  // the code for a missing device.
  if (!validBytes(credentialId, credentialIdLength) || !validBytes(input, inputLength) || !output || !outputLength) {
    return kNotConnected;
  }
  return runUsbCommand(
      serial, description, texts,
      [&](Token& token, const DeviceRecord&) {
        ClaimBuffer& payload = token.payloadClaims();
        token.addBytes(payload, kTagCredentialId, credentialId, static_cast<uint16_t>(credentialIdLength));
        token.addBytes(payload, inputTag, input, static_cast<uint16_t>(inputLength));
        token.addInt32(payload, kTagFlags, 0);
        // With passwordAlways false an empty password sends no password claim; with it true
        // addPasswordValidation runs even for an empty password, as in decrypt, decryptVelqor and
        // encrypt.
        if (!passwordAlways && password.empty()) return 0;
        return addPasswordValidation(token, password);
      },
      [&](Token& answer, const DeviceRecord&) {
        auto result = answer.findElement(answer.payloadClaims(), outputTag);
        // A missing output claim gives kClaimMissing and leaves *output and *outputLength
        // untouched.
        if (!result) {
          logError(outputMissing);
          return kClaimMissing;
        }
        // The answer may be a deciphered block: its one copy is the caller's, no other is made.
        *output = copyOut(*result);
        *outputLength = static_cast<int>(claimLength(*result));
        return 0;
      },
      logFailure);
}

int PKSC11USBDeviceInterface::sign(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                                   std::string password, const unsigned char* hash, int hashLength,
                                   unsigned char** signature, int* signatureLength) {
  // Sign alone passes passwordAlways false, so it may run without a password; its failure text is
  // empty because its logger writes the code itself, then any TPM error.
  return runCipherCommand(deviceId, {"sign", 82, kInterfaceCommand}, {"sign: device not found", ""}, kTagHash,
                          kTagSignature, "Hash signature claim not available",
                          [](Token& answer, int code) {
                            logError("Device response failed : " + std::to_string(code));
                            logTpmError(answer, "Sign tpm error : ");
                          },
                          credentialId, credentialIdLength, password, false, hash, hashLength, signature,
                          signatureLength);
}

int PKSC11USBDeviceInterface::decrypt(const char* deviceId, const unsigned char* credentialId,
                                      int credentialIdLength, std::string password, const unsigned char* cipher,
                                      int cipherLength, unsigned char** plain, int* plainLength) {
  // Command 92 on the interface command set; its logger writes the TPM error before the code, the
  // reverse of sign.
  return runCipherCommand(deviceId, {"decrypt", 92, kInterfaceCommand}, {"decrypt: device not found", ""},
                          kTagCipher, kTagPlain, "Decrypted data claim not available",
                          [](Token& answer, int code) {
                            logTpmError(answer, "Decrypt failed tpm error : ");
                            logError("Device response failed : " + std::to_string(code));
                          },
                          credentialId, credentialIdLength, password, true, cipher, cipherLength, plain,
                          plainLength);
}

int PKSC11USBDeviceInterface::decryptVelqor(const char* deviceId, const unsigned char* credentialId,
                                            int credentialIdLength, std::string password,
                                            const unsigned char* cipher, int cipherLength, unsigned char** plain,
                                            int* plainLength) {
  // Unlike decrypt this uses command 15 with hid_commands::kClaims and passes an empty
  // FailureLogger, with a failure text of its own.
  return runCipherCommand(deviceId, {"decrypt", 15, hid_commands::kClaims},
                          {"decryptVelqor: device not found", "Device response for decrypt velqor failed : "},
                          kTagCipher, kTagPlain, "Decrypted data claim not available in decrypt velqor",
                          FailureLogger(), credentialId, credentialIdLength, password, true, cipher, cipherLength,
                          plain, plainLength);
}

int PKSC11USBDeviceInterface::encrypt(const char* deviceId, const unsigned char* credentialId,
                                      int credentialIdLength, std::string, std::string password,
                                      const unsigned char* data, int dataLength, unsigned char** encrypted,
                                      int* encryptedLength) {
  // The first string parameter is unnamed and not used; the password is always sent, under command
  // 91.
  return runCipherCommand(deviceId, {"encrypt", 91, kInterfaceCommand},
                          {"encrypt: device not found", "Device response failed : "}, kTagData, kTagEncrypted,
                          "Encrypted data claim not available", FailureLogger(), credentialId, credentialIdLength,
                          password, true, data, dataLength, encrypted, encryptedLength);
}
