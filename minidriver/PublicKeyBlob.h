// The CryptoAPI public-key blob of an RSA key: the 20-byte header, then the modulus reversed.
#pragma once

#include "minidriver/Context.h"

namespace minidriver {

// The blob comes from the provider's allocator; 0, 87 or SCARD_E_NO_MEMORY.
DWORD buildPublicKeyBlob(PCARD_DATA cardData, const uint8_t* modulus, size_t modulusLength, bool isKeyExchange,
                         PBYTE* blob, DWORD* blobLength);

}  // namespace minidriver
