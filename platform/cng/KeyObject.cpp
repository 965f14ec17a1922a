/*
 * Implements the shared key wrapper: each KeyObject owns one OpenSSL key, frees it in its
 * destructor and answers queries from that key and its stored usage.
 */
#include "platform/cng/KeyObject.h"

#include <openssl/core_names.h>

namespace platform::cng {

KeyObject::KeyObject(EVP_PKEY* key, KeyUsage usage) : key_(key), usage_(usage) {}

KeyObject::~KeyObject() { EVP_PKEY_free(key_); }

// Asks for d for RSA or the private scalar for EC. Only the presence of the number decides, and
// the fetched copy is cleared at once.
bool KeyObject::hasPrivateKey() const {
  BIGNUM* secret = nullptr;
  const char* name = isRsa() ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  bool present = EVP_PKEY_get_bn_param(key_, name, &secret) == 1 && secret != nullptr;
  BN_clear_free(secret);
  return present;
}

// Curve bits rounded up to whole bytes: 521 bits give 66.
size_t KeyObject::ecCoordinateBytes() const {
  if (isRsa()) return 0;
  return static_cast<size_t>((EVP_PKEY_get_bits(key_) + 7) / 8);
}

std::string KeyObject::algorithmGroup() const {
  switch (usage_) {
    case KeyUsage::Rsa:
      return "RSA";
    case KeyUsage::Ecdh:
      return "ECDH";
    case KeyUsage::Ecdsa:
      return "ECDSA";
  }
  return "";
}

KeyHandle makeKeyHandle(EVP_PKEY* key, KeyUsage usage) {
  if (key == nullptr) return nullptr;
  return std::make_shared<KeyObject>(key, usage);
}

}  // namespace platform::cng
