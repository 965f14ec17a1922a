/*
 * Presents a token's key pairs and certificates as Cryptoki objects. A handle comes from an
 * identity built from the device id, the object kind and the core library's entry. Each key pair
 * gives a private and a public key object that differ only in kind. To resolve a handle, the
 * module turns it back into an identity, fetches the core's current lists again and finds the
 * entry whose identity is equal. Attribute values are built on each request, by kind, as
 * native-layout bytes.
 */
#include "pkcs11/TokenObjects.h"

#include <cstring>

#include "common/Logging.h"
#include "pkcs11/EcPublicKey.h"
#include "pkcs11/KeyEncoding.h"
#include "platform/core_call.h"

using platform::inCore;

namespace p11 {

namespace {

const Bytes kPublicExponent = {0x01, 0x00, 0x01};

Bytes boolean(bool value) { return Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)}; }

// Native byte order and CK_ULONG width, the same form numberOf in TemplateValues reads back.
Bytes number(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Stops at the first NUL or at the field's capacity, so a label that fills its array with no
// terminator is still read only within the array.
Bytes text(const char* field, size_t capacity) { return Bytes(field, field + strnlen(field, capacity)); }

Bytes bytesOf(const uint8_t* data, uint32_t length, size_t capacity) {
  // The core's length is clamped to the array's size, so a length larger than the field never
  // reads past it.
  return Bytes(data, data + std::min<size_t>(length, capacity));
}

Bytes publicKeyBytes(const VelqorKeyPair& keyPair) {
  return bytesOf(keyPair.publicKey, keyPair.publicKeyLength, sizeof keyPair.publicKey);
}

// The byte length of a coordinate is the bit size rounded up: 256 gives 32 and 521 gives 66.
EcCurve curveOf(const KeyTypeInfo& info) { return {info.ecParams, (info.bits + 7) / 8}; }

AttributeValue certificateAttribute(const TokenObject& object, CK_ATTRIBUTE_TYPE type, void* instance) {
  const VelqorCertificate& certificate = object.certificate;
  const Bytes der = bytesOf(certificate.certificate, certificate.certificateLength, sizeof certificate.certificate);
  const int derLength = static_cast<int>(der.size());
  switch (type) {
    case CKA_CLASS: return {number(CKO_CERTIFICATE)};
    case CKA_TOKEN: return {boolean(true)};
    case CKA_PRIVATE: return {boolean(false)};
    case CKA_LABEL: return {text(certificate.label, sizeof certificate.label)};
    case CKA_VALUE: return {der};
    case CKA_OBJECT_ID: return {number(object.handle)};
    case CKA_CERTIFICATE_TYPE: return {number(CKC_X_509)};
    case CKA_ISSUER:
      // Issuer, serial number and subject are not stored. For each request the core library parses
      // them from the DER.
      return {inCore(velqor_getCertificateIssuer, der.data(), derLength, instance)};
    case CKA_SERIAL_NUMBER:
      return {inCore(velqor_getCertificateSerialDER, der.data(), derLength, instance)};
    case CKA_TRUSTED: return {boolean(true)};
    case CKA_KEY_TYPE: return {number(0)};
    case CKA_SUBJECT:
      return {inCore(velqor_getCertificateSubject, der.data(), derLength, instance)};
    case CKA_ID: return {bytesOf(certificate.objectId, certificate.objectIdLength, sizeof certificate.objectId)};
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_SIGN:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE: return {boolean(false)};
    case CKA_MODULUS: return {der};
    case CKA_MODULUS_BITS: return {number(2048)};
    case CKA_PUBLIC_EXPONENT: return {kPublicExponent};
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_MODIFIABLE: return {boolean(true)};
    case CKA_KEY_GEN_MECHANISM: return {number(0)};
    default: return {};
  }
}

AttributeValue keyAttribute(const TokenObject& object, CK_ATTRIBUTE_TYPE type) {
  const VelqorKeyPair& keyPair = object.keyPair;
  const bool isPrivate = object.kind == ObjectKind::PrivateKey;
  const KeyTypeInfo info = keyTypeInfo(keyPair.algorithm);
  // Bit 1 of keyUsage enables signing and verifying, and bit 2 enables decryption and encryption.
  // Each one is then split between the private and the public object below.
  const bool signs = (keyPair.keyUsage & 1) != 0;
  const bool decrypts = (keyPair.keyUsage & 2) != 0;
  switch (type) {
    case CKA_CLASS: return {number(isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)};
    case CKA_TOKEN: return {boolean(true)};
    case CKA_PRIVATE: return {boolean(isPrivate)};
    case CKA_LABEL: return {text(keyPair.label, sizeof keyPair.label)};
    case CKA_VALUE:
      // A private key's value has no bytes and is marked sensitive, so its value is never handed
      // out.
      if (isPrivate) return {{}, true};
      // An EC public key is answered as a SubjectPublicKeyInfo built for its curve, and an RSA
      // public key as the core's raw key bytes.
      if (info.keyType == CKK_EC) return {ecSubjectPublicKeyInfo(publicKeyBytes(keyPair), curveOf(info))};
      return {publicKeyBytes(keyPair)};
    case CKA_OBJECT_ID: return {number(object.handle)};
    case CKA_CERTIFICATE_TYPE: return {number(0)};
    case CKA_TRUSTED: return {boolean(true)};
    case CKA_KEY_TYPE: return {number(info.keyType)};
    case CKA_ID: return {bytesOf(keyPair.objectId, keyPair.objectIdLength, sizeof keyPair.objectId)};
    case CKA_SENSITIVE: return {boolean(isPrivate)};
    case CKA_ENCRYPT: return {boolean(!isPrivate && decrypts)};
    case CKA_DECRYPT: return {boolean(isPrivate && decrypts)};
    case CKA_SIGN: return {boolean(isPrivate && signs)};
    case CKA_VERIFY: return {boolean(!isPrivate && signs)};
    case CKA_WRAP:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE: return {boolean(false)};
    case CKA_MODULUS:
      // EC keys have no modulus, and RSA keys have no EC point. The empty answer gives length 0.
      if (info.keyType == CKK_EC) return {};
      return {publicKeyBytes(keyPair)};
    case CKA_MODULUS_BITS: return {number(info.bits)};
    case CKA_PUBLIC_EXPONENT: return {kPublicExponent};
    case CKA_EXTRACTABLE: return {boolean(!isPrivate)};
    case CKA_LOCAL: return {boolean(true)};
    case CKA_KEY_GEN_MECHANISM: return {number(info.generation)};
    case CKA_MODIFIABLE: return {boolean(false)};
    // ecParams is empty for RSA types, so this gives length 0 for them.
    case CKA_EC_PARAMS: return {info.ecParams};
    case CKA_EC_POINT:
      if (info.keyType != CKK_EC) return {};
      return {ecPointAttribute(publicKeyBytes(keyPair), curveOf(info))};
    default: return {};
  }
}

}  // namespace

