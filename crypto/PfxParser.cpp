/*
 * Turns a PFX file into plain key material. parsePfxFile reads the bytes and opens them through
 * pfxImportCompat into a certificate store. It picks the first certificate linked to a private key
 * as the leaf and gets a CNG handle for that key. takeKeyMaterial then exports the key as
 * uppercase hex by algorithm group: RSA through extractRSA and rsaComponentsFromCngBlob, EC
 * through extractEC. An RSA key whose CNG export yields no modulus goes to extractRSAViaCSP, which
 * imports the PFX a second time. Exported blobs and password copies are wiped after use on the
 * paths that read them.
 */
#include "crypto/PfxParser.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "crypto/PfxImportCompat.h"
#include "platform/cng/KeyBlobs.h"
#include "platform/crypt32/CertificateStore.h"
#include "platform/crypt32/Utf16.h"

using platform::cng::KeyHandle;

namespace {

// Compared against the field at offset 8 of a legacy blob, right after the 8-byte BLOBHEADER.
constexpr uint32_t kCspRsaMagic = 0x32415352;  // "RSA2"
// The three header fields sit at offsets 8, 12 and 16, and the key components start at this
// offset.
constexpr size_t kCspHeaderLength = 20;        // BLOBHEADER (8) + magic, bit length, exponent

// Little-endian 32-bit read with no bounds check, so callers size-check the blob first. Bytes 01
// 00 00 00 give 1.
uint32_t readLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Uppercase hex with neither a 0x prefix nor zero padding, so 0x2A gives "2A"; callers prepend
// "0x" themselves.
std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", value);
  return text;
}

// CryptoAPI blobs store each component least significant byte first. The copy is reversed to
// big-endian before hex encoding, so 01 02 becomes "0201", and it is then wiped because it holds
// private key bytes.
std::string reversedHex(const unsigned char* littleEndian, size_t length) {
  std::vector<unsigned char> bigEndian(littleEndian, littleEndian + length);
  std::reverse(bigEndian.begin(), bigEndian.end());
  std::string hex = bytesToHexUpper(bigEndian.data(), bigEndian.size());
  platform::cng::wipe(bigEndian);
  return hex;
}

// A certificate counts as the key holder when it has either the key provider info property or the
// key context property. parsePfxFile takes the first such certificate as the leaf.
bool hasKeyLink(const platform::crypt32::CertificateContext& certificate) {
  return certificate.hasProperty(platform::crypt32::kCertKeyProvInfoPropId) ||
         certificate.hasProperty(platform::crypt32::kCertKeyContextPropId);
}

// The leaf's private key: the key the import made, else the one linked to the certificate.
bool acquireLeafKey(const platform::crypt32::CertificateContext& leaf, const KeyHandle& importedKey, KeyHandle& key,
                    uint32_t& keySpec) {
  using namespace platform::crypt32;
  // A key made by pfxImportCompat is already a CNG key, so its spec is reported as the NCrypt spec
  // and the caller goes straight to export.
  if (importedKey) {
    key = importedKey;
    keySpec = kCertNcryptKeySpec;
    return true;
  }
  AcquiredKey acquired;
  // The silent flag keeps the acquisition from prompting. The first try accepts only CNG keys. The
  // retry only prefers them, so it may return a legacy handle whose keySpec differs from
  // kCertNcryptKeySpec, and parsePfxFile then skips that handle.
  bool ok = acquireCertificatePrivateKey(leaf, kCryptAcquireOnlyNcryptKeyFlag | kCryptAcquireSilentFlag, acquired);
  if (!ok) {
    logDebug("[CNG] PfxParser: CryptAcquire NCRYPT failed, retrying PREFER");
    ok = acquireCertificatePrivateKey(leaf, kCryptAcquirePreferNcryptKeyFlag | kCryptAcquireSilentFlag, acquired);
  }
  key = acquired.key;
  keySpec = acquired.keySpec;
  return ok;
}

// Fills details by the key's algorithm group; groups other than RSA, ECDSA and ECDH leave details
// untouched. The pfx bytes and password are needed only by the RSA fallback, which reimports the
// file.
void takeKeyMaterial(const KeyHandle& key, const std::vector<unsigned char>& pfx, const std::u16string& password,
                     KeyDetails& details) {
  std::string group = key->algorithmGroup();
  logDebug("[CNG] PfxParser: algGroup='" + group + "' cbAlg=" + std::to_string((group.size() + 1) * 2));
  if (group == "RSA") {
    details.isRSA = true;
    details.rsa = extractRSA(key);
    logDebug("[CNG] PfxParser: RSA extracted, modHex=" + std::to_string(details.rsa.modulus.size()));
    // An empty modulus is how extractRSA reports a non-exportable key. The fallback then replaces
    // the whole record, and in normal use it comes back empty too.
    if (details.rsa.modulus.empty()) {
      logDebug("[CNG] PfxParser: CNG export failed, trying CSP fallback");
      details.rsa = extractRSAViaCSP(pfx, password);
    }
  } else if (group == "ECDSA" || group == "ECDH") {
    // ECDSA and ECDH keys share one export path, because extractEC accepts the private magics of
    // both and reads the same X, Y, d layout.
    details.isRSA = false;
    EcKeyHex ec = extractEC(key);
    details.curveName = ec.curveName;
    details.ecPublicKeyHex = ec.publicKeyHex;
    details.ecPrivateKeyHex = ec.privateKeyHex;
    logDebug("[CNG] PfxParser: ECC extracted, dHex=" + std::to_string(details.ecPrivateKeyHex.size()) +
             " pubHex=" + std::to_string(details.ecPublicKeyHex.size()));
  }
}

}  // namespace

