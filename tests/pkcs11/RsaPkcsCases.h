#pragma once
// What CKM_RSA_PKCS must do with each kind of input, for every layer that signs with it: a bare
// hash is signed in the DigestInfo its length names, a whole DigestInfo as it is, and anything the
// core library and the token would sign as other bytes is refused before the token is asked. And
// the means to check a signature's block: what it opens to under the public key, and what it
// should be.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

#include "pkcs11/Pkcs11Api.h"

namespace pkcs11_test {

using Bytes = std::vector<unsigned char>;

// DER of the hash algorithm identifiers, NULL parameters included.
const Bytes kSha1Identifier = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
const Bytes kSha256Identifier = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
const Bytes kSha384Identifier = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x02, 0x05, 0x00};
const Bytes kSha512Identifier = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x03, 0x05, 0x00};

// DigestInfo of a hash under the given algorithm identifier's DER.
inline Bytes digestInfo(const Bytes& algorithmIdentifier, const Bytes& hash) {
  Bytes inner = algorithmIdentifier;
  inner.push_back(0x04);
  inner.push_back(static_cast<unsigned char>(hash.size()));
  inner.insert(inner.end(), hash.begin(), hash.end());
  // Sized once and filled: GCC 12 at -O3 misreads an insert into a two-byte vector as out of bounds.
  Bytes out(2 + inner.size());
  out[0] = 0x30;
  out[1] = static_cast<unsigned char>(inner.size());
  std::copy(inner.begin(), inner.end(), out.begin() + 2);
  return out;
}

inline Bytes patterned(size_t length, unsigned char seed) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(seed + 37 * i);
  return out;
}

inline Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The whole PKCS #1 block a signature opens to under the public key (raw RSA, padding included).
inline Bytes openedBlock(EVP_PKEY* key, const Bytes& signature) {
  Bytes block(signature.size());
  size_t length = block.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool opened = context != nullptr && EVP_PKEY_verify_recover_init(context) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
                      EVP_PKEY_verify_recover(context, block.data(), &length, signature.data(), signature.size()) == 1;
  EVP_PKEY_CTX_free(context);
  if (!opened) return {};
  block.resize(length);
  return block;
}

// 00 01 FF .. FF 00 and the content, as wide as the modulus.
inline Bytes signatureBlock(const Bytes& content, size_t modulusBytes) {
  Bytes block{0x00, 0x01};
  block.resize(modulusBytes - content.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), content.begin(), content.end());
  return block;
}

struct RsaPkcsCase {
  const char* name;
  Bytes input;
  CK_RV expected;
  Bytes signedInfo;  // the DigestInfo the signature holds
};

inline std::vector<RsaPkcsCase> rsaPkcsCases() {
  const Bytes h20 = patterned(20, 1), h32 = patterned(32, 2), h48 = patterned(48, 3), h64 = patterned(64, 4);
  const Bytes info256 = digestInfo(kSha256Identifier, h32);
  Bytes noNull = info256;
  noNull.erase(noNull.begin() + 15, noNull.begin() + 17);  // the NULL parameters left out
  noNull[1] = 0x2F;
  noNull[3] = 0x0B;
  return {
      {"bare SHA-1 length", h20, CKR_OK, digestInfo(kSha1Identifier, h20)},
      {"bare SHA-256 length", h32, CKR_OK, info256},
      {"bare SHA-384 length", h48, CKR_OK, digestInfo(kSha384Identifier, h48)},
      {"bare SHA-512 length", h64, CKR_OK, digestInfo(kSha512Identifier, h64)},
      {"SHA-1 DigestInfo", digestInfo(kSha1Identifier, h20), CKR_OK, digestInfo(kSha1Identifier, h20)},
      {"SHA-256 DigestInfo", info256, CKR_OK, info256},
      {"SHA-384 DigestInfo", digestInfo(kSha384Identifier, h48), CKR_OK, digestInfo(kSha384Identifier, h48)},
      {"SHA-512 DigestInfo", digestInfo(kSha512Identifier, h64), CKR_OK, digestInfo(kSha512Identifier, h64)},
      {"DigestInfo and 5 bytes more", joined(info256, patterned(5, 9)), CKR_DATA_LEN_RANGE, {}},
      {"DigestInfo and 1 byte more", joined(info256, {0x00}), CKR_DATA_LEN_RANGE, {}},
      {"DigestInfo without its NULL", noNull, CKR_DATA_LEN_RANGE, {}},
      {"SHA-512 identifier around 32 bytes", digestInfo(kSha512Identifier, h32), CKR_DATA_INVALID, {}},
      {"51 bytes that are no DigestInfo", patterned(51, 5), CKR_DATA_INVALID, {}},
      {"28 bytes", patterned(28, 6), CKR_DATA_LEN_RANGE, {}},
      {"36 bytes", patterned(36, 7), CKR_DATA_LEN_RANGE, {}},
      {"100 bytes", patterned(100, 8), CKR_DATA_LEN_RANGE, {}},
  };
}

}  // namespace pkcs11_test
