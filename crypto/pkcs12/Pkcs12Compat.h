#pragma once
// The own PKCS #12 (PFX) reader: verifies the integrity MAC, decrypts the password-protected
// parts, and returns the certificates and the private key as a CNG private-key blob. It keeps no
// state, so any number of threads may parse at once. Used when the platform importer cannot read
// a file, and to obtain an exportable copy of an imported key.
#include <cstddef>
#include <vector>

struct P12ParseResult {
  std::vector<unsigned char> certificate;                     // DER of the key's own certificate
  std::vector<std::vector<unsigned char>> otherCertificates;  // the rest, in file order
  std::vector<unsigned char> keyBlob;                         // RSAPRIVATEBLOB or ECCPRIVATEBLOB layout
  const char16_t* blobType = nullptr;                         // u"RSAPRIVATEBLOB" or u"ECCPRIVATEBLOB"
  bool isRSA = false;
};

// `password` is UTF-8 and may be null. True when at least one certificate and one private key were
// found and the key was converted; `result` (passed in empty) is meaningful only then.
// The certificate whose public key matches the private key becomes `certificate` (the first one
// when none matches). An empty or null password is tried as no password at all and then as the
// empty string with its terminator, since common tools write files either way.
bool pkcs12CompatParse(const unsigned char* data, size_t length, const char* password, P12ParseResult& result);