CK_OBJECT_HANDLE handleOf(const std::string& deviceId, ObjectKind kind, const VelqorKeyPair& keyPair) {
  return objectHandle(keyIdentity(deviceId, kind, keyPair));
}

CK_OBJECT_HANDLE handleOf(const std::string& deviceId, const VelqorCertificate& certificate) {
  return objectHandle(certificateIdentity(deviceId, certificate));
}

// Algorithms 1 to 4 map to RSA keys of 1024, 2048, 3072 and 4096 bits. Algorithms 5 to 7 map to EC
// keys of 256, 384 and 521 bits, each with its DER curve parameters. Any other value is treated as
// 2048-bit RSA.
KeyTypeInfo keyTypeInfo(uint32_t algorithm) {
  switch (algorithm) {
    case 1: return {CKK_RSA, 1024, CKM_RSA_PKCS_KEY_PAIR_GEN, {}};
    case 2: return {CKK_RSA, 2048, CKM_RSA_PKCS_KEY_PAIR_GEN, {}};
    case 3: return {CKK_RSA, 3072, CKM_RSA_PKCS_KEY_PAIR_GEN, {}};
    case 4: return {CKK_RSA, 4096, CKM_RSA_PKCS_KEY_PAIR_GEN, {}};
    case 5: return {CKK_EC, 256, CKM_EC_KEY_PAIR_GEN, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}};
    case 6: return {CKK_EC, 384, CKM_EC_KEY_PAIR_GEN, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}};
    case 7: return {CKK_EC, 521, CKM_EC_KEY_PAIR_GEN, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}};
    default: return {CKK_RSA, 2048, CKM_RSA_PKCS_KEY_PAIR_GEN, {}};
  }
}

