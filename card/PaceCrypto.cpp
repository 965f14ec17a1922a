/*
 * Supplies the elliptic-curve steps of a PACE key agreement over 32-byte coordinates. These are a
 * fixed generator, conversion to and from the 65-byte 04 || X || Y encoding, point checks, and the
 * mapping of the nonce onto a new generator. Session keys are hashed from the shared secret and a
 * counter, and an 8-byte token is computed over a public key. Secret copies are wiped with
 * OPENSSL_cleanse, and failures return empty values.
 */
#include "card/PaceCrypto.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/BrainpoolP256r1.h"
#include "crypto/CryptoCMAC.h"
#include "crypto/CryptoECC.h"
#include "crypto/CryptoHash.h"

namespace pace {
namespace {

constexpr size_t kCoordinate = 32;
constexpr size_t kEncodedPoint = 1 + 2 * kCoordinate;
constexpr int kSha1 = 1;

const Bytes kGeneratorX = {0x8B, 0xD2, 0xAE, 0xB9, 0xCB, 0x7E, 0x57, 0xCB, 0x2C, 0x4B, 0x48, 0x2F, 0xFC, 0x81, 0xB7, 0xAF,
                           0xB9, 0xDE, 0x27, 0xE1, 0xE3, 0xBD, 0x23, 0xC2, 0x3A, 0x44, 0x53, 0xBD, 0x9A, 0xCE, 0x32, 0x62};
const Bytes kGeneratorY = {0x54, 0x7E, 0xF8, 0x35, 0xC3, 0xDA, 0xC4, 0xFD, 0x97, 0xF8, 0x46, 0x1A, 0x14, 0x61, 0x1D, 0xC9,
                           0xC2, 0x77, 0x45, 0x13, 0x2D, 0xED, 0x8E, 0x54, 0x5C, 0x1D, 0x54, 0xC7, 0x2F, 0x04, 0x69, 0x97};

}  // namespace

const Bytes kProtocolOid = {0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x04, 0x02, 0x02};

EcPoint generator() { return EcPoint{kGeneratorX, kGeneratorY}; }

Bytes deriveSessionKey(const Bytes& secret, uint32_t counter) {
  Bytes input(kCoordinate, 0x00);
  // The first 32 bytes of the secret fill the front of 32 zero bytes, so a shorter secret is
  // zero-padded on the right and a longer one is cut. The counter follows big-endian, e.g. 1 as 00
  // 00 00 01, making 36 bytes.
  std::copy(secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(std::min(secret.size(), kCoordinate)),
            input.begin());
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(counter >> shift));
  unsigned char digest[64];
  uint32_t digestLength = 0;
  int code = CryptoHash().generateHash(kSha1, input.data(), static_cast<uint32_t>(input.size()), digest,
                                       sizeof digest, &digestLength);
  OPENSSL_cleanse(input.data(), input.size());
  // The key is the first 16 bytes of the SHA-1 digest; a failed hash or a shorter digest gives an
  // empty key.
  if (code != 0 || digestLength < 16) return {};
  Bytes key(digest, digest + 16);
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

Bytes computeAuthToken(const Bytes& macKey, const Bytes& oid, const Bytes& publicKey) {
  Bytes input;
  input.reserve(5 + oid.size() + 2 + publicKey.size());
  // Emits 7F 49, the inner length, 06 and the OID length. With a 10-byte OID and a 65-byte key,
  // the inner length is 2+10+2+65 = 79 and the input is 82 bytes.
  for (size_t header : {size_t{0x7F}, size_t{0x49}, 2 + oid.size() + 2 + publicKey.size(), size_t{0x06}, oid.size()}) {
    input.push_back(static_cast<uint8_t>(header));
  }
  input.insert(input.end(), oid.begin(), oid.end());
  input.push_back(0x86);
  input.push_back(static_cast<uint8_t>(publicKey.size()));
  input.insert(input.end(), publicKey.begin(), publicKey.end());
  Bytes key = macKey;
  Bytes tag = CryptoCMAC::getCMAC(key, input);
  OPENSSL_cleanse(key.data(), key.size());
  if (tag.size() < 8) return {};
  tag.resize(8);
  return tag;
}

Bytes parseGaResponse(const Bytes& answer, uint8_t tag) {
  // Expects 7C, an outer length that goes unchecked, the tag, and a one-byte length; the value is
  // returned only when it fits within the answer.
  if (answer.size() < 4 || answer[0] != 0x7C || answer[2] != tag) return {};
  size_t length = answer[3];
  if (4 + length > answer.size()) return {};
  return Bytes(answer.begin() + 4, answer.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

bool isUsablePoint(const Bytes& encoded) {
  return encoded.size() == kEncodedPoint && encoded[0] == 0x04 &&
         brainpool::isOnCurve(encoded.data() + 1, encoded.data() + 1 + kCoordinate);
}

EcPoint toPoint(const Bytes& encoded) {
  // Only the size is checked here, not the leading 04; isUsablePoint does the full check.
  if (encoded.size() != kEncodedPoint) return EcPoint{};
  return EcPoint{Bytes(encoded.begin() + 1, encoded.begin() + 1 + kCoordinate),
                 Bytes(encoded.begin() + 1 + kCoordinate, encoded.end())};
}

Bytes encode(const EcPoint& point) {
  Bytes encoded;
  encoded.reserve(1 + point.x.size() + point.y.size());
  encoded.push_back(0x04);
  encoded.insert(encoded.end(), point.x.begin(), point.x.end());
  encoded.insert(encoded.end(), point.y.begin(), point.y.end());
  return encoded;
}

bool isInfinity(const EcPoint& point) {
  // Coordinates of the wrong size also count as infinity, so an empty point from a failed
  // multiplication is refused.
  if (point.x.size() != kCoordinate || point.y.size() != kCoordinate) return true;
  uint8_t any = 0;
  for (size_t i = 0; i < kCoordinate; ++i) any |= point.x[i] | point.y[i];
  return any == 0;
}

EcPoint mapGenerator(const Bytes& nonce, const Bytes& mappingPrivateKey, const EcPoint& chipMappingKey) {
  CryptoECC ecc;
  EcPoint chipKey = chipMappingKey;
  Bytes a1 = mappingPrivateKey;
  EcPoint shared = ecc.eccScalarMultiply(chipKey, a1);
  OPENSSL_cleanse(a1.data(), a1.size());
  EcPoint base = generator();
  Bytes s = nonce;
  EcPoint sG = ecc.eccScalarMultiply(base, s);
  OPENSSL_cleanse(s.data(), s.size());
  // The new generator is sG plus the shared point; if either is empty or all zero, the result is
  // an empty point.
  if (isInfinity(shared) || isInfinity(sG)) return EcPoint{};
  return ecc.eccPointAdd(sG, shared);
}

}  // namespace pace
