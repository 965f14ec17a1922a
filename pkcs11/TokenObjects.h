#pragma once
// A token's key pairs and certificates seen as Cryptoki objects: handles computed from the core
// library's ids, and every attribute's value. The module keeps no object store of its own.
#include <optional>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

enum class ObjectKind { PrivateKey, PublicKey, Certificate };

struct ObjectHandle {
  ObjectKind kind;
  uint32_t id;
};

// The kind and core id a handle names, checked in full width; nothing for a handle outside the
// three ranges.
std::optional<ObjectHandle> classifyHandle(CK_OBJECT_HANDLE handle);
CK_OBJECT_HANDLE handleOf(ObjectKind kind, uint32_t id);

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
std::optional<VelqorKeyPair> findKeyPairById(const std::string& deviceId, uint32_t id, void* instance);
std::optional<VelqorCertificate> findCertificateById(const std::string& deviceId, uint32_t id, void* instance);

std::optional<TokenObject> findObject(const std::string& deviceId, CK_OBJECT_HANDLE handle, void* instance);

struct AttributeValue {
  Bytes bytes;             // empty: the attribute is answered with length 0
  bool sensitive = false;  // never handed out
};
AttributeValue attributeOf(const TokenObject& object, CK_ATTRIBUTE_TYPE type, void* instance);

// The public key as SubjectPublicKeyInfo: RSA moduli are wrapped, an EC key in either of the
// core's forms is given the one form.
Bytes publicKeyInfoOf(const VelqorKeyPair& keyPair);

}  // namespace p11