// Two characters per byte, high nibble first: {0x0A, 0xFF} gives "0AFF", and zero length gives an
// empty string.
std::string bytesToHexUpper(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// Reads the CNG header fields (magic at 0; exponent, modulus and prime widths at 8, 12, 16 and 20)
// and slices the components in blob order. Any failed check returns an all-empty record, never a
// partial one.
RsaKeyComponents rsaComponentsFromCngBlob(const std::vector<unsigned char>& blob) {
  RsaKeyComponents rsa;
  if (blob.size() < sizeof(platform::cng::RsaKeyBlobHeader)) return rsa;
  uint32_t magic = readLe32(blob.data());
  size_t cbE = readLe32(blob.data() + 8), cbN = readLe32(blob.data() + 12);
  size_t cbP = readLe32(blob.data() + 16), cbQ = readLe32(blob.data() + 20);
  // Only the two private magics pass. A public-only blob or any other type gives the empty record.
  bool full = magic == platform::cng::kRsaFullPrivateMagic;
  if (!full && magic != platform::cng::kRsaPrivateMagic) return rsa;
  // Widths come from the blob: bound them before any sum can wrap.
  const size_t kMaxField = 1u << 16;
  if (cbE > kMaxField || cbN > kMaxField || cbP > kMaxField || cbQ > kMaxField) return rsa;
  // For a 2048-bit key with cbE 3, cbN 256 and cbP = cbQ = 128, a private blob needs header + 515
  // bytes. A full private blob needs a further 640, for header + 1155.
  size_t need = sizeof(platform::cng::RsaKeyBlobHeader) + cbE + cbN + cbP + cbQ;
  if (full) need += cbP + cbQ + cbP + cbN;
  if (blob.size() < need) return rsa;
  const unsigned char* at = blob.data() + sizeof(platform::cng::RsaKeyBlobHeader);
  auto take = [&at](size_t width) {
    std::string hex = bytesToHexUpper(at, width);
    at += width;
    return hex;
  };
  rsa.publicExponent = take(cbE);
  rsa.modulus = take(cbN);
  rsa.prime1 = take(cbP);
  rsa.prime2 = take(cbQ);
  // Only the full private layout carries the CRT exponents, coefficient and private exponent; a
  // plain private blob leaves those fields empty.
  if (full) {
    rsa.exponent1 = take(cbP);
    rsa.exponent2 = take(cbQ);
    rsa.coefficient = take(cbP);
    rsa.privateExponent = take(cbN);
  }
  return rsa;
}

// Tries the full private export first, then the plain private one, which lacks the CRT values. A
// null handle, or both exports failing, gives an empty record.
RsaKeyComponents extractRSA(const KeyHandle& key) {
  if (!key) return {};
  std::vector<unsigned char> blob = platform::cng::exportRsaFullPrivateBlob(*key);
  if (blob.empty()) {
    logDebug("[CNG] extractRSA: FULLPRIVATE size-query failed 0x" + hex32(0x80090029));
    blob = platform::cng::exportRsaPrivateBlob(*key);
    if (blob.empty()) {
      logDebug("[CNG] extractRSA: PRIVATE size-query failed 0x" + hex32(0x80090029) +
               " - key is non-exportable in CNG");
      return {};
    }
  }
  RsaKeyComponents rsa = rsaComponentsFromCngBlob(blob);
  // The raw blob holds the private key, so it is wiped once its hex copies exist.
  platform::cng::wipe(blob);
  return rsa;
}

// Slices a CNG ECC private blob laid out as header, X, Y and d, each cbKey bytes, with cbKey read
// at offset 4. The curve is named from the magic; an unrecognised magic still exports but labels
// the curve "unknown".
EcKeyHex extractEC(const KeyHandle& key) {
  if (!key) return {};
  std::vector<unsigned char> blob = platform::cng::exportEccPrivateBlob(*key);
  if (blob.size() < sizeof(platform::cng::EccKeyBlobHeader)) return {};
  uint32_t magic = readLe32(blob.data());
  size_t cbKey = readLe32(blob.data() + 4);
  // Three fields of cbKey bytes must fit after the header; for P-256 cbKey is 32, so 96 bytes must
  // follow it.
  if (blob.size() < sizeof(platform::cng::EccKeyBlobHeader) + 3 * cbKey) {
    platform::cng::wipe(blob);
    return {};
  }
  EcKeyHex ec;
  using namespace platform::cng;
  if (magic == kEcdhP256PrivateMagic || magic == kEcdsaP256PrivateMagic)
    ec.curveName = "prime256v1";
  else if (magic == kEcdhP384PrivateMagic || magic == kEcdsaP384PrivateMagic)
    ec.curveName = "secp384r1";
  else if (magic == kEcdhP521PrivateMagic || magic == kEcdsaP521PrivateMagic)
    ec.curveName = "secp521r1";
  else
    ec.curveName = "unknown";
  const unsigned char* x = blob.data() + sizeof(EccKeyBlobHeader);
  // The public key is an uncompressed point, 04 followed by X and Y. For cbKey 32 that is 2 + 128
  // = 130 hex characters, and the private scalar is 64.
  ec.publicKeyHex = "04" + bytesToHexUpper(x, cbKey) + bytesToHexUpper(x + cbKey, cbKey);
  ec.privateKeyHex = bytesToHexUpper(x + 2 * cbKey, cbKey);
  wipe(blob);
  return ec;
}

// Reads a legacy blob. After the 8-byte header come magic, bit length and public exponent. Then
// follow the modulus (bitLength/8 bytes), two primes, two CRT exponents and the coefficient
// (bitLength/16 bytes each), and finally the private exponent (bitLength/8 bytes), all
// little-endian.
RsaKeyComponents rsaComponentsFromCspBlob(const std::vector<unsigned char>& blob) {
  if (blob.size() < kCspHeaderLength) {
    logDebug("[CNG] extractRSAViaCSP: blob too small " + std::to_string(blob.size()));
    return {};
  }
  uint32_t magic = readLe32(blob.data() + 8);
  uint32_t bitLength = readLe32(blob.data() + 12);
  uint32_t exponent = readLe32(blob.data() + 16);
  logDebug("[CNG] extractRSAViaCSP: magic=0x" + hex32(magic) + " bitlen=" + std::to_string(bitLength) +
           " pubexp=" + std::to_string(exponent));
  if (magic != kCspRsaMagic || bitLength == 0) {
    logDebug("[CNG] extractRSAViaCSP: bad magic or bitlen");
    return {};
  }
  // For 2048 bits, m is 256 and h is 128, so the blob must be at least 20 + 512 + 640 = 1172
  // bytes.
  size_t m = bitLength / 8, h = bitLength / 16;
  if (blob.size() < kCspHeaderLength + 2 * m + 5 * h) {
    logDebug("[CNG] extractRSAViaCSP: blob too small for components");
    return {};
  }
  RsaKeyComponents rsa;
  unsigned char exponentBytes[4] = {static_cast<unsigned char>(exponent >> 24), static_cast<unsigned char>(exponent >> 16),
                                    static_cast<unsigned char>(exponent >> 8), static_cast<unsigned char>(exponent)};
  // The 32-bit exponent is rewritten big-endian with leading zero bytes dropped, keeping at least
  // one: 65537 gives "010001" and 0 gives "00".
  size_t skip = 0;
  while (skip < 3 && exponentBytes[skip] == 0) ++skip;
  rsa.publicExponent = bytesToHexUpper(exponentBytes + skip, 4 - skip);
  const unsigned char* at = blob.data() + kCspHeaderLength;
  auto take = [&at](size_t width) {
    std::string hex = reversedHex(at, width);
    at += width;
    return hex;
  };
  rsa.modulus = take(m);
  rsa.prime1 = take(h);
  rsa.prime2 = take(h);
  rsa.exponent1 = take(h);
  rsa.exponent2 = take(h);
  rsa.coefficient = take(h);
  rsa.privateExponent = take(m);
  logDebug("[CNG] extractRSAViaCSP: SUCCESS modBytes=" + std::to_string(m));
  return rsa;
}

RsaKeyComponents extractRSAViaCSP(const std::vector<unsigned char>& pfx, const std::u16string& password) {
  logDebug("[CNG] extractRSAViaCSP: starting CSP fallback");
  // The import takes the password in both UTF-16 and UTF-8; the UTF-8 copy is wiped whichever way
  // the function returns.
  std::string utf8 = platform::crypt32::utf16ToUtf8(password);
  secure::WipeTextOnExit<std::string> wipeUtf8(utf8);
  KeyHandle importedKey;
  platform::cng::ProviderHandle provider;
  auto store = pfxImportCompat(pfx.data(), pfx.size(), password.c_str(), utf8.c_str(), &importedKey, &provider);
  if (!store) {
    logDebug("[CNG] extractRSAViaCSP: pfxImportCompat failed");
    return {};
  }
  // A key that pfxImportCompat made itself is the exportable companion key, so the plain CNG
  // export is tried on it instead of the legacy route.
  if (importedKey) {
    RsaKeyComponents rsa = extractRSA(importedKey);
    logDebug("[CNG] extractRSAViaCSP: extracted via fallback NCrypt key");
    return rsa;
  }
  platform::crypt32::CertificateHandle leaf;
  // The first certificate carrying key provider info is taken; later ones are ignored.
  for (const auto& certificate : store->certificates())
    if (certificate->hasProperty(platform::crypt32::kCertKeyProvInfoPropId)) {
      leaf = certificate;
      break;
    }
  if (!leaf) {
    logDebug("[CNG] extractRSAViaCSP: no leaf cert with prov info");
    return {};
  }
  // A legacy handle is asked for; this key layer holds CNG keys only, so the request fails and
  // the legacy blob (rsaComponentsFromCspBlob) is never reached in normal use.
  platform::crypt32::AcquiredKey acquired;
  if (!platform::crypt32::acquireCertificatePrivateKey(*leaf, platform::crypt32::kCryptAcquireSilentFlag, acquired)) {
    logDebug("[CNG] extractRSAViaCSP: CryptAcquire failed err=0x" + hex32(0x80090016));
    return {};
  }
  logDebug("[CNG] extractRSAViaCSP: acquired spec=" + std::to_string(acquired.keySpec));
  // Key specs other than the two legacy values mean no legacy handle came back, so there is no
  // legacy blob to read.
  if (acquired.keySpec != platform::crypt32::kAtKeyExchange && acquired.keySpec != platform::crypt32::kAtSignature) {
    logDebug("[CNG] extractRSAViaCSP: not a CSP handle (spec must be 1 or 2)");
    return {};
  }
  return {};
}

// Reads the whole file into memory, opens it through pfxImportCompat and fills details with the
// leaf's DER, its key material when a CNG handle can be had, and every other certificate's DER. A
// missing leaf or key is not an error; the record then carries fewer fields.
KeyDetails PfxParser::parsePfxFile(const std::string& path, const std::string& password) {
  logDebug("[CNG] PfxParser::parsePfxFile entered");
  KeyDetails details;
  std::ifstream file(path, std::ios::binary);
  if (file.fail()) throw std::runtime_error("Failed to open PFX file");
  std::vector<unsigned char> pfx((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An empty file throws before any import is tried.
  if (pfx.empty()) throw std::runtime_error("Failed to read PFX file");
  std::u16string wide = platform::crypt32::utf8ToUtf16(password);
  // Wiped however the parse ends, also when it throws.
  secure::WipeTextOnExit<std::u16string> wipeWide(wide);

  // Both stay in scope until return, because acquireLeafKey and takeKeyMaterial use the imported
  // key after the import.
  KeyHandle importedKey;
  platform::cng::ProviderHandle provider;
  // The UTF-8 password goes in as the caller gave it, next to its UTF-16 form.
  auto store = pfxImportCompat(pfx.data(), pfx.size(), wide.c_str(), password.c_str(), &importedKey, &provider);
  if (!store) throw std::runtime_error("Failed to parse PFX file (wrong password)");
  logDebug("[CNG] PfxParser: pfxImportCompat OK");

  platform::crypt32::CertificateHandle leaf;
  std::vector<platform::crypt32::CertificateHandle> others;
  // Only the first key-linked certificate becomes the leaf; any later key-linked one lands in
  // others with the rest.
  for (const auto& certificate : store->certificates()) {
    if (!leaf && hasKeyLink(*certificate))
      leaf = certificate;
    else
      others.push_back(certificate);
  }
  if (leaf) {
    details.certificate = leaf->encoded();
    KeyHandle key;
    uint32_t keySpec = 0;
    bool acquired = acquireLeafKey(*leaf, importedKey, key, keySpec);
    logDebug("[CNG] PfxParser: acquired=" + std::to_string(acquired ? 1 : 0) + " spec=" + std::to_string(keySpec));
    // Only a CNG handle, marked by the NCrypt key spec, is exported; a legacy handle from the
    // retry leaves the key fields empty.
    if (acquired && key) {
      if (keySpec == platform::crypt32::kCertNcryptKeySpec)
        takeKeyMaterial(key, pfx, wide, details);
      else
        logDebug("[CNG] PfxParser: got legacy CSP handle (spec=" + std::to_string(keySpec) + "), CNG path skipped");
    }
  }
  // Other certificates follow in the order the store lists them.
  for (const auto& other : others) details.otherCertificates.push_back(other->encoded());
  return details;
}
