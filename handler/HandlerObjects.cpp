// Writing key pairs and certificates to a token and keeping the handler's caches in step with what
// was written: every import, generation, relabelling and deletion changes the cached lists in
// place, so callers see the change without a new initDevice.
//
// Lengths that come from callers are checked before anything reaches the token, and ids that come
// back from the token are checked to hold a whole 16-byte id before they are read. A key that was
// written but cannot be cached or completed is deleted again through its own family's operation,
// so no key stays on the token that the handler does not know about.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/Logging.h"
#include "crypto/CryptoAES.h"
#include "handler/HandlerObjectId.h"
#include "handler/PKSC11Handler.h"
#include "transport/ImportKeyComponents.h"

namespace {

// Every credential, certificate and second-part id that this file copies or compares is this many
// bytes. An id buffer shorter than this from the token fails holdsWholeId.
constexpr int kIdLength = 16;
// These bounds are taken from the fixed arrays of the records, so a caller's vector is checked
// against the exact array it will later be copied into.
constexpr size_t kMaxModulus = sizeof(ImportKeyComponents::modulus);
constexpr size_t kMaxPrivateExponent = sizeof(ImportKeyComponents::privateExponent);
constexpr size_t kMaxPrime = sizeof(ImportKeyComponents::prime1);
constexpr size_t kMaxObjectId = sizeof(VelqorCertificate::objectId);
constexpr size_t kMaxCertificate = sizeof(VelqorCertificate::certificate);
// The minus one keeps the last byte of the label array out of the reach of importPfx's label copy.
constexpr size_t kMaxCertificateLabel = sizeof(VelqorCertificate::label) - 1;
constexpr size_t kGeneratedObjectIdLength = 32;
constexpr uint8_t kObjectIdPrefix[4] = {0x81, 0x00, 0x00, 0x81};
// A certificate of this length or less is taken to be one token object, and findSecondPart returns
// false for it without listing the token.
constexpr uint32_t kSplitFirstPartLength = 2048;
// These marker bytes, followed by the first part's 16-byte id, must end the second object of a
// split certificate. They are matched byte for byte.
constexpr uint8_t kSecondPartMarker[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0xFA, 0xCE, 0xB0, 0x0C};

// An id buffer that an interface handed out (new[]), released on every path.
struct HandedOutId {
  unsigned char* bytes = nullptr;
  int length = 0;
  HandedOutId() = default;
  // Copying is deleted because two copies would both delete[] the same buffer.
  HandedOutId(const HandedOutId&) = delete;
  HandedOutId& operator=(const HandedOutId&) = delete;
  ~HandedOutId() { delete[] bytes; }
  // A null buffer, or a length under 16, fails. A longer buffer passes, and only its first 16
  // bytes are used, so callers can read kIdLength bytes without overrunning.
  bool holdsWholeId() const { return bytes != nullptr && length >= kIdLength; }
};

// Takes the modulus length in bytes, so 256 bytes (2048 bits) gives "RS256". Any other length
// gives nullptr, which importPfx refuses before its size checks.
const char* rsaNameForModulus(size_t modulusLength) {
  switch (modulusLength) {
    case 128: return "RS128";
    case 256: return "RS256";
    case 384: return "RS384";
    case 512: return "RS512";
    default: return nullptr;
  }
}

// The token's name of a key-pair algorithm code; an unknown code asks for RSA-2048.
std::string algorithmNameOf(uint32_t algorithm) {
  // Code 2 is not listed, so it takes the default "RS256" along with unknown codes.
  switch (algorithm) {
    case 1: return "RS128";
    case 3: return "RS384";
    case 4: return "RS512";
    case 5: return "ES256";
    case 6: return "ES384";
    case 7: return "ES521";
    default: return "RS256";
  }
}

// A big-endian integer without its leading zero bytes.
std::pair<const unsigned char*, size_t> significantBytes(const std::vector<unsigned char>& value) {
  // For example, {00 00 01 02} yields a pointer to 01 and a length of 2. An empty or all-zero
  // value yields a length of 0.
  size_t skip = 0;
  while (skip < value.size() && value[skip] == 0) ++skip;
  return {value.data() + skip, value.size() - skip};
}

// Fills the record the interfaces import from. The private exponent is stored right-aligned at
// the modulus's width: some token families take exactly modulus-length bytes of it, and a shorter
// exponent copied to the left would become a different (wrong) number.
bool fillKeyComponents(const ImportPFXDetails& details, ImportKeyComponents& components) {
  // Zeroing first leaves the unused tail of each array, and the length of any absent component, at
  // zero. The caller must already have checked the modulus and prime sizes against the arrays,
  // since the copies below trust them.
  std::memset(&components, 0, sizeof(components));
  const size_t modulusLength = details.modulus.size();
  std::memcpy(components.modulus, details.modulus.data(), modulusLength);
  components.modulusLength = static_cast<uint32_t>(modulusLength);

  auto exponent = significantBytes(details.privateExponent);
  // Example: a 256-byte modulus with a 255-byte exponent copies it at offset 1 and records length
  // 256. A 257-byte exponent fails, and an all-zero exponent leaves the length at 0.
  if (exponent.second > modulusLength) return false;
  if (exponent.second > 0) {
    std::memcpy(components.privateExponent + (modulusLength - exponent.second), exponent.first, exponent.second);
    components.privateExponentLength = static_cast<uint32_t>(modulusLength);
  }
  if (!details.prime1.empty()) {
    std::memcpy(components.prime1, details.prime1.data(), details.prime1.size());
    components.prime1Length = static_cast<uint32_t>(details.prime1.size());
  }
  return true;
}

// Writing through a volatile pointer stops the compiler from dropping this zeroing of key material
// as a dead store.
void wipe(ImportKeyComponents& components) {
  volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(&components);
  for (size_t i = 0; i < sizeof(components); ++i) bytes[i] = 0;
}

// Reads at most capacity bytes and stops at the first zero, so a label that fills its field
// without a terminator still gives a bounded string. A null pointer gives an empty one.
std::string boundedText(const char* text, size_t capacity) {
  if (text == nullptr) return {};
  const void* end = std::memchr(text, '\0', capacity);
  return std::string(text, end ? static_cast<const char*>(end) - text : capacity);
}

// Returns -1 so that callers can log and fail in one statement.
int refuse(const std::string& message) {
  logError(message);
  return -1;
}

// Deletes a key again through the operation of the family that holds it; its result is ignored.
void rollBackKey(PKSC11DeviceInterface& device, const char* serial, const unsigned char* id, int idLength,
                 const char* password, bool ownFamily) {
  // The flag must match the ownFamily value the import or generation reported, so the delete
  // reaches the family that holds the key.
  if (ownFamily) {
    device.deleteCredentialVelqor(serial, id, idLength, password);
  } else {
    device.deleteCredential(serial, id, idLength, password);
  }
}

// Tokens that keep at most 2048 bytes per object store a longer certificate in two objects, and
// hand back only the first object's id. The second one is the object that ends with the marker
// and the first id; it is looked for among the objects the cache does not know, so that the
// cached record names it: a later initDevice then lists the certificate once, and deleteCertificate
// removes both objects.
bool findSecondPart(PKSC11DeviceInterface& device, const char* serial, const VelqorCertificate& first,
                    const std::vector<VelqorCertificate>& cached, uint8_t* secondPartId) {
  if (first.certificateLength <= kSplitFirstPartLength) return false;
  // The trailer is the 8 marker bytes followed by the first part's 16-byte id, 24 bytes in all.
  uint8_t trailer[sizeof(kSecondPartMarker) + kIdLength];
  std::memcpy(trailer, kSecondPartMarker, sizeof(kSecondPartMarker));
  std::memcpy(trailer + sizeof(kSecondPartMarker), first.certificateId, kIdLength);
  // Skips the first part itself, and any id the cache already holds as a certificate or a recorded
  // second part, so a second object of another split certificate is never claimed.
  auto known = [&](const unsigned char* id) {
    if (std::memcmp(id, first.certificateId, kIdLength) == 0) return true;
    return std::any_of(cached.begin(), cached.end(), [&](const VelqorCertificate& record) {
      return std::memcmp(record.certificateId, id, kIdLength) == 0 ||
             (record.secondPartIdLength == kIdLength && std::memcmp(record.secondPartId, id, kIdLength) == 0);
    });
  };
  HandedOutId ids;
  // When the list call fails or hands back no buffer, no second part is found and the record is
  // cached as a single object.
  if (device.getCertificateList(serial, &ids.bytes, &ids.length) != 0 || ids.bytes == nullptr) return false;
  for (int index = 0; index < ids.length; ++index) {
    // The list is read as consecutive 16-byte ids.
    const unsigned char* id = ids.bytes + static_cast<size_t>(index) * kIdLength;
    if (known(id)) continue;
    VelqorCertificate candidate;
    if (device.getCertificate(serial, id, &candidate) != 0) continue;
    // The candidate must be longer than the trailer and must fit its own buffer, so the end offset
    // below neither underflows nor reads past the array.
    if (candidate.certificateLength <= sizeof(trailer) || candidate.certificateLength > sizeof(candidate.certificate))
      continue;
    if (std::memcmp(candidate.certificate + candidate.certificateLength - sizeof(trailer), trailer,
                    sizeof(trailer)) == 0) {
      // The first unknown object whose last 24 bytes match is taken.
      std::memcpy(secondPartId, id, kIdLength);
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<unsigned char> makeHandlerObjectId() {
  // All 32 bytes are filled with random data first. The prefix then overwrites the first four,
  // leaving 28 random bytes.
  std::vector<unsigned char> objectId(kGeneratedObjectIdLength);
  if (CryptoAES().generateRandomBytes(objectId.data(), static_cast<uint32_t>(objectId.size())) != 0) {
    logError("Generate object id failed");
    // An empty vector is the failure signal that every caller checks before using the id.
    return {};
  }
  std::memcpy(objectId.data(), kObjectIdPrefix, sizeof(kObjectIdPrefix));
  return objectId;
}

// Steps: checks, object id, import of the key, credential check, cache entry, certificate write,
// certificate cache. Each failure after the key is written deletes it again, except when a
// certificate was written but its id came back short.
int PKSC11Handler::importPfx(const char* serial, const char* password, ImportPFXDetails* details) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("importPfx");
  if (serial == nullptr || details == nullptr) return refuse("importPfx: invalid argument");
  // A null password is sent as an empty string.
  const std::string secret = password != nullptr ? password : "";

  const char* algorithm = rsaNameForModulus(details->modulus.size());
  if (algorithm == nullptr) {
    return refuse("importPfx: Unsupported RSA modulus size : " + std::to_string(details->modulus.size()));
  }
  if (details->modulus.size() > kMaxModulus || details->prime1.size() > kMaxPrime ||
      details->privateExponent.size() > kMaxPrivateExponent) {
    return refuse("RSA key component exceeds maximum allowed size");
  }
  // Refused here rather than after the writes: a key stored without its certificate would be left
  // on the token with nothing in the cache to show for it.
  if (details->objectId.size() > kMaxObjectId) return refuse("Object ID exceeds maximum size in importPfx");
  if (details->certificate.size() > kMaxCertificate) {
    return refuse("Certificate data exceeds maximum size in importPfx");
  }
  // A generated id is written back into details, so the caller sees the id the key and certificate
  // were stored under.
  if (details->objectId.empty()) {
    std::vector<unsigned char> objectId = makeHandlerObjectId();
    if (objectId.empty()) return -1;
    details->objectId = std::move(objectId);
  }

  ImportKeyComponents components;
  if (!fillKeyComponents(*details, components)) {
    wipe(components);
    return refuse("RSA key component exceeds maximum allowed size");
  }
  HandedOutId credential;
  bool ownFamily = false;
  int code = device->importExternalKey(serial, &components, details->label, static_cast<int>(details->keyUsage),
                                       algorithm, secret, details->objectId.data(),
                                       static_cast<int>(details->objectId.size()), &credential.bytes,
                                       &credential.length, &ownFamily);
  // Wiped straight after the call and before its result is checked, so the private exponent does
  // not stay on the stack on any path.
  wipe(components);
  if (code != 0) {
    logError("Import keypair in pfx import failed : " + std::to_string(code));
    return code;
  }
  if (!credential.holdsWholeId()) {
    logError("Import keypair in pfx import failed : credential id of " + std::to_string(credential.length) +
             " bytes");
    // The key is deleted using whatever id bytes did come back, since there is no whole id to
    // cache it under.
    if (credential.bytes != nullptr && credential.length > 0) {
      rollBackKey(*device, serial, credential.bytes, credential.length, secret.c_str(), ownFamily);
    }
    return -1;
  }
  // Only the first 16 bytes are kept, even when the interface handed back more.
  details->credentialId.assign(credential.bytes, credential.bytes + kIdLength);

  VelqorKeyPair keyPair;
  // addKeypairToMap fills keyPair from the token. Its objectId is what links the certificate to
  // the key below.
  code = addKeypairToMap(serial, credential.bytes, &keyPair, ownFamily);
  if (code != 0) {
    logError("Add keypair to map failed in import keypair : " + std::to_string(code));
    rollBackKey(*device, serial, credential.bytes, credential.length, secret.c_str(), ownFamily);
    return code;
  }
  // Without a certificate the import ends with the key pair alone.
  if (details->certificate.empty()) return 0;

  HandedOutId certificateId;
  code = device->setCertificate(serial, secret, details->certificate.data(),
                                static_cast<int>(details->certificate.size()), details->label, keyPair.objectId,
                                static_cast<int>(std::min<uint32_t>(keyPair.objectIdLength, kMaxObjectId)),
                                &certificateId.bytes, &certificateId.length);
  // A short id after a successful write returns -1 without a rollback. A failed write instead
  // deletes the key and its cache entry.
  if (code == 0 && !certificateId.holdsWholeId()) {
    logError("Import certificate in pfx import failed : certificate id of " + std::to_string(certificateId.length) +
             " bytes");
    return -1;  // the certificate is on the token; the next initDevice lists it
  }
  if (code != 0) {
    logError("Import certificate in pfx import failed : " + std::to_string(code));
    rollBackKey(*device, serial, credential.bytes, credential.length, secret.c_str(), ownFamily);
    // This undoes the earlier addKeypairToMap, so the cache again matches the token.
    removeKeyPairFromMap(serial, credential.bytes);
    return code;
  }

  // The record is built from the caller's data, with the label cut to fit the array.
  VelqorCertificate record;
  const size_t labelLength = std::min(details->label.size(), kMaxCertificateLabel);
  std::memcpy(record.label, details->label.data(), labelLength);
  std::memcpy(record.objectId, details->objectId.data(), details->objectId.size());
  record.objectIdLength = static_cast<uint32_t>(details->objectId.size());
  std::memcpy(record.certificate, details->certificate.data(), details->certificate.size());
  record.certificateLength = static_cast<uint32_t>(details->certificate.size());
  std::memcpy(record.certificateId, certificateId.bytes, kIdLength);
  cacheNewCertificate(*device, serial, record);
  return 0;
}

// A certificate the handler has just written joins the token's cached list at its end, with the id
// of its second object when the token kept it in two.
void PKSC11Handler::cacheNewCertificate(PKSC11DeviceInterface& device, const char* serial, VelqorCertificate record) {
  // The second-part search runs before stateMutex_ is taken. The lock covers only the append.
  if (findSecondPart(device, serial, record, getCertificateList(serial), record.secondPartId)) {
    record.secondPartIdLength = kIdLength;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::vector<VelqorCertificate>& list = certificateCache_[serial];
  // Ids count up from the last entry: a last id of 7 gives 8, and an empty list gives 1.
  record.id = list.empty() ? 1 : list.back().id + 1;
  list.push_back(record);
}

int PKSC11Handler::importCertificate(const char* serial, const char* password, VelqorCertificate* certificate) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("importCertificate");
  if (serial == nullptr || certificate == nullptr) return refuse("importCertificate: invalid argument");
  // A zero length is refused along with an oversized one, so the duplicate check never compares
  // empty certificates.
  if (certificate->certificateLength == 0 || certificate->certificateLength > kMaxCertificate) {
    return refuse("importCertificate: invalid certificate length : " + std::to_string(certificate->certificateLength));
  }
  if (certificate->objectIdLength > kMaxObjectId) {
    return refuse("importCertificate: invalid object id length : " + std::to_string(certificate->objectIdLength));
  }

  {
    // A certificate whose bytes are already cached is not written again. The caller gets the
    // cached id and 0, and no object id is generated.
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto entry = certificateCache_.find(serial);
    if (entry != certificateCache_.end()) {
      for (const VelqorCertificate& cached : entry->second) {
        if (cached.certificateLength == certificate->certificateLength &&
            std::memcmp(cached.certificate, certificate->certificate, cached.certificateLength) == 0) {
          logDebug("Import certificate - certificate already available");
          std::memcpy(certificate->certificateId, cached.certificateId, kIdLength);
          return 0;
        }
      }
    }
  }

  if (certificate->objectIdLength == 0) {
    std::vector<unsigned char> objectId = makeHandlerObjectId();
    if (objectId.empty()) return -1;
    std::memcpy(certificate->objectId, objectId.data(), objectId.size());
    certificate->objectIdLength = static_cast<uint32_t>(objectId.size());
  }
  HandedOutId certificateId;
  // The label goes through boundedText, so a label field without a terminator cannot be read past
  // its array.
  int code = device->setCertificate(serial, password != nullptr ? password : "", certificate->certificate,
                                    static_cast<int>(certificate->certificateLength),
                                    boundedText(certificate->label, sizeof(certificate->label)),
                                    certificate->objectId, static_cast<int>(certificate->objectIdLength),
                                    &certificateId.bytes, &certificateId.length);
  if (code != 0) {
    logError("Import certificate into the device failed : " + std::to_string(code));
    return code;
  }
  if (!certificateId.holdsWholeId()) {
    return refuse("Import certificate into the device failed : certificate id of " +
                  std::to_string(certificateId.length) + " bytes");
  }
  std::memcpy(certificate->certificateId, certificateId.bytes, kIdLength);
  VelqorCertificate record = *certificate;
  // A second-part length from the caller is cleared, so only findSecondPart can mark the record as
  // split.
  record.secondPartIdLength = 0;
  cacheNewCertificate(*device, serial, record);
  return 0;
}

// Key pairs made here always belong to the family deleted by deleteCredential, so every rollback
// passes false.
int PKSC11Handler::generateKeyPair(const char* serial, const char* password, VelqorKeyPair* keyPair) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("generateKeyPair");
  if (serial == nullptr || keyPair == nullptr) return refuse("generateKeyPair: invalid argument");
  if (keyPair->objectIdLength > kMaxObjectId) {
    return refuse("generateKeyPair: invalid object id length : " + std::to_string(keyPair->objectIdLength));
  }
  const std::string secret = password != nullptr ? password : "";
  if (keyPair->objectIdLength == 0) {
    std::vector<unsigned char> objectId = makeHandlerObjectId();
    if (objectId.empty()) return -1;
    std::memcpy(keyPair->objectId, objectId.data(), objectId.size());
    keyPair->objectIdLength = static_cast<uint32_t>(objectId.size());
  }

  HandedOutId credential;
  // The algorithm code is turned into the token's name; unknown codes ask for RSA-2048.
  int code = device->generateKeyPair(serial, boundedText(keyPair->label, sizeof(keyPair->label)),
                                     static_cast<int>(keyPair->keyUsage), algorithmNameOf(keyPair->algorithm), secret,
                                     keyPair->objectId, static_cast<int>(keyPair->objectIdLength),
                                     &credential.bytes, &credential.length);
  if (code != 0) {
    logError("Generate keypair failed : " + std::to_string(code));
    return code;
  }
  if (!credential.holdsWholeId()) {
    logError("Generate keypair failed : credential id of " + std::to_string(credential.length) + " bytes");
    if (credential.bytes != nullptr && credential.length > 0) {
      rollBackKey(*device, serial, credential.bytes, credential.length, secret.c_str(), false);
    }
    return -1;
  }
  // The credential id is written into the caller's keyPair before caching, and addKeypairToMap is
  // handed that same record.
  std::memcpy(keyPair->credentialId, credential.bytes, kIdLength);
  code = addKeypairToMap(serial, keyPair->credentialId, keyPair, false);
  if (code != 0) {
    logError("Add keypair to map failed in generate keypair : " + std::to_string(code));
    rollBackKey(*device, serial, credential.bytes, credential.length, secret.c_str(), false);
    return code;
  }
  return 0;
}

int PKSC11Handler::updateKeyPairDetails(const char* serial, const unsigned char* credentialId, const char* password,
                                        const char* label, const unsigned char* objectId, int objectIdLength) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("updateKeyPairDetails");
  // A zero objectIdLength with a null objectId is accepted. credentialId is read as a full 16
  // bytes.
  if (serial == nullptr || credentialId == nullptr || objectIdLength < 0 ||
      static_cast<size_t>(objectIdLength) > kMaxObjectId || (objectIdLength > 0 && objectId == nullptr)) {
    return refuse("updateKeyPairDetails: invalid argument");
  }
  int code = device->setCredentialInfo(serial, credentialId, kIdLength, label != nullptr ? label : "",
                                       password != nullptr ? password : "", objectId, objectIdLength);
  if (code != 0) {
    logError("Update key details failed : " + std::to_string(code));
    return code;
  }
  // The key pair is read back through the family that holds it, so an own-credential key pair
  // keeps its place in the cache.
  bool ownFamily = false;
  {
    // The family is read from the cache only after the token change has succeeded. A key pair that
    // is not cached is read back as not own-credential.
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto entry = keyPairCache_.find(serial);
    if (entry != keyPairCache_.end()) {
      for (const VelqorKeyPair& cached : entry->second) {
        if (std::memcmp(cached.credentialId, credentialId, kIdLength) == 0) {
          ownFamily = cached.ownCredential;
          break;
        }
      }
    }
  }
  // Removing and adding again makes the cache entry reflect the token's new label and id. The
  // nullptr means nothing is copied back to a caller.
  removeKeyPairFromMap(serial, credentialId);
  code = addKeypairToMap(serial, credentialId, nullptr, ownFamily);
  if (code != 0) {
    logError("Add keypair to ap failed in updateKeyPairDetails : " + std::to_string(code));
    return code;
  }
  return 0;
}

int PKSC11Handler::deleteKeyPair(const char* serial, const unsigned char* credentialId, const char* password,
                                 bool ownCredential) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("deleteKeyPair");
  if (serial == nullptr || credentialId == nullptr) return refuse("deleteKeyPair: invalid argument");
  const std::string secret = password != nullptr ? password : "";
  // The caller names the family. The cache is changed only after the token reports success.
  int code = ownCredential ? device->deleteCredentialVelqor(serial, credentialId, kIdLength, secret)
                           : device->deleteCredential(serial, credentialId, kIdLength, secret);
  if (code != 0) {
    logError("Delete credential failed : " + std::to_string(code));
    return code;
  }
  removeKeyPairFromMap(serial, credentialId);
  return 0;
}

