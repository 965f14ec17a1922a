/*
 * Turns C_GenerateKeyPair's mechanism and two templates into a VelqorKeyPair. The private template
 * is read first: it writes the label and id straight into the pair and notes the key type and the
 * sign and decrypt flags. The public template then adds key type, modulus bits and curve to the
 * same Requested record, so a key type named in both must agree. The mechanism fixes the family,
 * the size or curve picks the core's algorithm code, and usage falls back to signing.
 */
#include "pkcs11/KeyGenerationTemplate.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/Logging.h"
#include "pkcs11/TemplateValues.h"

namespace p11 {

namespace {

constexpr size_t kLabelLimit = 128;
constexpr size_t kObjectIdLimit = 128;
// Usage bits are ORed: a key asked both to sign and to decrypt gets 3.
constexpr uint32_t kSigningUsage = 1;
constexpr uint32_t kDecryptionUsage = 2;

// Pairs a curve's CKA_EC_PARAMS bytes with the core's algorithm code; matching compares the bytes
// whole.
struct Curve {
  Bytes parameters;  // the named curve's DER object identifier
  uint32_t algorithm;
};

const Curve kCurves[] = {
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 5},  // P-256
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 6},                    // P-384
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7},                    // P-521
};

// Optional fields tell an absent attribute from a given one, so defaults and cross-template checks
// know which applies.
struct Requested {
  std::optional<CK_KEY_TYPE> keyType;
  std::optional<CK_ULONG> modulusBits;
  std::optional<Bytes> curve;
  bool sign = false;
  bool decrypt = false;
};

CK_RV readPrivateTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count, Requested& requested, VelqorKeyPair& keyPair) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = entries[i];
    if (!hasValue(entry)) continue;
    if (entry.type == CKA_LABEL) {
      const std::string label = textOf(entry, kLabelLimit);
      // Zeroed first so that a shorter later label leaves no tail of an earlier one; textOf caps
      // the text at kLabelLimit.
      std::memset(keyPair.label, 0, sizeof keyPair.label);
      std::copy(label.begin(), label.end(), keyPair.label);
    } else if (entry.type == CKA_KEY_TYPE) {
      CK_KEY_TYPE keyType = 0;
      if (numberOf(entry, keyType) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
      requested.keyType = keyType;
    } else if (entry.type == CKA_ID) {
      const Bytes id = bytesOf(entry, kObjectIdLimit);
      // A later CKA_ID overwrites the bytes and the stored length.
      std::copy(id.begin(), id.end(), keyPair.objectId);
      keyPair.objectIdLength = static_cast<uint32_t>(id.size());
    } else if (entry.type == CKA_DECRYPT) {
      // A later entry replaces an earlier one, so the last CKA_SIGN or CKA_DECRYPT wins.
      requested.decrypt = flagOf(entry);
    } else if (entry.type == CKA_SIGN) {
      requested.sign = flagOf(entry);
    }
  }
  return CKR_OK;
}

CK_RV readPublicTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count, Requested& requested) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = entries[i];
    if (!hasValue(entry)) continue;
    CK_ULONG number = 0;
    if (entry.type == CKA_KEY_TYPE || entry.type == CKA_MODULUS_BITS) {
      // Only these two attributes are read as CK_ULONG; a value of the wrong size fails the whole
      // template.
      if (numberOf(entry, number) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (entry.type == CKA_KEY_TYPE) {
      // Both templates describe the same pair: they must not name two key types.
      if (requested.keyType && *requested.keyType != number) return CKR_TEMPLATE_INCONSISTENT;
      requested.keyType = number;
    } else if (entry.type == CKA_MODULUS_BITS) {
      requested.modulusBits = number;
    } else if (entry.type == CKA_EC_PARAMS) {
      // The curve bytes are taken whole, with no limit, and matched later against kCurves.
      requested.curve = bytesOf(entry);
    }
  }
  return CKR_OK;
}

CK_RV rsaAlgorithm(const Requested& requested, uint32_t& algorithm) {
  // Without CKA_MODULUS_BITS the pair gets the same code as 2048 bits.
  algorithm = 2;
  if (!requested.modulusBits) return CKR_OK;
  logDebug("C_GenerateKeyPair - modulusBits : " + std::to_string(*requested.modulusBits));
  switch (*requested.modulusBits) {
    case 1024: algorithm = 1; return CKR_OK;
    case 2048: algorithm = 2; return CKR_OK;
    case 3072: algorithm = 3; return CKR_OK;
    case 4096: algorithm = 4; return CKR_OK;
    // Any other size, such as 1536, is refused as an invalid mechanism.
    default: return CKR_MECHANISM_INVALID;
  }
}

CK_RV ecAlgorithm(const Requested& requested, uint32_t& algorithm) {
  // Without CKA_EC_PARAMS the first table row's code is used.
  algorithm = 5;
  if (!requested.curve) return CKR_OK;
  for (const Curve& curve : kCurves) {
    if (curve.parameters == *requested.curve) {
      algorithm = curve.algorithm;
      return CKR_OK;
    }
  }
  // Any other bytes match no row, even those that name a listed curve in another encoding.
  return CKR_MECHANISM_INVALID;
}

}  // namespace

CK_RV readKeyGeneration(CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                        const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, VelqorKeyPair& keyPair) {
  CK_KEY_TYPE family;
  if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    family = CKK_RSA;
  } else if (mechanism == CKM_EC_KEY_PAIR_GEN) {
    family = CKK_EC;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  Requested requested;
  CK_RV read = readPrivateTemplate(privateTemplate, privateCount, requested, keyPair);
  // The public template is read only when the private one succeeded.
  if (read == CKR_OK) read = readPublicTemplate(publicTemplate, publicCount, requested);
  if (read != CKR_OK) return read;
  // Example: CKM_EC_KEY_PAIR_GEN with CKA_KEY_TYPE CKK_RSA in either template fails here.
  if (requested.keyType && *requested.keyType != family) return CKR_TEMPLATE_INCONSISTENT;
  logDebug("C_GenerateKeyPair - keytype : " + std::to_string(family));
  // Only the chosen family's attribute is consulted; for example, CKA_EC_PARAMS sent with the RSA
  // mechanism is ignored.
  const CK_RV chosen = family == CKK_RSA ? rsaAlgorithm(requested, keyPair.algorithm)
                                         : ecAlgorithm(requested, keyPair.algorithm);
  if (chosen != CKR_OK) return chosen;
  keyPair.keyUsage = (requested.sign ? kSigningUsage : 0) | (requested.decrypt ? kDecryptionUsage : 0);
  // When CKA_SIGN and CKA_DECRYPT are both false or absent, the pair is made for signing.
  if (keyPair.keyUsage == 0) keyPair.keyUsage = kSigningUsage;
  return CKR_OK;
}

}  // namespace p11
