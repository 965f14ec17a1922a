// The four property entries: fixed descriptions of the provider and its keys, the PIN given as a
// property, the certificate that belongs to a key, and the settings later generation and
// decryption use.
#include <cstring>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "provider/KspCommon.h"
#include "provider/KspEntries.h"
#include "provider/KspObjects.h"
#include "provider/PasswordVerdictToStatus.h"

using platform::inCore;

namespace provider {
namespace {

const char16_t kProviderName[] = u"Velqor Cryptographic Provider CSP";
// The role passed with every PIN check made through these properties.
constexpr int kUserRole = 1;

// The "SmartCardPin" value: UTF-16 up to the first zero unit within the buffer, each unit's low
// byte kept (token PINs are 8-bit text). The room is reserved first, so no growth leaves a copy
// of the PIN in freed memory, and reading stops as soon as the PIN is too long.
bool pinFromProperty(const BYTE* input, DWORD inputSize, std::string& pin) {
  pin.clear();
  pin.reserve(kMaxPinLength + 1);
  for (DWORD offset = 0; offset + 1 < inputSize; offset += 2) {
    char16_t unit = static_cast<char16_t>(input[offset] | (input[offset + 1] << 8));
    if (unit == 0) break;
    // Example: bytes 31 00 32 00 00 00 give the PIN "12". With an odd inputSize the last byte is
    // never read, and a missing zero unit simply ends at the buffer's end.
    if (pin.size() == kMaxPinLength) return false;
    pin.push_back(static_cast<char>(unit & 0xFF));
  }
  return true;
}

// The typed text is moved into PinText before the length check, so even a rejected partial PIN is
// held there on its way out. A failed check is classified: verdicts become NTE_VALIDATION_FAILED
// and other failures go through unjudgedPinStatus. Only a successful check caches the PIN for that
// serial.
SECURITY_STATUS checkPinProperty(const KspProvider& owner, const std::string& serial, const BYTE* input,
                                 DWORD inputSize) {
  if (!input) return NTE_INVALID_PARAMETER;
  std::string typed;
  bool fits = pinFromProperty(input, inputSize, typed);
  PinText pin(std::move(typed));
  if (!fits) return NTE_INVALID_PARAMETER;
  int attemptsLeft = 0;
  int result = inCore(velqor_validatePassword, serial.c_str(), pin.c_str(), kUserRole, &attemptsLeft, owner.instance);
  if (result != 0) {
    logError("KSP: PIN validation failed: " + std::to_string(result));
    const passwords::CheckFailure failure = passwords::classifyCheckFailure(result);
    return passwords::isVerdict(failure) ? NTE_VALIDATION_FAILED : unjudgedPinStatus(failure);
  }
  pinStates().storeValidatedPin(serial, pin.text());
  return ERROR_SUCCESS;
}

bool sameObjectId(const VelqorCertificate& certificate, const KeySnapshot& key) {
  // The bound check keeps memcmp inside the certificate's array. Two empty ids count as equal, so
  // a key without an object id matches the first certificate that also has none.
  return certificate.objectIdLength == key.objectId.size() && certificate.objectIdLength <= sizeof certificate.objectId &&
         std::memcmp(certificate.objectId, key.objectId.data(), key.objectId.size()) == 0;
}

SECURITY_STATUS findCertificate(const KspProvider& owner, const KeySnapshot& key, Bytes& der) {
  // The device is initialised first, and its result is ignored. The lookup then makes two passes.
  // The first matches a non-empty label or the object id. The second parses each certificate and
  // compares its public key with the key's raw bytes or with the modulus taken from them.
  // Certificates that fail to parse are skipped.
  inCore(velqor_initDevice, key.serial.c_str(), true, owner.instance);
  std::vector<VelqorCertificate> certificates = inCore(velqor_getCertificateList, key.serial.c_str(), owner.instance);
  auto derOf = [](const VelqorCertificate& certificate) {
    size_t length = std::min<size_t>(certificate.certificateLength, sizeof certificate.certificate);
    return Bytes(certificate.certificate, certificate.certificate + length);
  };
  for (const VelqorCertificate& certificate : certificates) {
    std::string label(certificate.label, strnlen(certificate.label, sizeof certificate.label));
    if ((!label.empty() && label == key.label) || sameObjectId(certificate, key)) {
      der = derOf(certificate);
      return ERROR_SUCCESS;
    }
  }
  for (const VelqorCertificate& certificate : certificates) {
    CertificateDetails details;
    Bytes candidate = derOf(certificate);
    const int described =
        inCore(velqor_getCertificateDetails, candidate.data(), static_cast<int>(candidate.size()), details, nullptr);
    if (described != 0) continue;
    RsaPublicNumbers numbers;
    bool sameKey = !key.publicKey.empty() &&
                   (details.publicKey == key.publicKey ||
                    (rsaPublicNumbers(key.publicKey, numbers) && details.publicKey == numbers.modulus));
    if (sameKey) {
      der = candidate;
      return ERROR_SUCCESS;
    }
  }
  logError("KSP: Certificate not found for key");
  return NTE_NOT_FOUND;
}

SECURITY_STATUS storeCertificate(const KspProvider& owner, const KeySnapshot& key, const BYTE* input,
                                 DWORD inputSize, DWORD flags) {
  auto certificate = std::make_unique<VelqorCertificate>();
  // Sizes are checked before ensureKspPin, so oversized input is refused without asking for a PIN.
  // ensureKspPin is told whether the silent flag was set.
  if (inputSize > sizeof certificate->certificate || key.objectId.size() > sizeof certificate->objectId) {
    return NTE_INVALID_PARAMETER;
  }
  bool silent = (flags & NCRYPT_SILENT_FLAG) != 0;
  SECURITY_STATUS status = statusOf(ensureKspPin(key.serial, owner.instance, silent));
  if (status != ERROR_SUCCESS) return status;
  std::memcpy(certificate->certificateId, key.credentialId, 16);
  std::memcpy(certificate->certificate, input, inputSize);
  certificate->certificateLength = inputSize;
  if (!key.objectId.empty()) std::memcpy(certificate->objectId, key.objectId.data(), key.objectId.size());
  certificate->objectIdLength = static_cast<uint32_t>(key.objectId.size());
  // Copies at most 128 bytes of the key's label into the certificate's label field.
  std::strncpy(certificate->label, key.label.c_str(), 128);
  PinText pin = pinStates().getCachedPin(key.serial);
  int result = inCore(velqor_importCertificate, key.serial.c_str(), pin.c_str(), certificate.get(), owner.instance);
  if (result != 0) {
    logError("KSP: Import certificate failed: " + std::to_string(result));
    return NTE_INTERNAL_ERROR;
  }
  logDebug("KSP: Certificate stored successfully");
  return ERROR_SUCCESS;
}

// Uses the usage codes of KspKey: 1 gives signing, 2 decryption and 3 both. Any other value gives
// no flags.
DWORD keyUsageFlags(uint32_t usage) {
  switch (usage) {
    case 1: return NCRYPT_ALLOW_SIGNING_FLAG;
    case 2: return NCRYPT_ALLOW_DECRYPT_FLAG;
    case 3: return NCRYPT_ALLOW_SIGNING_FLAG | NCRYPT_ALLOW_DECRYPT_FLAG;
    default: return 0;
  }
}

// Read through memcpy, so the input need not be aligned. The value is taken in host byte order,
// and the caller must supply at least 4 bytes.
DWORD readDword(const BYTE* input) {
  DWORD value;
  std::memcpy(&value, input, sizeof value);
  return value;
}

// A null or empty input clears the IV. Otherwise the expected length follows the host key bytes:
// 24 bytes expect an 8-byte IV, and 16 or 32 bytes expect 16. A key without host bytes accepts an
// IV of any length.
SECURITY_STATUS setIv(KspKey& key, const BYTE* input, DWORD inputSize) {
  std::lock_guard<std::mutex> hold(key.mutex);
  if (!input || inputSize == 0) {
    key.iv.clear();
    logDebug("KSP: IV cleared");
    return ERROR_SUCCESS;
  }
  size_t keyLength = key.symmetricKey.size();
  DWORD expected = keyLength == 24 ? 8 : (keyLength == 16 || keyLength == 32) ? 16 : 0;
  if (expected != 0 && inputSize != expected) {
    logError("KSP: IV size mismatch: got " + std::to_string(inputSize) + ", expected " + std::to_string(expected));
    return NTE_INVALID_PARAMETER;
  }
  key.iv.assign(input, input + inputSize);
  logDebug("KSP: IV set, size: " + std::to_string(inputSize));
  return ERROR_SUCCESS;
}

}  // namespace

SECURITY_STATUS KSPGetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, BYTE* output,
                                       DWORD outputSize, DWORD* resultSize, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPGetProviderProperty");
    if (!providers().find(provider)) return NTE_INVALID_HANDLE;
    if (!property || !resultSize) return NTE_INVALID_PARAMETER;
    if (sameWide(property, u"Name")) return answerWide(kProviderName, output, outputSize, resultSize);
    if (sameWide(property, u"Impl Type")) {
      return answerDword(NCRYPT_IMPL_HARDWARE_FLAG | NCRYPT_IMPL_REMOVABLE_FLAG, output, outputSize, resultSize);
    }
    if (sameWide(property, u"Version")) return answerDword(0x100, output, outputSize, resultSize);
    if (sameWide(property, u"Algorithm Name")) return answerWide(u"RSA", output, outputSize, resultSize);
    if (sameWide(property, u"Max Name Length")) return answerDword(256, output, outputSize, resultSize);
    if (sameWide(property, u"Security Descr Support")) return answerDword(0, output, outputSize, resultSize);
    // Use Count is named only to give the same answer as an unknown property, without the log
    // line.
    if (sameWide(property, u"Use Count")) return NTE_NOT_SUPPORTED;
    logDebug("KSP: Unsupported provider property");
    return NTE_NOT_SUPPORTED;
  });
}

