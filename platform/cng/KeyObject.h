#pragma once
// A key as the CNG-style calling code sees it: an opaque handle that several owners may hold at
// once (the caller, a certificate's key property, a cache), released when the last one lets go.
// The material itself is an OpenSSL key; RSA and the NIST prime curves P-256, P-384 and P-521.
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace platform::cng {

// What the key was made or imported for. EC keys keep the usage their blob magic named, since the
// algorithm group ("ECDH" or "ECDSA") and the magic of an exported blob follow from it.
enum class KeyUsage { Rsa, Ecdh, Ecdsa };

class KeyObject {
 public:
  // Takes ownership of the OpenSSL key.
  KeyObject(EVP_PKEY* key, KeyUsage usage);
  ~KeyObject();
  KeyObject(const KeyObject&) = delete;
  KeyObject& operator=(const KeyObject&) = delete;

  EVP_PKEY* evp() const { return key_; }
  KeyUsage usage() const { return usage_; }
  bool isRsa() const { return usage_ == KeyUsage::Rsa; }
  bool isEc() const { return !isRsa(); }
  bool hasPrivateKey() const;
  // Bytes of one coordinate (and of the private scalar) of an EC key: 32, 48 or 66; 0 for RSA.
  size_t ecCoordinateBytes() const;
  // The "Algorithm Group" property: "RSA", "ECDH" or "ECDSA".
  std::string algorithmGroup() const;

 private:
  EVP_PKEY* key_;
  KeyUsage usage_;
};

using KeyHandle = std::shared_ptr<KeyObject>;

// Wraps an OpenSSL key (ownership taken); null in, null out.
KeyHandle makeKeyHandle(EVP_PKEY* key, KeyUsage usage);

}  // namespace platform::cng
