// The container queries: CardGetContainerInfo, CardGetContainerProperty, CardSetContainerProperty,
// and the public-key blobs they hand out.
#include <algorithm>
#include <cstring>

#include "minidriver/Exports.h"
#include "minidriver/DebugLog.h"
#include "minidriver/PublicKeyBlob.h"

namespace minidriver {

// Lays out a CryptoAPI public-key blob: a BLOBHEADER, then an RSAPUBKEY with the exponent fixed at
// 65537, then the modulus byte-reversed into little-endian order. A 256-byte modulus gives a bit
// length of 2048 and a blob of 8 + 12 + 256 = 276 bytes.
DWORD buildPublicKeyBlob(PCARD_DATA cardData, const uint8_t* modulus, size_t modulusLength, bool isKeyExchange,
                         PBYTE* blob, DWORD* blobLength) {
  if (cardData == nullptr || modulus == nullptr || blob == nullptr || blobLength == nullptr) {
    debugLine("invalid param ");
    return ERROR_INVALID_PARAMETER;
  }
  const size_t size = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + modulusLength;
  // The blob comes from the provider's allocator through cspAlloc and is handed out in *blob; this
  // function keeps no reference to it.
  auto* bytes = static_cast<PBYTE>(cspAlloc(cardData, size));
  if (bytes == nullptr) {
    debugLine("no memory");
    return SCARD_E_NO_MEMORY;
  }
  // The key-exchange flag alone picks the algorithm: CALG_RSA_KEYX for exchange keys and
  // CALG_RSA_SIGN for every other key.
  BLOBHEADER header{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, isKeyExchange ? CALG_RSA_KEYX : CALG_RSA_SIGN};
  RSAPUBKEY rsa{RSA1_MAGIC, static_cast<DWORD>(modulusLength * 8), 65537};
  std::memcpy(bytes, &header, sizeof header);
  std::memcpy(bytes + sizeof header, &rsa, sizeof rsa);
  std::reverse_copy(modulus, modulus + modulusLength, bytes + sizeof header + sizeof rsa);
  *blob = bytes;
  *blobLength = static_cast<DWORD>(size);
  return SCARD_S_SUCCESS;
}

namespace {

// The modulus length is the key pair's public-key length, so the blob's bit length follows the
// key.
DWORD blobOf(PCARD_DATA cardData, const VelqorKeyPair& pair, PBYTE* blob, DWORD* length) {
  return buildPublicKeyBlob(cardData, pair.publicKey, publicKeyLengthOf(pair), isKeyExchangeKey(pair), blob, length);
}

// Frees whatever blobs were made and resets the pointers and lengths, so a failed call leaves no
// blob in the caller's record.
void releaseBlobs(PCARD_DATA cardData, CONTAINER_INFO& info) {
  cspFree(cardData, info.pbSigPublicKey);
  cspFree(cardData, info.pbKeyExPublicKey);
  info.pbSigPublicKey = info.pbKeyExPublicKey = nullptr;
  info.cbSigPublicKey = info.cbKeyExPublicKey = 0;
}

DWORD containerInfo(PCARD_DATA cardData, BYTE index, DWORD flags, PCONTAINER_INFO info) {
  if (cardData == nullptr || info == nullptr) {
    logError("Invalid parameters");
    return ERROR_INVALID_PARAMETER;
  }
  if (flags != 0) {
    logError("dwFlags must be zero");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("Provider context is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  ContextView view = viewOf(*context);
  debugLine("=== CardGetContainerInfo: serial=[" + view.serial + "] containerIndex=" + std::to_string(index) +
           " containerListSize=" + std::to_string(view.containers.size()));
  // The index is a byte, so any value from 0 to 255 beyond the list is refused here.
  if (index >= view.containers.size()) {
    logError("Invalid container index: " + std::to_string(index));
    return SCARD_E_NO_KEY_CONTAINER;
  }
  // The caller's dwVersion survives the wipe; every other field, stale blob pointers included, is
  // zeroed before filling.
  const DWORD version = info->dwVersion;
  std::memset(info, 0, sizeof *info);
  info->dwVersion = version;
  debugLine("CardGetContainerInfo Container index " + std::to_string(index));
  // The first key of each kind fills its slot and later keys of that kind are skipped. A key that
  // is neither exchange nor signature is skipped, and the loop ends once both slots are filled.
  for (const VelqorKeyPair& pair : view.containers[index].keyPairs) {
    if (info->pbSigPublicKey && info->pbKeyExPublicKey) break;
    bool exchange = isKeyExchangeKey(pair);
    PBYTE* blob = exchange ? &info->pbKeyExPublicKey : &info->pbSigPublicKey;
    DWORD* length = exchange ? &info->cbKeyExPublicKey : &info->cbSigPublicKey;
    if (*blob || (!exchange && !isSignatureKey(pair))) continue;
    DWORD result = blobOf(cardData, pair, blob, length);
    // On a failed export both slots are freed, including one filled by an earlier key, and the
    // error is returned.
    if (result != SCARD_S_SUCCESS) {
      debugLine("export public key blob failed");
      releaseBlobs(cardData, *info);
      return result;
    }
  }
  debugLine("CardGetContainerInfo exit: SigLen=" + std::to_string(info->cbSigPublicKey) +
           ", KeyExLen=" + std::to_string(info->cbKeyExPublicKey));
  return SCARD_S_SUCCESS;
}

// The property names are compared as whole UTF-16 strings, so a match is exact and case-sensitive.
const std::u16string kContainerInfoProperty = u"Container Info";
const std::u16string kPinIdentifierProperty = u"PIN Identifier";

DWORD getContainerProperty(PCARD_DATA cardData, BYTE index, LPCWSTR property, PBYTE data, DWORD room,
                           PDWORD length) {
  debugLine("CardGetContainerProperty bContainerIndex :: " + std::to_string(index));
  if (cardData == nullptr || property == nullptr || length == nullptr) {
    logError("CardGetContainerProperty: invalid parameter(s)");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("CardGetContainerProperty: provider context is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  ContextView view = viewOf(*context);
  debugLine("CardGetContainerProperty container list size :: " + std::to_string(view.containers.size()));
  debugLine("Container count = " + std::to_string(view.containers.size()));
  if (index >= view.containers.size()) {
    logError("Invalid container index: " + std::to_string(index) + " max=" + std::to_string(view.containers.size()));
    return SCARD_E_NO_KEY_CONTAINER;
  }
  const std::u16string name(property);
  if (name == kContainerInfoProperty) {
    *length = sizeof(CONTAINER_INFO);
    if (data == nullptr || room < sizeof(CONTAINER_INFO)) {
      debugLine("CardGetContainerProperty: buffer too small for CONTAINER_INFO");
      return ERROR_INSUFFICIENT_BUFFER;
    }
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    // Every key pair is exported, not just the first of each kind as in containerInfo. Any key
    // that is not an exchange key goes to the signature slot, whatever its kind.
    for (const VelqorKeyPair& pair : view.containers[index].keyPairs) {
      bool exchange = isKeyExchangeKey(pair);
      PBYTE blob = nullptr;
      DWORD blobLength = 0;
      DWORD result = blobOf(cardData, pair, &blob, &blobLength);
      if (result != SCARD_S_SUCCESS) {
        debugLine("export public key blob failed");
        releaseBlobs(cardData, info);
        return result;
      }
      PBYTE& slot = exchange ? info.pbKeyExPublicKey : info.pbSigPublicKey;
      cspFree(cardData, slot);  // a later key of the same kind replaces the earlier one
      slot = blob;
      (exchange ? info.cbKeyExPublicKey : info.cbSigPublicKey) = blobLength;
      debugLine(std::string(exchange ? "CardGetContainerProperty: KeyEx public key length = "
                                    : "CardGetContainerProperty: Sig public key length = ") +
               std::to_string(blobLength));
    }
    // The copied CONTAINER_INFO carries the blob pointers themselves; the blobs stay allocated for
    // the caller, who owns them from here.
    std::memcpy(data, &info, sizeof info);
    debugLine("CardGetContainerProperty: returning CONTAINER_INFO for index " + std::to_string(index));
    return SCARD_S_SUCCESS;
  }
  if (name == kPinIdentifierProperty) {
    *length = sizeof(PIN_ID);
    if (data == nullptr || room < sizeof(PIN_ID)) {
      debugLine("CardGetContainerProperty: buffer too small for PIN identifier");
      return ERROR_INSUFFICIENT_BUFFER;
    }
    // Every container reports the user role, whatever its index.
    const PIN_ID user = ROLE_USER;
    std::memcpy(data, &user, sizeof user);
    debugLine("CardGetContainerProperty: CCP_PIN_IDENTIFIER = ROLE_USER");
    return SCARD_S_SUCCESS;
  }
  debugLine("CardGetContainerProperty: unsupported property requested");
  return SCARD_E_UNSUPPORTED_FEATURE;
}

DWORD setContainerProperty(PCARD_DATA cardData, BYTE index, LPCWSTR property, PBYTE data, DWORD length,
                           DWORD flags) {
  debugLine("dwflaogs :: " + std::to_string(flags));
  // Unlike the getter, a null data pointer is refused before the property name is even looked at.
  if (cardData == nullptr || property == nullptr || data == nullptr) {
    logError("CardSetContainerProperty: invalid parameter(s)");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("CardSetContainerProperty: provider context is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  // The index is checked against the context's container count, then the property name, then the
  // buffer size, each failure with its own error.
  if (index >= containerCountOf(*context)) {
    logError("CardSetContainerProperty: invalid container index " + std::to_string(index));
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (std::u16string(property) != kPinIdentifierProperty) {
    debugLine("CardSetContainerProperty: unsupported property = " + narrowed(property));
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  if (length < sizeof(PIN_ID)) {
    logError("CardSetContainerProperty: buffer too small for PIN identifier");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  PIN_ID value = 0;
  std::memcpy(&value, data, sizeof value);
  debugLine("CardSetContainerProperty: set PIN identifier for container " + std::to_string(index) + " = " +
           std::to_string(value));
  return SCARD_S_SUCCESS;
}

}  // namespace
}  // namespace minidriver

using namespace minidriver;

DWORD WINAPI CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                  PCONTAINER_INFO pContainerInfo) {
  return guarded("CardGetContainerInfo",
                 [&] { return containerInfo(pCardData, bContainerIndex, dwFlags, pContainerInfo); });
}

// The last parameter, the flags, is unnamed and not passed on.
DWORD WINAPI CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                                      DWORD cbData, PDWORD pdwDataLen, DWORD) {
  return guarded("CardGetContainerProperty", [&] {
    return getContainerProperty(pCardData, bContainerIndex, wszProperty, pbData, cbData, pdwDataLen);
  });
}

DWORD WINAPI CardSetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                                      DWORD cbDataLen, DWORD dwFlags) {
  return guarded("CardSetContainerProperty", [&] {
    return setContainerProperty(pCardData, bContainerIndex, wszProperty, pbData, cbDataLen, dwFlags);
  });
}
