#pragma once
// AES-GCM (NIST SP 800-38D) of the platform provider, with a full 16-byte tag. Keys of 16, 24 or
// 32 bytes; any nonce of 1 byte or more (12 bytes is the usual and fastest form).
#include <cstddef>
#include <cstdint>

namespace platform::cng {

inline constexpr size_t kGcmTagLength = 16;

// Encrypts `length` bytes into `ciphertext` (room `capacity` >= length) and writes the tag.
// `aad` may be null when `aadLength` is 0, `plaintext` when `length` is 0.
bool gcmEncrypt(const uint8_t* key, size_t keyLength, const uint8_t* nonce, size_t nonceLength, const uint8_t* aad,
                size_t aadLength, const uint8_t* plaintext, size_t length, uint8_t* ciphertext, size_t capacity,
                uint8_t* tag);

// Verifies the tag and only then writes the plaintext: on any failure (tag mismatch included)
// nothing at all is written to `plaintext`.
bool gcmDecrypt(const uint8_t* key, size_t keyLength, const uint8_t* nonce, size_t nonceLength, const uint8_t* aad,
                size_t aadLength, const uint8_t* ciphertext, size_t length, const uint8_t* tag, uint8_t* plaintext,
                size_t capacity);

}  // namespace platform::cng
