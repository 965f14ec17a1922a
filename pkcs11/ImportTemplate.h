#pragma once
// What C_CreateObject reads from its template: the object's class, and the certificate or the RSA
// private key components to put on the token.
#include <string>

#include "common/SecureBuffer.h"
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

constexpr size_t kImportLabelLimit = 128;
constexpr size_t kImportObjectIdLimit = 128;
// The core's certificate record holds no more DER than this.
constexpr size_t kCertificateValueLimit = 3072;

struct ImportRequest {
  CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  CK_KEY_TYPE keyType = CKK_RSA;
  std::string label;  // cut to kImportLabelLimit
  Bytes objectId;     // cut to kImportObjectIdLimit
  Bytes value;        // certificate DER, as given (its length is checked by the import)
  Bytes modulus;
  secure::SecureBytes privateExponent;
  secure::SecureBytes prime1;
};

// A later entry of a type replaces an earlier one; unread types are ignored.
// CKR_ATTRIBUTE_VALUE_INVALID for a class or key type that is no CK_ULONG.
CK_RV readImportTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count, ImportRequest& request);

}  // namespace p11
