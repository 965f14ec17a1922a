#pragma once
// The private key and certificates of a PFX file in plain form, as velqor_parsePfxFile hands
// them out. Hex texts are upper case, two digits per byte, most significant byte first, at the
// full width of each field; an empty text means the component is absent.
#include <string>
#include <vector>

struct RsaKeyComponents {
  std::string modulus;          // n
  std::string publicExponent;   // e
  std::string privateExponent;  // d
  std::string prime1;           // p
  std::string prime2;           // q
  std::string exponent1;        // d mod (p-1)
  std::string exponent2;        // d mod (q-1)
  std::string coefficient;      // q^-1 mod p
};

struct KeyDetails {
  bool isRSA = false;
  RsaKeyComponents rsa;
  std::string curveName;       // "prime256v1", "secp384r1", "secp521r1" or "unknown"
  std::string ecPublicKeyHex;  // "04" || X || Y
  std::string ecPrivateKeyHex; // d
  std::vector<unsigned char> certificate;                     // DER of the key's certificate
  std::vector<std::vector<unsigned char>> otherCertificates;  // DER, in store order
};
