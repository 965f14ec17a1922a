/*
 * Walks a C_CreateObject template once and copies the class, key type, label, id, certificate
 * value, modulus and two private RSA components into an ImportRequest. Entries without a value are
 * skipped. Only a class or key type that cannot be read as a number ends the walk early.
 */
#include "pkcs11/ImportTemplate.h"

#include "common/Logging.h"
#include "pkcs11/TemplateValues.h"

namespace p11 {

namespace {

// Private components go into SecureBytes rather than Bytes, taking exactly ulValueLen bytes from
// pValue.
secure::SecureBytes secretOf(const CK_ATTRIBUTE& entry) {
  const auto* bytes = static_cast<const unsigned char*>(entry.pValue);
  return secure::SecureBytes(bytes, bytes + entry.ulValueLen);
}

}  // namespace

CK_RV readImportTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count, ImportRequest& request) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = entries[i];
    if (!hasValue(entry)) continue;
    logDebug("C_CreateObject - attrip type : " + std::to_string(entry.type));
    CK_RV outcome = CKR_OK;
    switch (entry.type) {
      case CKA_CLASS: outcome = numberOf(entry, request.objectClass); break;
      case CKA_KEY_TYPE: outcome = numberOf(entry, request.keyType); break;
      case CKA_LABEL: request.label = textOf(entry, kImportLabelLimit); break;
      case CKA_ID: request.objectId = bytesOf(entry, kImportObjectIdLimit); break;
      case CKA_VALUE: request.value = bytesOf(entry); break;
      case CKA_MODULUS: request.modulus = bytesOf(entry); break;
      case CKA_PRIVATE_EXPONENT: request.privateExponent = secretOf(entry); break;
      case CKA_PRIME_1: request.prime1 = secretOf(entry); break;
      default: break;
    }
    // The first failing class or key type stops the walk; fields read before it stay set in
    // `request`.
    if (outcome != CKR_OK) return outcome;
  }
  return CKR_OK;
}

}  // namespace p11
