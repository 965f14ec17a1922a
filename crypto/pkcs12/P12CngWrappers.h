#pragma once
// The hashing, HMAC and CBC services the PKCS #12 reader needs, named by CNG algorithm names
// (u"SHA1", u"SHA256", u"SHA384", u"SHA512"; u"3DES", u"AES").
#include <cstddef>
#include <vector>

// The digest; empty for an unknown algorithm or when the provider fails.
std::vector<unsigned char> hashBytes(const char16_t* algorithm, const unsigned char* data, size_t length);

// The HMAC; empty for an unknown algorithm or when the provider fails.
std::vector<unsigned char> hmacBytes(const char16_t* algorithm, const unsigned char* key, size_t keyLength,
                                     const unsigned char* data, size_t dataLength);

// CBC decryption without padding removal. "3DES" takes a 24-byte key (16 bytes for two-key triple
// DES), "AES" 16, 24 or 32. The IV must be one block and the ciphertext whole blocks.
bool cbcDecrypt(const char16_t* cipher, const unsigned char* key, size_t keyLength, const unsigned char* iv,
                size_t ivLength, const unsigned char* ciphertext, size_t ciphertextLength,
                std::vector<unsigned char>& plaintext);
