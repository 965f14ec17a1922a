#pragma once
// AES-GCM (NIST SP 800-38D) for nonces of any length, computed here from AES-ECB blocks of the
// platform: the token protocol uses 16-byte IVs, which the platform's own GCM does not take.
// The tag is always the full 16 bytes. No state survives a call.
#include <cstdint>

// Product of two 16-byte blocks in GF(2^128) with the bit order of SP 800-38D.
void gcmMultiply(const unsigned char* x, const unsigned char* y, unsigned char* result);

// GHASH of the data under the hash subkey h, from a zero state; a trailing partial block is padded
// with zero bytes.
void gcmGhash(const unsigned char* h, const unsigned char* data, uint64_t dataLength, unsigned char* result);

// Encrypts into `output` (room `outputCapacity` >= plaintext length) and writes the 16-byte tag.
// Keys of 16, 24 or 32 bytes; a nonce of at least one byte (the J0 derivation for non-96-bit
// nonces is used for every length). False on any failure, a failed block encryption included.
bool manualGcmEncrypt(const unsigned char* key, uint32_t keyLength, const unsigned char* nonce, uint64_t nonceLength,
                      const unsigned char* aad, uint64_t aadLength, const unsigned char* plaintext,
                      uint64_t plaintextLength, unsigned char* output, uint64_t outputCapacity, unsigned char* tag);

// Verifies the 16-byte tag first; only when it matches is the plaintext written to `output`.
// On every failure the output buffer is left untouched.
bool manualGcmDecrypt(const unsigned char* key, uint32_t keyLength, const unsigned char* nonce, uint64_t nonceLength,
                      const unsigned char* aad, uint64_t aadLength, const unsigned char* ciphertext,
                      uint64_t ciphertextLength, const unsigned char* expectedTag, unsigned char* output,
                      uint64_t outputCapacity);
