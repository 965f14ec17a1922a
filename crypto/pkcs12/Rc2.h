#pragma once
// RC2 (RFC 2268), decryption only: PFX files made with legacy defaults still encrypt their
// certificates with 40-bit RC2-CBC, which current platform crypto no longer offers by default.
#include <cstddef>
#include <cstdint>

// Key expansion with an effective key length of 40 bits, whatever the key length.
void rc2ExpandKey(const unsigned char* key, size_t keyLength, uint16_t expandedKey[64]);

// Key expansion with any effective key length from 1 to 1024 bits (the published test vectors
// use several). Keys longer than 128 bytes are cut to 128; an empty key counts as one zero byte.
void rc2ExpandKeyWithEffectiveBits(const unsigned char* key, size_t keyLength, unsigned effectiveBits,
                                   uint16_t expandedKey[64]);

void rc2DecryptBlock(const uint16_t expandedKey[64], const unsigned char input[8], unsigned char output[8]);

// Forward direction, kept for round-trip and known-answer tests.
void rc2EncryptBlock(const uint16_t expandedKey[64], const unsigned char input[8], unsigned char output[8]);
