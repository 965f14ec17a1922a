#pragma once
// The password-based encryption schemes of PKCS #12 files: the PKCS #12 PBE schemes (3-key and
// 2-key triple DES, 40-bit RC2) and PBES2 (PBKDF2 with AES-CBC or DES-EDE3-CBC).
#include <cstddef>
#include <vector>

#include "crypto/der/DerReader.h"

// PKCS #12 PBE: `algorithm` is the scheme's OBJECT IDENTIFIER, `parameters` the SEQUENCE of salt
// and iteration count. Uses the BMP password form. The plaintext keeps its padding.
bool pbeDecrypt(const DerElement& algorithm, const DerElement& parameters, const unsigned char* bmpPassword,
                size_t bmpPasswordLength, const unsigned char* ciphertext, size_t ciphertextLength,
                std::vector<unsigned char>& plaintext);

// PBES2: `parameters` is the SEQUENCE of key derivation function and encryption scheme. Uses the
// UTF-8 password bytes. The plaintext keeps its padding.
bool pbes2Decrypt(const DerElement& parameters, const unsigned char* password, size_t passwordLength,
                  const unsigned char* ciphertext, size_t ciphertextLength, std::vector<unsigned char>& plaintext);

// Picks PBES2 or PKCS #12 PBE from the AlgorithmIdentifier and decrypts with the matching
// password form.
bool decryptEncryptedContent(const DerElement& algorithmIdentifier, const unsigned char* bmpPassword,
                             size_t bmpPasswordLength, const unsigned char* password, size_t passwordLength,
                             const unsigned char* ciphertext, size_t ciphertextLength,
                             std::vector<unsigned char>& plaintext);

// Removes PKCS #7 padding of 1 to 16 bytes when it is well-formed; otherwise leaves the plaintext
// as it is (the parsers after it judge the content).
void removeP12Padding(std::vector<unsigned char>& plaintext);