// Must cover the same range as the EC rows of keyTypeInfo. If one changes without the other,
// publicKeyInfoOf picks the wrong encoding.
bool isEcAlgorithm(uint32_t algorithm) { return algorithm >= 5 && algorithm <= 7; }

std::vector<VelqorKeyPair> keyPairsOf(const std::string& deviceId, void* instance) {
  return inCore(velqor_getKeyPairList, deviceId.c_str(), instance);
}

std::vector<VelqorCertificate> certificatesOf(const std::string& deviceId, void* instance) {
  return inCore(velqor_getCertificateList, deviceId.c_str(), instance);
}

// A handle of another device is refused before any list is fetched. A kind of Certificate searches
// the certificate list, and either key kind searches the key pair list. An entry the core no
// longer lists gives nothing even though its handle was handed out.
std::optional<TokenObject> lookUpObject(const std::string& deviceId, CK_OBJECT_HANDLE handle, void* instance) {
  std::optional<ObjectIdentity> identity = objectIdentity(handle);
  if (!identity || identity->deviceId != deviceId) return std::nullopt;
  // Only the member that matches the kind is filled in. The other one stays value-initialised.
  TokenObject object{identity->kind, handle, {}, {}};
  if (identity->kind == ObjectKind::Certificate) {
    for (const VelqorCertificate& certificate : certificatesOf(deviceId, instance)) {
      if (certificateIdentity(deviceId, certificate) == *identity) {
        object.certificate = certificate;
        return object;
      }
    }
    return std::nullopt;
  }
  for (const VelqorKeyPair& keyPair : keyPairsOf(deviceId, instance)) {
    if (keyIdentity(deviceId, identity->kind, keyPair) == *identity) {
      object.keyPair = keyPair;
      return object;
    }
  }
  return std::nullopt;
}

std::optional<TokenObject> findObject(const std::string& deviceId, CK_OBJECT_HANDLE handle, void* instance) {
  std::optional<ObjectIdentity> identity = objectIdentity(handle);
  // A handle that decodes to no identity is logged differently from one whose object has gone, so
  // the two failures can be told apart in the log.
  if (!identity) {
    logError("Input hobject not valid in get attribute : " + std::to_string(handle));
    return std::nullopt;
  }
  std::optional<TokenObject> object = lookUpObject(deviceId, handle, instance);
  if (!object) {
    const bool isCertificate = identity->kind == ObjectKind::Certificate;
    logError(std::string(isCertificate ? "Certificate" : "Key pair") + " not found in get attribute : " +
             std::to_string(handle));
  }
  return object;
}

std::optional<VelqorKeyPair> findKeyPair(const std::string& deviceId, CK_OBJECT_HANDLE handle, bool publicKeyAccepted,
                                         void* instance) {
  std::optional<TokenObject> object = lookUpObject(deviceId, handle, instance);
  // Certificate handles never yield a key pair. Public-key handles yield one only when
  // publicKeyAccepted is set.
  if (!object || object->kind == ObjectKind::Certificate) return std::nullopt;
  if (object->kind == ObjectKind::PublicKey && !publicKeyAccepted) return std::nullopt;
  return object->keyPair;
}

AttributeValue attributeOf(const TokenObject& object, CK_ATTRIBUTE_TYPE type, void* instance) {
  if (object.kind == ObjectKind::Certificate) return certificateAttribute(object, type, instance);
  return keyAttribute(object, type);
}

Bytes publicKeyInfoOf(const VelqorKeyPair& keyPair) {
  Bytes key = publicKeyBytes(keyPair);
  if (isEcAlgorithm(keyPair.algorithm)) return ecSubjectPublicKeyInfo(key, curveOf(keyTypeInfo(keyPair.algorithm)));
  return buildRsaPublicKeyInfo(key, kPublicExponent);
}

}  // namespace p11