SECURITY_STATUS KSPGetKeyProperty(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR property,
                                  BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD) {
  // Both handles are checked together. Every answer comes from one snapshot, so the token calls
  // for the certificate run without the key's mutex held.
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPGetKeyProperty");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    std::shared_ptr<KspKey> record = keys().find(key);
    if (!owner || !record) return NTE_INVALID_HANDLE;
    if (!property || !resultSize) return NTE_INVALID_PARAMETER;
    logDebug("KSP: GetKeyProperty: " + narrowText(property));
    KeySnapshot snapshot;
    snapshotKey(*record, snapshot);
    const int32_t algorithm = static_cast<int32_t>(snapshot.algorithm);
    if (sameWide(property, u"Name") || sameWide(property, u"Unique Name")) {
      // Both names are the credential id as hex text, so they are equal for every key.
      std::u16string name = wideText(hexText(snapshot.credentialId, 16));
      return answerWide(name.c_str(), output, outputSize, resultSize);
    }
    if (sameWide(property, u"Algorithm Name")) {
      return answerWide(algorithmNameForKey(algorithm), output, outputSize, resultSize);
    }
    if (sameWide(property, u"Algorithm Group")) {
      // Anything that is not EC is reported as RSA, including symmetric keys.
      return answerWide(isEcAlgorithm(algorithm) ? u"ECDSA" : u"RSA", output, outputSize, resultSize);
    }
    if (sameWide(property, u"Length")) return answerDword(snapshot.bits, output, outputSize, resultSize);
    if (sameWide(property, u"Lengths")) {
      // The fields give a minimum of 1024, a maximum of 4096, a step of 1024 and a default of 2048
      // bits, the same for every key.
      NCRYPT_SUPPORTED_LENGTHS lengths{1024, 4096, 1024, 2048};
      return answerProperty(&lengths, sizeof lengths, output, outputSize, resultSize);
    }
    if (sameWide(property, u"Key Usage")) {
      return answerDword(keyUsageFlags(snapshot.keyUsage), output, outputSize, resultSize);
    }
    if (sameWide(property, u"Export Policy")) {
      return answerDword(NCRYPT_ALLOW_EXPORT_FLAG, output, outputSize, resultSize);
    }
    // Example: a 2048-bit key answers 256.
    if (sameWide(property, u"Block Length")) return answerDword(snapshot.bits / 8, output, outputSize, resultSize);
    if (sameWide(property, u"Key Type")) return answerDword(0, output, outputSize, resultSize);
    if (sameWide(property, u"Provider Handle")) {
      // The handle is widened to 64 bits, so 8 bytes are always answered.
      uint64_t handle = provider;
      return answerProperty(&handle, sizeof handle, output, outputSize, resultSize);
    }
    if (sameWide(property, u"SmartCardKeyCertificate")) {
      Bytes der;
      SECURITY_STATUS status = findCertificate(*owner, snapshot, der);
      if (status != ERROR_SUCCESS) return status;
      return answerProperty(der.data(), static_cast<DWORD>(der.size()), output, outputSize, resultSize);
    }
    if (sameWide(property, u"ChainingMode")) {
      return answerWide(snapshot.ecbMode ? u"ChainingModeECB" : u"ChainingModeCBC", output, outputSize, resultSize);
    }
    if (sameWide(property, u"Security Descr")) return NTE_NOT_SUPPORTED;
    logDebug("KSP: Unsupported key property");
    return NTE_NOT_SUPPORTED;
  });
}