int PKSC11Handler::deleteCertificate(const char* serial, const unsigned char* certificateId, const char* password) {
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("deleteCertificate");
  if (serial == nullptr || certificateId == nullptr) return refuse("deleteCertificate: invalid argument");
  const std::string secret = password != nullptr ? password : "";
  uint8_t toDelete[kIdLength];
  // The id is copied so that the loop can replace it with the second part's id.
  std::memcpy(toDelete, certificateId, kIdLength);
  for (;;) {
    int code = device->deleteCertificate(serial, toDelete, kIdLength, secret);
    if (code != 0) {
      logError("Delete certificate failed : " + std::to_string(code));
      return code;
    }
    bool secondPartFollows = false;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      auto entry = certificateCache_.find(serial);
      // A serial or certificate that is not cached still returns 0, because the token deletion has
      // already succeeded.
      if (entry == certificateCache_.end()) return 0;
      std::vector<VelqorCertificate>& list = entry->second;
      auto found = std::find_if(list.begin(), list.end(), [&](const VelqorCertificate& record) {
        return std::memcmp(record.certificateId, toDelete, kIdLength) == 0;
      });
      if (found == list.end()) return 0;
      // A certificate joined from two token objects: its second object goes too.
      if (found->secondPartIdLength == kIdLength) {
        std::memcpy(toDelete, found->secondPartId, kIdLength);
        secondPartFollows = true;
      }
      // The record is erased only after its second-part id has been copied out. The loop goes
      // round again only when that record named a second part.
      list.erase(found);
    }
    if (!secondPartFollows) return 0;
  }
}
