// The DER writers and the SignedData builders with outside bytes: integers and lengths must come
// out as DER that OpenSSL reads back to the same value; an ECDSA answer of any shape and a
// SignerInfo over any certificate and hash must not fault.
//
// Input layout: byte 0 selects the hash length and the token's answer shape; bytes 1-2 give the
// length of the token's signature; the signature follows, then the certificate bytes.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/Pkcs7Der.h"
#include "crypto/Pkcs7SignerInfo.h"

namespace {

using Bytes = std::vector<unsigned char>;

void checkInteger(const uint8_t* data, size_t size) {
  if (size == 0) return;
  Bytes ours;
  derAppendInteger(ours, Bytes(data, data + size));
  const unsigned char* cursor = ours.data();
  ASN1_INTEGER* parsed = d2i_ASN1_INTEGER(nullptr, &cursor, static_cast<long>(ours.size()));
  if (!parsed || cursor != ours.data() + ours.size()) abort();
  BIGNUM* expected = BN_bin2bn(data, static_cast<int>(size), nullptr);
  BIGNUM* actual = ASN1_INTEGER_to_BN(parsed, nullptr);
  if (!expected || !actual || BN_cmp(expected, actual) != 0) abort();
  BN_free(expected);
  BN_free(actual);
  ASN1_INTEGER_free(parsed);
}

void checkLength(const uint8_t* data, size_t size) {
  uint32_t length = 0;
  std::memcpy(&length, data, size < 4 ? size : 4);
  Bytes ours;
  derAppendLength(ours, length);
  // Shortest form: one byte below 128, else 0x80 | n and n big-endian bytes without a leading 0.
  uint64_t decoded = 0;
  if (ours[0] < 0x80) {
    if (ours.size() != 1) abort();
    decoded = ours[0];
  } else {
    size_t octets = ours[0] & 0x7F;
    if (octets == 0 || octets > 4 || ours.size() != 1 + octets || ours[1] == 0 || length < 0x80) abort();
    for (size_t i = 1; i <= octets; ++i) decoded = decoded << 8 | ours[i];
  }
  if (decoded != length) abort();
}

Pkcs7CoreCalls fakeCore(const Bytes& signature) {
  Pkcs7CoreCalls core;
  core.initHash = [](const char*, int mechanism, void** handle) {
    const EVP_MD* md = mechanism == 1 ? EVP_sha1() : mechanism == 4 ? EVP_sha384() : mechanism == 5 ? EVP_sha512() : EVP_sha256();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    *handle = ctx;
    return 0;
  };
  core.updateHash = [](void* handle, const unsigned char* data, int length) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(handle), data, static_cast<size_t>(length)) == 1 ? 0 : 27;
  };
  core.finalHash = [](void* handle, unsigned char* digest, int* length) {
    auto* ctx = static_cast<EVP_MD_CTX*>(handle);
    unsigned int written = 0;
    int ok = *length >= EVP_MD_CTX_get_size(ctx) && EVP_DigestFinal_ex(ctx, digest, &written) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return 27;
    *length = static_cast<int>(written);
    return 0;
  };
  core.getCertificateIssuer = [](const unsigned char* certificate, int length) {
    return length > 0 ? Bytes(certificate, certificate + (length < 64 ? length : 64)) : Bytes();
  };
  core.signHash = [signature](const char*, const unsigned char*, const char*, const unsigned char*, int,
                              unsigned char* out, int* outLength) {
    // The token claims whatever length it likes; the builder must not trust it past its buffer.
    std::memcpy(out, signature.data(), signature.size() < 1024 ? signature.size() : 1024);
    *outLength = static_cast<int>(signature.size());
    return 0;
  };
  return core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkInteger(data, size < 200 ? size : 200);
  checkLength(data, size);
  ecdsaSignatureToDer(data, size);
  buildSignedAttributes(Bytes(data, data + (size < 100 ? size : 100)));
  if (size < 3) return 0;

  static const size_t kHashLengths[] = {20, 32, 48, 64, 28};
  const size_t hashLength = kHashLengths[data[0] % 5];
  size_t signatureLength = static_cast<size_t>(data[1] << 8 | data[2]) % 1100;
  const uint8_t* rest = data + 3;
  size_t restSize = size - 3;
  if (signatureLength > restSize) signatureLength = restSize;
  Bytes signature(rest, rest + signatureLength);
  Bytes certificate(rest + signatureLength, rest + restSize);

  unsigned char credentialId[16] = {};
  Bytes output;
  buildSignerInfo(fakeCore(signature), certificate.data(), static_cast<uint32_t>(certificate.size()),
                  Bytes(hashLength, 0x5A), "fuzz", credentialId, "", output);
  return 0;
}