SECURITY_STATUS KSPSetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, BYTE* input, DWORD inputSize,
                                       DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPSetProviderProperty");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    if (!owner) return NTE_INVALID_HANDLE;
    if (!property) return NTE_INVALID_PARAMETER;
    // The window handle is accepted and ignored.
    if (sameWide(property, u"HWND Handle")) return ERROR_SUCCESS;
    if (sameWide(property, u"SmartCardPin")) {
      logDebug("KSP: Setting PIN via property");
      return checkPinProperty(*owner, owner->serial, input, inputSize);
    }
    return NTE_NOT_SUPPORTED;
  });
}

SECURITY_STATUS KSPSetKeyProperty(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR property,
                                  BYTE* input, DWORD inputSize, DWORD flags) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPSetKeyProperty");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    std::shared_ptr<KspKey> record = keys().find(key);
    if (!owner || !record) return NTE_INVALID_HANDLE;
    if (!property) return NTE_INVALID_PARAMETER;
    if (sameWide(property, u"SmartCardKeyCertificate")) {
      if (!input || inputSize == 0) return NTE_INVALID_PARAMETER;
      KeySnapshot snapshot;
      snapshotKey(*record, snapshot);
      return storeCertificate(*owner, snapshot, input, inputSize, flags);
    }
    if (sameWide(property, u"SmartCardPin")) {
      // Only the serial is read under the lock. The PIN check then runs against the key's own
      // token, which may not be the provider's.
      std::string serial;
      {
        std::lock_guard<std::mutex> hold(record->mutex);
        serial = record->serial;
      }
      return checkPinProperty(*owner, serial, input, inputSize);
    }
    if (sameWide(property, u"HWND Handle")) return ERROR_SUCCESS;
    if (sameWide(property, u"Length")) {
      // Input that is null or shorter than 4 bytes is ignored with success, and the value is
      // stored without a range check.
      if (input && inputSize >= 4) {
        std::lock_guard<std::mutex> hold(record->mutex);
        record->bits = readDword(input);
        logDebug("KSP: Key length set to " + std::to_string(record->bits));
      }
      return ERROR_SUCCESS;
    }
    if (sameWide(property, u"Key Usage")) {
      // Signing and decryption together give 3, signing alone 1 and decryption alone 2. A value
      // with neither flag leaves the usage unchanged.
      if (input && inputSize >= 4) {
        DWORD usage = readDword(input);
        std::lock_guard<std::mutex> hold(record->mutex);
        if (usage & NCRYPT_ALLOW_SIGNING_FLAG) {
          record->keyUsage = (usage & NCRYPT_ALLOW_DECRYPT_FLAG) ? 3 : 1;
        } else if (usage & NCRYPT_ALLOW_DECRYPT_FLAG) {
          record->keyUsage = 2;
        }
      }
      return ERROR_SUCCESS;
    }
    if (sameWide(property, u"ChainingMode")) {
      // Null or empty input succeeds without change. The mode is read up to its first zero unit
      // and must match exactly, with case counting.
      if (!input || inputSize == 0) return ERROR_SUCCESS;
      std::u16string mode;
      for (DWORD offset = 0; offset + 1 < inputSize; offset += 2) {
        char16_t unit = static_cast<char16_t>(input[offset] | (input[offset + 1] << 8));
        if (unit == 0) break;
        mode.push_back(unit);
      }
      std::lock_guard<std::mutex> hold(record->mutex);
      if (mode == u"ChainingModeCBC") {
        record->ecbMode = false;
        logDebug("KSP: Chaining mode set to CBC");
        return ERROR_SUCCESS;
      }
      if (mode == u"ChainingModeECB") {
        record->ecbMode = true;
        logDebug("KSP: Chaining mode set to ECB");
        return ERROR_SUCCESS;
      }
      logError("KSP: Unsupported chaining mode");
      return NTE_NOT_SUPPORTED;
    }
    // The IV is checked and replaced under the key's mutex inside setIv.
    if (sameWide(property, u"IV")) return setIv(*record, input, inputSize);
    return NTE_NOT_SUPPORTED;
  });
}

}  // namespace provider
