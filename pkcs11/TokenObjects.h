#pragma once
// A token's key pairs and certificates seen as Cryptoki objects: their handles and every attribute's
// value. The module keeps no copy of the objects: each call reads the core library's lists.
#include <optional>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/ObjectHandles.h"
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// The handle of a key pair's private or public key object, and of a certificate.
CK_OBJECT_HANDLE handleOf(const std::string& deviceId, ObjectKind kind, const VelqorKeyPair& keyPair);
CK_OBJECT_HANDLE handleOf(const std::string& deviceId, const VelqorCertificate& certificate);

struct TokenObject {
  ObjectKind kind;
  CK_OBJECT_HANDLE handle;
  VelqorKeyPair keyPair;          // keys
  VelqorCertificate certificate;  // certificates
};

struct KeyTypeInfo {
  CK_KEY_TYPE keyType;
  CK_ULONG bits;
  CK_MECHANISM_TYPE generation;
  Bytes ecParams;
};
KeyTypeInfo keyTypeInfo(uint32_t algorithm);
bool isEcAlgorithm(uint32_t algorithm);

// Copies of the core library's cached lists of the token.
std::vector<VelqorKeyPair> keyPairsOf(const std::string& deviceId, void* instance);
std::vector<VelqorCertificate> certificatesOf(const std::string& deviceId, void* instance);

// The object a handle names on that token, as the core library's lists hold it now; nothing for a
// handle never handed out, one of another token, or an object the lists no longer hold.
std::optional<TokenObject> lookUpObject(const std::string& deviceId, CK_OBJECT_HANDLE handle, void* instance);
// The same, logging why a handle names nothing.
std::optional<TokenObject> findObject(const std::string& deviceId, CK_OBJECT_HANDLE handle, void* instance);
// The key pair behind a private-key handle, or a public-key handle too when that is accepted.
std::optional<VelqorKeyPair> findKeyPair(const std::string& deviceId, CK_OBJECT_HANDLE handle, bool publicKeyAccepted,
                                         void* instance);

struct AttributeValue {
  Bytes bytes;             // empty: the attribute is answered with length 0
  bool sensitive = false;  // never handed out
};
AttributeValue attributeOf(const TokenObject& object, CK_ATTRIBUTE_TYPE type, void* instance);

// The public key as SubjectPublicKeyInfo: RSA moduli are wrapped, an EC key in either of the
// core's forms is given the one form.
Bytes publicKeyInfoOf(const VelqorKeyPair& keyPair);

}  // namespace p11
