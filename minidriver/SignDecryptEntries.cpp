// CardSignData and CardRSADecrypt: the token signs and decrypts through the core library with the
// token's cached PIN; the provider's buffers are little-endian, the token's big-endian.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "common/SecureBuffer.h"
#include "minidriver/Exports.h"
#include "minidriver/DebugLog.h"
#include "platform/core_call.h"

using platform::inCore;

namespace minidriver {
namespace {

// Room for the largest signature the core library can write (it does not check the room given).
constexpr size_t kSignatureScratch = 1024;

// modulusBytesOf gives 0 for an algorithm it does not know. The 256 that replaces it is both the
// size reported for CARD_BUFFER_SIZE_ONLY and the upper bound a returned signature length may
// reach.
int modulusBytesForSigning(const VelqorKeyPair& pair) {
  int n = modulusBytesOf(pair.algorithm);
  if (n == 0) {
    logError("CardSignData: unknown key algorithm, defaulting to 256 bytes");
    n = 256;
  }
  debugLine("CardSignData: modulus size determined = " + std::to_string(n));
  return n;
}

// A zero handle lends nothing. Callers clear the lent handle afterwards, while still holding the
// device mutex.
void lendHandle(PCARD_DATA cardData) {
  if (cardData->hScard) inCore(velqor_setExternalSmartcardHandle, reinterpret_cast<void*>(cardData->hScard));
}

DWORD signData(PCARD_DATA cardData, PCARD_SIGNING_INFO info) {
  if (cardData == nullptr || info == nullptr || info->pbData == nullptr) {
    logError("CardSignData: invalid parameters");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("CardSignData: provider context is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  // Cleared before any later exit, so a failed call never leaves the caller a stale pointer or
  // length.
  info->pbSignedData = nullptr;
  info->cbSignedData = 0;
  ContextView view = viewOf(*context);
  const size_t index = info->bContainerIndex;
  debugLine("=== CardSignData: serial=[" + view.serial + "] containerIndex=" + std::to_string(index) +
           " containerListSize=" + std::to_string(view.containers.size()) +
           " userPinAuth=" + std::to_string(view.userAuthenticated));
  if (index >= view.containers.size()) {
    logError("CardSignData: invalid container index");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (view.containers[index].keyPairs.empty()) {
    logError("CardSignData: container has no keys");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  // Only the container's first key pair is ever used.
  const VelqorKeyPair& pair = view.containers[index].keyPairs.front();
  debugLine("CardSignData: using container[" + std::to_string(index) + "] credId=" +
           hexOf(pair.credentialId, sizeof pair.credentialId) + ", usage=" + std::to_string(pair.keyUsage) +
           ", alg=" + std::to_string(pair.algorithm));
  const int n = modulusBytesForSigning(pair);
  // Checked before the size-only branch too, so a missing allocator fails even a query that would
  // allocate nothing.
  if (cardData->pfnCspAlloc == nullptr) {
    logError("CardSignData: allocator not available");
    return ERROR_INVALID_PARAMETER;
  }
  // Reports the modulus size, not a measured signature, so the caller is told the largest length
  // it can receive.
  if (info->dwSigningFlags & CARD_BUFFER_SIZE_ONLY) {
    info->cbSignedData = static_cast<DWORD>(n);
    debugLine("CardSignData: buffer size only -> " + std::to_string(n));
    return SCARD_S_SUCCESS;
  }
  debugLine("CardSignData: hash length=" + std::to_string(info->cbData));
  std::string pin = getCachedPin(view.serial);
  secure::WipeOnExit wipePin{&pin};
  unsigned char scratch[kSignatureScratch];
  int length = 0;
  int result;
  {
    // The mutex spans lending, signing and clearing, so no other call under the same mutex can
    // swap or clear the lent handle in between.
    platform::HeldAcrossCoreCalls io(deviceIoMutex());
    lendHandle(cardData);
    result = inCore(velqor_signHash, view.serial.c_str(), pair.credentialId, pin.c_str(), info->pbData,
                    static_cast<int>(info->cbData), scratch, &length, false, nullptr);
    inCore(velqor_clearExternalSmartcardHandle);
  }
  if (result != 0) {
    logError("CardSignData: velqor_signHash failed, ret=" + std::to_string(result));
    return SCARD_E_INVALID_PARAMETER;
  }
  // For example, with n = 256 a length of 300 is rejected. This also keeps the reverse_copy below
  // within the n-byte block.
  if (length <= 0 || length > n) {
    logError("CardSignData: invalid signature length " + std::to_string(length));
    return SCARD_E_INVALID_PARAMETER;
  }
  debugLine("CardSignData: success, signature length=" + std::to_string(length));
  // Allocated only once nothing else can fail, so no path leaves a provider block behind.
  auto* out = static_cast<PBYTE>(cspAlloc(cardData, static_cast<size_t>(n)));
  if (out == nullptr) {
    logError("CardSignData: allocation failed");
    return SCARD_E_NO_MEMORY;
  }
  // Turns the token's big-endian signature into the provider's little-endian order: bytes 01 02 03
  // become 03 02 01.
  std::reverse_copy(scratch, scratch + length, out);
  info->pbSignedData = out;
  info->cbSignedData = static_cast<DWORD>(length);
  return SCARD_S_SUCCESS;
}

// Used only to name the padding in the debug log.
std::string paddingName(DWORD padding) {
  switch (padding) {
    case CARD_PADDING_NONE: return "NONE";
    case CARD_PADDING_PKCS1: return "PKCS1";
    case CARD_PADDING_OAEP: return "OAEP";
    default: return "UNKNOWN(" + std::to_string(padding) + ")";
  }
}

// Any spec other than AT_SIGNATURE is checked as key exchange; rsaDecrypt lets only AT_KEYEXCHANGE
// reach that branch.
bool keyFitsSpec(const VelqorKeyPair& pair, DWORD keySpec) {
  return keySpec == AT_SIGNATURE ? isSignatureKey(pair) : isKeyExchangeKey(pair);
}

DWORD rsaDecrypt(PCARD_DATA cardData, PCARD_RSA_DECRYPT_INFO info) {
  if (cardData == nullptr || info == nullptr || info->pbData == nullptr) {
    logError("CardRSADecrypt: invalid parameters");
    return ERROR_INVALID_PARAMETER;
  }
  // Version-one records are refused only when the card data is version seven or later.
  if (info->dwVersion < CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO && cardData->dwVersion >= CARD_DATA_VERSION_SEVEN) {
    logError("CardRSADecrypt: version mismatch");
    return ERROR_REVISION_MISMATCH;
  }
  // A version-1 record ends before the padding fields.
  if (info->dwVersion >= CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO) {
    debugLine("CardRSADecrypt: PaddingType=" + paddingName(info->dwPaddingType));
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("CardRSADecrypt: provider context is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  ContextView view = viewOf(*context);
  const size_t index = info->bContainerIndex;
  if (index >= view.containers.size()) {
    logError("CardRSADecrypt: invalid container index");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (info->dwKeySpec != AT_KEYEXCHANGE && info->dwKeySpec != AT_SIGNATURE) {
    logError("CardRSADecrypt: invalid dwKeySpec");
    return ERROR_INVALID_PARAMETER;
  }
  if (view.containers[index].keyPairs.empty()) {
    logError("CardRSADecrypt: container has no keys");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  const VelqorKeyPair& pair = view.containers[index].keyPairs.front();
  if (!keyFitsSpec(pair, info->dwKeySpec)) {
    logError("CardRSADecrypt: key usage does not match dwKeySpec");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  debugLine("CardRSADecrypt: containerIndex=" + std::to_string(index) + ", dwKeySpec=" + std::to_string(info->dwKeySpec));
  debugLine("CardRSADecrypt: credentialId=" + hexOf(pair.credentialId, sizeof pair.credentialId));
  // Reverses a copy into big-endian order, so pbData stays intact until it receives the plaintext.
  std::vector<unsigned char> cipher(info->pbData, info->pbData + info->cbData);
  std::reverse(cipher.begin(), cipher.end());
  std::string pin = getCachedPin(view.serial);
  secure::WipeOnExit wipePin{&pin};
  // Allocated by the core call and released here with delete[] on every path after it.
  unsigned char* plain = nullptr;
  int plainLength = 0;
  int result;
  {
    platform::HeldAcrossCoreCalls io(deviceIoMutex());
    lendHandle(cardData);
    result = inCore(velqor_decrypt, view.serial.c_str(), pair.credentialId, pin.c_str(), cipher.data(),
                    static_cast<int>(cipher.size()), &plain, &plainLength, false, nullptr);
    inCore(velqor_clearExternalSmartcardHandle);
  }
  if (result != 0) {
    logError("CardRSADecrypt: velqor_decrypt failed, ret=" + std::to_string(result));
    delete[] plain;
    return SCARD_E_INVALID_PARAMETER;
  }
  // The plaintext must fit where the ciphertext was, since pbData is reused and cbData is its
  // size. A negative length, or a positive length with no buffer, is refused too.
  if (plainLength < 0 || (plainLength > 0 && plain == nullptr) || static_cast<DWORD>(plainLength) > info->cbData) {
    logError("CardRSADecrypt: decrypted length larger than buffer");
    if (plain) OPENSSL_cleanse(plain, static_cast<size_t>(std::max(plainLength, 0)));
    delete[] plain;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  // Written back in place and reversed to little-endian. For example, a 256-byte ciphertext
  // holding a 32-byte key leaves cbData = 32.
  std::reverse_copy(plain, plain + plainLength, info->pbData);
  info->cbData = static_cast<DWORD>(plainLength);
  // Wipes the core's copy of the plaintext before freeing it; the caller's reversed copy in pbData
  // remains.
  OPENSSL_cleanse(plain, static_cast<size_t>(plainLength));
  delete[] plain;
  debugLine("CardRSADecrypt: decryption successful, length=" + std::to_string(plainLength));
  return SCARD_S_SUCCESS;
}

}  // namespace
}  // namespace minidriver

using namespace minidriver;

// Hands its arguments unchanged to signData, with guarded given the export name.
DWORD WINAPI CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo) {
  return guarded("CardSignData", [&] { return signData(pCardData, pInfo); });
}

// Hands its arguments unchanged to rsaDecrypt, with guarded given the export name.
DWORD WINAPI CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo) {
  return guarded("CardRSADecrypt", [&] { return rsaDecrypt(pCardData, pInfo); });
}
