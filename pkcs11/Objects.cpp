// Objects: attributes, relabelling, size, deletion and search over the core library's cached lists
// of the session's token.
#include <cstring>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/ObjectSearch.h"
#include "pkcs11/SessionOperation.h"
#include "pkcs11/TemplateValues.h"
#include "platform/core_call.h"

using namespace p11;
using platform::inCore;

namespace {

// Bounds for C_SetAttributeValue: a longer CKA_ID is cut to 128 bytes, and the label is read
// through textOf with this limit.
constexpr size_t kLabelLimit = 128;
constexpr size_t kObjectIdLimit = 128;

// Fills one template entry; answers the entry's own outcome.
CK_RV fillAttribute(CK_ATTRIBUTE& entry, const AttributeValue& value) {
  logDebug("C_GetAttributeValue type : " + std::to_string(entry.type));
  if (value.sensitive) {
    entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  // E.g. a 256-byte value with ulValueLen 100 answers CKR_BUFFER_TOO_SMALL and sets ulValueLen to
  // CK_UNAVAILABLE_INFORMATION, while with pValue null it answers CKR_OK with ulValueLen 256, so
  // the caller can size a buffer.
  const CK_ULONG length = value.bytes.size();
  logDebug("C_GetAttributeValue length : " + std::to_string(length));
  if (length != 0 && entry.pValue != nullptr) {
    if (entry.ulValueLen < length) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(entry.pValue, value.bytes.data(), length);
  }
  // An empty value also ends here, reporting length 0 without touching pValue.
  entry.ulValueLen = length;
  return CKR_OK;
}

// Lists of the token: read at its first search in its present stay (since C_Initialize and since
// it arrived), and again whenever either list is empty, so that a host that stays up sees what
// another process has just written on the token. A re-read the token could not give serves the
// lists read whole in this stay (the core keeps them as they were). Without such lists it is a
// device error: what the core may still hold from before the token left, or an empty cache, would
// answer "no such object" for keys the token holds.
CK_RV readListsIfDue(const std::string& deviceId, void* instance) {
  ModuleState& state = moduleState();
  bool readInThisStay;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    readInThisStay = state.listsRead.count(deviceId) != 0;
  }
  // The fast path is taken only when the token was read in this stay and both lists are non-empty;
  // an empty list forces a re-read.
  if (readInThisStay && !keyPairsOf(deviceId, instance).empty() && !certificatesOf(deviceId, instance).empty())
    return CKR_OK;
  // The re-read runs without the module lock, which is taken only around the listsRead set.
  const int result = inCore(velqor_initDevice, deviceId.c_str(), true, instance);
  if (result != 0) {
    logError("Init device for certificates in find objects failed : " + std::to_string(result));
    return readInThisStay ? CKR_OK : CKR_DEVICE_ERROR;
  }
  std::lock_guard<std::mutex> hold(state.lock);
  // Only a successful read marks the token, so until one succeeds a failing read keeps answering
  // CKR_DEVICE_ERROR.
  state.listsRead.insert(deviceId);
  return CKR_OK;
}

// A deleted key pair takes both its key objects with it; their handles never name anything again.
CK_RV destroyKeyPair(const std::string& deviceId, const VelqorKeyPair& keyPair, const std::string& pin, void* instance) {
  // The pair is named by its credential id and family flag, the same two values keyIdentity builds
  // its identity from.
  const int result = inCore(velqor_deleteKeyPair, deviceId.c_str(), keyPair.credentialId, pin.c_str(),
                            keyPair.ownCredential, instance);
  if (result != 0) {
    logError("Delete keypair in destroy object failed : " + std::to_string(result));
    return CKR_FUNCTION_FAILED;
  }
  // Handles are forgotten only after the core reports success; a failed delete leaves both handles
  // valid.
  forgetObject(keyIdentity(deviceId, ObjectKind::PrivateKey, keyPair));
  forgetObject(keyIdentity(deviceId, ObjectKind::PublicKey, keyPair));
  return CKR_OK;
}

CK_RV destroyCertificate(const std::string& deviceId, const VelqorCertificate& certificate, const std::string& pin,
                         void* instance) {
  const int result =
      inCore(velqor_deleteCertificate, deviceId.c_str(), certificate.certificateId, pin.c_str(), instance);
  if (result != 0) {
    logError("Delete certificate in destroy object failed : " + std::to_string(result));
    return CKR_FUNCTION_FAILED;
  }
  // The certificate's handle is dropped once the core confirms the delete, so later calls with it
  // find nothing.
  forgetObject(certificateIdentity(deviceId, certificate));
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return sessionEntry("C_GetAttributeValue", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (pTemplate == nullptr) {
      logError("C_GetAttributeValue template is null");
      return CKR_ARGUMENTS_BAD;
    }
    logDebug("C_GetAttributeValue count : " + std::to_string(ulCount));
    if (ulCount == 0) return CKR_ARGUMENTS_BAD;
    // An unresolved handle answers CKR_OBJECT_HANDLE_INVALID and leaves every template entry
    // untouched.
    std::optional<TokenObject> object = findObject(session.deviceId, hObject, core.handle());
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV outcome = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      // E.g. entries answering OK, BUFFER_TOO_SMALL, SENSITIVE give CKR_ATTRIBUTE_SENSITIVE, while
      // OK, BUFFER_TOO_SMALL, OK give CKR_BUFFER_TOO_SMALL; among non-sensitive failures the first
      // one stays.
      CK_RV entryOutcome = fillAttribute(pTemplate[i], attributeOf(*object, pTemplate[i].type, core.handle()));
      // Every entry is filled; a sensitive attribute outranks a too-small buffer in the answer.
      if (entryOutcome == CKR_ATTRIBUTE_SENSITIVE || (entryOutcome != CKR_OK && outcome == CKR_OK))
        outcome = entryOutcome;
    }
    return outcome;
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return sessionEntry("C_SetAttributeValue", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
    // Only a handle that findKeyPair resolves to a key pair can be changed; anything else answers
    // CKR_OBJECT_HANDLE_INVALID.
    std::optional<VelqorKeyPair> keyPair = findKeyPair(session.deviceId, hObject, true, core.handle());
    if (!keyPair) {
      logError("Key pair not found in Set attribute : " + std::to_string(hObject));
      return CKR_OBJECT_HANDLE_INVALID;
    }
    std::optional<std::string> label;
    std::optional<Bytes> objectId;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_ATTRIBUTE& entry = pTemplate[i];
      // Entries without a value are skipped rather than rejected, and attribute types other than
      // CKA_LABEL and CKA_ID are ignored.
      if (entry.pValue == nullptr || entry.ulValueLen == 0) continue;
      logDebug("C_SetAttributeValue - attrip type : " + std::to_string(entry.type));
      if (entry.type == CKA_LABEL) label = textOf(entry, kLabelLimit);
      if (entry.type == CKA_ID) {
        const auto* bytes = static_cast<const unsigned char*>(entry.pValue);
        // E.g. a 200-byte CKA_ID is cut to its first 128 bytes.
        objectId = Bytes(bytes, bytes + std::min<size_t>(entry.ulValueLen, kObjectIdLimit));
      }
    }
    // Nothing to change: success is answered without a core call and without fetching the PIN.
    if (!label && !objectId) {
      logDebug("Set attribute end");
      return CKR_OK;
    }
    // What the template leaves out stays as it is.
    if (!label) label = std::string(keyPair->label, strnlen(keyPair->label, sizeof keyPair->label));
    if (!objectId)
      objectId = Bytes(keyPair->objectId, keyPair->objectId + std::min<size_t>(keyPair->objectIdLength, kObjectIdLimit));
    // The core call takes label and id together, so whichever one the template left out is sent
    // with its current value.
    std::string pin = pinOf(session.deviceId);
    secure::WipeOnExit wipePin{&pin};
    const int result = inCore(velqor_updateKeyPairDetails, session.deviceId.c_str(), keyPair->credentialId, pin.c_str(),
                              label->c_str(), objectId->data(), static_cast<int>(objectId->size()), core.handle());
    if (result != 0) {
      logError("Update key pair details failed : " + std::to_string(result));
      return CKR_FUNCTION_FAILED;
    }
    logDebug("Set attribute end");
    return CKR_OK;
  });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return sessionEntry("C_GetObjectSize", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    // A certificate handle answers its stored certificate length, and a key handle answers a size
    // derived from the pair's public key length.
    std::optional<TokenObject> object = lookUpObject(session.deviceId, hObject, core.handle());
    if (!object) {
      logError("Object not found in get object size : " + std::to_string(hObject));
      return CKR_OBJECT_HANDLE_INVALID;
    }
    if (object->kind == ObjectKind::Certificate) {
      *pulSize = object->certificate.certificateLength;
      return CKR_OK;
    }
    const bool isPrivate = object->kind == ObjectKind::PrivateKey;
    *pulSize = static_cast<CK_ULONG>(object->keyPair.publicKeyLength) * (isPrivate ? 2 : 1);
    return CKR_OK;
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return sessionEntry("C_DestroyObject", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    // Deletion needs a read-write session, and this is checked before the handle is looked up.
    if (!session.readWrite) {
      logDebug("Delete session state invalid : " + std::to_string(session.state(isLoggedIn(session))));
      return CKR_SESSION_READ_ONLY;
    }
    logDebug("Delete key pair id : " + std::to_string(hObject));
    std::optional<TokenObject> object = lookUpObject(session.deviceId, hObject, core.handle());
    // Public key handles are refused; a pair is deleted through its private key handle, which
    // drops both key handles.
    if (!object || object->kind == ObjectKind::PublicKey) {
      logError("Input object not found in destroy : " + std::to_string(hObject));
      return CKR_OBJECT_HANDLE_INVALID;
    }
    std::string pin = pinOf(session.deviceId);
    secure::WipeOnExit wipePin{&pin};
    // The PIN fetched above is used for either delete and is wiped when the lambda returns.
    return object->kind == ObjectKind::PrivateKey ? destroyKeyPair(session.deviceId, object->keyPair, pin, core.handle())
                                                  : destroyCertificate(session.deviceId, object->certificate, pin,
                                                                       core.handle());
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return sessionEntry("C_FindObjectsInit", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    // A null template with count 0 is an empty template, which matches every visible object.
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    // Earlier results are dropped first, so a failed init leaves no stale handles to read.
    session.found.clear();
    session.findPosition = 0;
    logDebug("Find object init count : " + std::to_string(ulCount));
    std::vector<SearchCriterion> criteria;
    CK_RV read = readSearchTemplate(pTemplate, ulCount, criteria);
    if (read != CKR_OK) return read;
    // The lists are read only after the template has been accepted, so a bad template never causes
    // a core re-read.
    CK_RV listsRead = readListsIfDue(session.deviceId, core.handle());
    if (listsRead != CKR_OK) return listsRead;
    std::vector<VelqorKeyPair> keyPairs = keyPairsOf(session.deviceId, core.handle());
    std::vector<VelqorCertificate> certificates = certificatesOf(session.deviceId, core.handle());
    session.found =
        searchObjects(session.deviceId, keyPairs, certificates, criteria, isLoggedIn(session), core.handle());
    // A search replaces whatever the session was doing.
    endOperation(core.handle(), session);
    // C_FindObjects and C_FindObjectsFinal accept the session only in this state.
    session.operation = Operation::Find;
    return CKR_OK;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  return sessionEntry("C_FindObjects", hSession, [&](CoreInstance&, Session& session) -> CK_RV {
    // Checked before the arguments, so a session with no search answers
    // CKR_OPERATION_NOT_INITIALIZED even for null outputs.
    if (session.operation != Operation::Find) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (phObject == nullptr && ulMaxObjectCount != 0) return CKR_ARGUMENTS_BAD;
    *pulObjectCount = 0;
    logDebug("C_FindObjects find object count : " + std::to_string(session.found.size()));
    CK_ULONG written = 0;
    // E.g. with 5 handles found and ulMaxObjectCount 2, successive calls give 2, 2, 1, then 0;
    // findPosition carries the place between calls.
    while (written < ulMaxObjectCount && session.findPosition < session.found.size()) {
      phObject[written++] = session.found[session.findPosition++];
    }
    *pulObjectCount = written;
    logDebug("C_FindObjects find object count return : " + std::to_string(written));
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return sessionEntry("C_FindObjectsFinal", hSession, [&](CoreInstance&, Session& session) -> CK_RV {
    if (session.operation != Operation::Find) return CKR_OPERATION_NOT_INITIALIZED;
    // The found list is kept but cannot be read again until the next C_FindObjectsInit clears it.
    session.operation = Operation::None;
    session.findPosition = 0;
    return CKR_OK;
  });
}

}  // extern "C"
