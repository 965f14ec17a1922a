#pragma once
// The container structures of a PFX file: the ContentInfo entries of the authenticated safe and
// the SafeContents (bags) inside them. One parse of a file shares the certificate list and the
// key across all calls, so every entry adds to the same collection.
#include <cstddef>
#include <vector>

using P12CertificateList = std::vector<std::vector<unsigned char>>;

// Collects X.509 certificate bags (in file order) and the first private key that yields one
// (a keyBag as it is, a pkcs8ShroudedKeyBag decrypted). Bad input is logged and skipped.
void parseSafeContents(const unsigned char* data, size_t length, const unsigned char* bmpPassword,
                       size_t bmpPasswordLength, const unsigned char* password, size_t passwordLength,
                       P12CertificateList& certificates, std::vector<unsigned char>& key);

// One ContentInfo of the authenticated safe: plain data or password-encrypted data, each holding
// SafeContents. False only when the entry is malformed; an unknown content type or a failed
// decryption is logged and gives true.
bool parseContentInfo(const unsigned char* data, size_t length, const unsigned char* bmpPassword,
                      size_t bmpPasswordLength, const unsigned char* password, size_t passwordLength,
                      P12CertificateList& certificates, std::vector<unsigned char>& key);
