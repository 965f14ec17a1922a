/*
 * Turns a C_FindObjectsInit template into byte criteria and runs them over a token's key pairs and
 * certificates. readSearchTemplate copies each entry and trims a label at its terminator.
 * searchObjects builds one TokenObject per candidate, gives it its handle through handleOf, and
 * keeps the handles whose attributes pass matches. With an empty template every object the session
 * may see is found.
 */
#include "pkcs11/ObjectSearch.h"

#include <cstring>

#include "common/Logging.h"
#include "common/Utils.h"

namespace p11 {

CK_RV readSearchTemplate(CK_ATTRIBUTE_PTR entries, CK_ULONG count, std::vector<SearchCriterion>& criteria) {
  criteria.clear();
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = entries[i];
    // An entry without a value is rejected outright rather than taken as a wildcard.
    if (entry.pValue == nullptr || entry.ulValueLen == 0 || entry.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    logDebug("Find object init type : " + std::to_string(entry.type));
    const auto* bytes = static_cast<const unsigned char*>(entry.pValue);
    Bytes value(bytes, bytes + entry.ulValueLen);
    if (entry.type == CKA_CLASS) {
      // The class is only size-checked and logged here; it is then matched as raw bytes like any
      // other attribute.
      if (entry.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
      CK_ULONG objectClass = 0;
      std::memcpy(&objectClass, bytes, sizeof objectClass);
      logDebug("Find object class : " + std::to_string(objectClass));
    } else if (entry.type == CKA_LABEL) {
      // A label given as a C string ends at its terminator.
      value.resize(strnlen(reinterpret_cast<const char*>(bytes), entry.ulValueLen));
    } else if (entry.type == CKA_ID) {
      logDebug("Find init id : " + Utils().bytesToHex(value.data(), static_cast<int>(value.size())));
    }
    criteria.push_back({entry.type, std::move(value)});
  }
  return CKR_OK;
}

bool matches(const TokenObject& object, const std::vector<SearchCriterion>& criteria, void* instance) {
  for (const SearchCriterion& criterion : criteria) {
    AttributeValue actual = attributeOf(object, criterion.type, instance);
    // A sensitive attribute, or one the object has no value for, never matches, even a template
    // value equal to it, so such attributes cannot be searched on.
    if (actual.sensitive || actual.bytes.empty() || actual.bytes != criterion.value) return false;
  }
  return true;
}

std::vector<CK_OBJECT_HANDLE> searchObjects(const std::string& deviceId, const std::vector<VelqorKeyPair>& keyPairs,
                                            const std::vector<VelqorCertificate>& certificates,
                                            const std::vector<SearchCriterion>& criteria, bool loggedIn,
                                            void* instance) {
  std::vector<CK_OBJECT_HANDLE> publicKeys, privateKeys, certificateHandles;
  // One TokenObject is reused for every candidate; kind, handle and the relevant record are set
  // afresh before each match.
  TokenObject object{ObjectKind::PublicKey, 0, {}, {}};
  for (const VelqorKeyPair& keyPair : keyPairs) {
    object.keyPair = keyPair;
    object.kind = ObjectKind::PublicKey;
    object.handle = handleOf(deviceId, ObjectKind::PublicKey, keyPair);
    if (matches(object, criteria, instance)) publicKeys.push_back(object.handle);
    // Without a login the pair's private key is neither matched nor given a handle.
    if (!loggedIn) continue;
    object.kind = ObjectKind::PrivateKey;
    object.handle = handleOf(deviceId, ObjectKind::PrivateKey, keyPair);
    if (matches(object, criteria, instance)) privateKeys.push_back(object.handle);
  }
  object.kind = ObjectKind::Certificate;
  // Cleared so that no key-pair data from the last pair stays in the object while certificates are
  // matched.
  object.keyPair = VelqorKeyPair();
  for (const VelqorCertificate& certificate : certificates) {
    object.certificate = certificate;
    object.handle = handleOf(deviceId, certificate);
    if (matches(object, criteria, instance)) certificateHandles.push_back(object.handle);
  }
  // Concatenation gives the order public keys, private keys, certificates, each kept in list
  // order.
  std::vector<CK_OBJECT_HANDLE> found = std::move(publicKeys);
  found.insert(found.end(), privateKeys.begin(), privateKeys.end());
  found.insert(found.end(), certificateHandles.begin(), certificateHandles.end());
  return found;
}

}  // namespace p11
