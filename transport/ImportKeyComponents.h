#pragma once
// The components of an RSA private key that the handler fills for an import and hands to the
// device interfaces as an untyped pointer. Each byte field is followed by its length; bytes beyond
// a field's length are zero.
#include <cstdint>

struct ImportKeyComponents {
  uint8_t modulus[512];
  uint32_t modulusLength;
  uint8_t privateExponent[512];
  uint32_t privateExponentLength;
  uint8_t publicExponent[512];
  uint32_t publicExponentLength;
  uint8_t prime1[256];
  uint32_t prime1Length;
  uint8_t prime2[256];
  uint32_t prime2Length;
  uint8_t exponent1[256];
  uint32_t exponent1Length;
  uint8_t exponent2[256];
  uint32_t exponent2Length;
  uint8_t coefficient[256];
  uint32_t coefficientLength;
};
