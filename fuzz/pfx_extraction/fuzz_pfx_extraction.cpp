// Key material as the PFX and key paths take it in from callers and files: PEM text, base64 text,
// SubjectPublicKeyInfo, PKCS #8 and SEC1 DER, raw points, and the RSA key blobs the key export
// reads back. The PFX reader itself only opens files, so its in-memory steps are fuzzed here: the
// object decoders, normalizeToDer and the EC key imports with the export that follows an import.
// Everything runs in memory; nothing is written.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/CryptoECCKeys.h"
#include "crypto/KeyDetails.h"
#include "crypto/PfxParser.h"
#include "platform/cng/KeyBlobs.h"
#include "platform/crypt32/Asn1Objects.h"

namespace {

namespace crypt32 = platform::crypt32;

// Upper-case hexadecimal, two digits per byte, and no longer than the bytes it came from allow.
void checkHex(const std::string& hex, size_t sourceSize) {
  if (hex.size() % 2 != 0 || hex.size() > 2 * sourceSize) std::abort();
  for (char c : hex) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) std::abort();
  }
}

void checkRsa(const RsaKeyComponents& rsa, size_t sourceSize) {
  for (const std::string* part : {&rsa.modulus, &rsa.publicExponent, &rsa.privateExponent, &rsa.prime1,
                                  &rsa.prime2, &rsa.exponent1, &rsa.exponent2, &rsa.coefficient}) {
    checkHex(*part, sourceSize);
  }
}

void decodeObjects(const uint8_t* der, size_t size) {
  if (auto spki = crypt32::decodeSubjectPublicKeyInfo(der, size)) {
    if (spki->algorithmOid.size() + spki->parameters.size() + spki->publicKey.size() >= size) std::abort();
  }
  if (auto info = crypt32::decodePrivateKeyInfo(der, size)) {
    if (info->algorithmOid.size() + info->privateKey.size() >= size) std::abort();
  }
  if (auto key = crypt32::decodeEccPrivateKey(der, size)) {
    if (key->privateKey.size() + key->curveOid.size() + key->publicKey.size() >= size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // normalizeToDer reads a zero-terminated text for a length of 0; fuzz input is not terminated.
  if (size == 0 || size > 64 * 1024) return 0;
  const std::vector<uint8_t> input(data, data + size);  // exact size: reads past it are caught

  if (auto pem = crypt32::decodePemFirstBlock(reinterpret_cast<const char*>(input.data()), size)) {
    if (pem->size() > size) std::abort();
    decodeObjects(pem->data(), pem->size());
  }
  decodeObjects(input.data(), size);

  std::vector<unsigned char> der = normalizeToDer(input.data(), static_cast<int32_t>(size));
  if (der.size() > size) std::abort();
  if (!der.empty()) {
    importEcPublicKey(der, platform::cng::kEcdsaP256PublicMagic);
    if (platform::cng::KeyHandle key = importEcPrivateKey(der, platform::cng::kEcdsaP256PrivateMagic)) {
      EcKeyHex exported = extractEC(key);
      checkHex(exported.publicKeyHex, 1024);
      checkHex(exported.privateKeyHex, 1024);
    }
  }

  checkRsa(rsaComponentsFromCngBlob(input), size);
  checkRsa(rsaComponentsFromCspBlob(input), size);
  return 0;
}
