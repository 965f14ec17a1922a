#pragma once
// A key wrapped under one of the token's AES keys: each AES-128 or AES-256 key of the token's list
// is tried in CBC mode with the given IV, in list order, until one decrypts.
#include <cstdint>
#include <string>

#include "provider/KeyEncoding.h"

namespace provider {

// True with the unwrapped bytes and the id of the key that unwrapped them; false when none did.
// Every copy of a key or of the unwrapped bytes is wiped, also on failure.
bool unwrapWithTokenAesKeys(const std::string& serial, void* instance, const uint8_t* wrapped, int wrappedSize,
                            const uint8_t* iv, int ivSize, Bytes& unwrapped, uint8_t unwrappingId[16]);

}  // namespace provider
