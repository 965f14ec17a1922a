/*
 * Reads X.509 certificates given as PEM, bare base64 or DER, and extracts fields with OpenSSL.
 * certificateInputToDer reduces every input to DER, and parseCertificate decodes it into an X509
 * owned by X509Ptr. getCertificateDetails then fills CertificateDetails with the names, validity,
 * public key, key usage, version and serial, using the helpers from the certificate headers for
 * names and dates. The subject, issuer and serial getters re-encode a single part as DER, with
 * encodeDer doing the two-pass i2d sizing. The folder scan lists a directory, matches extensions
 * without regard to case, and reads each matching file as PEM or as raw DER.
 */
#include "crypto/CryptoUtils.h"

#include <dirent.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/Logging.h"
#include "common/Utils.h"
#include "crypto/certificate/NameText.h"
#include "crypto/certificate/PemBlock.h"
#include "crypto/certificate/ValidityText.h"
#include "platform/cng/LibraryContext.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The deleter that lets X509Ptr free a parsed certificate on every return path.
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

constexpr int kKeyTypeEc = 11;
// Input shorter than these lengths is never read as PEM or base64, even when it starts with the
// right bytes; it falls through to being taken as DER.
constexpr size_t kMinimumPemLength = 12;
constexpr size_t kMinimumBase64Length = 5;

X509Ptr parseCertificate(const Bytes& der) {
  // Empty DER returns null without calling the decoder.
  if (der.empty()) return nullptr;
  const unsigned char* cursor = der.data();
  return X509Ptr(platform::cng::decodeCertificate(&cursor, static_cast<long>(der.size())));
}

template <typename T>
Bytes encodeDer(int (*i2d)(const T*, unsigned char**), const T* object) {
  // The first i2d call, with a null output, only reports the length. The second writes into a
  // buffer of that size through a copy of the pointer, since i2d advances the pointer it is given.
  // A null object, a non-positive length or a length mismatch all give empty bytes.
  int length = object ? i2d(object, nullptr) : 0;
  if (length <= 0) return {};
  Bytes out(static_cast<size_t>(length));
  unsigned char* cursor = out.data();
  if (i2d(object, &cursor) != length) return {};
  return out;
}

// The content octets of the serialNumber INTEGER as the certificate encodes it (sign byte kept).
Bytes serialContent(const X509* cert) {
  // Strips the tag and length of the INTEGER TLV. Example: 02 09 00 C3 … has a 2-byte header and
  // yields 00 C3 …; a long-form length such as 02 81 xx adds one more header byte. A header that
  // reaches the end gives empty bytes.
  Bytes tlv = encodeDer<ASN1_INTEGER>(i2d_ASN1_INTEGER, X509_get0_serialNumber(cert));
  if (tlv.size() < 2) return {};
  size_t header = 2;
  if (tlv[1] & 0x80) header += tlv[1] & 0x7F;
  if (header >= tlv.size()) return {};
  return Bytes(tlv.begin() + static_cast<std::ptrdiff_t>(header), tlv.end());
}

std::string upperHex(const Bytes& bytes) {
  // Two uppercase digits per byte, high nibble first: {0x0A, 0xFF} becomes "0AFF", and empty input
  // gives "".
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

int32_t rsaKeyType(int bits) {
  // Only these four modulus sizes get a key-type code; any other size gets 0, the same value as an
  // unrecognised key.
  switch (bits) {
    case 1024: return 7;
    case 2048: return 8;
    case 3072: return 9;
    case 4096: return 10;
    default: return 0;
  }
}

void fillPublicKey(X509* cert, CertificateDetails& details) {
  // keyType is reset first, so an unknown algorithm or a failed read leaves it at 0. publicKey is
  // written only on success, so otherwise any earlier value stays.
  details.keyType = 0;
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* algorithm = nullptr;
  if (!spki || !X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, spki)) return;
  int nid = OBJ_obj2nid(algorithm);
  if (nid == NID_rsaEncryption) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    BIGNUM* modulus = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus)) return;
    // The bare big-endian modulus with no sign byte; BN_bn2bin writes exactly BN_num_bytes bytes.
    // EVP_PKEY_get_bn_param allocates the BIGNUM, hence the BN_free. Example: a 2048-bit modulus
    // gives 256 bytes and key type 8.
    Bytes bytes(static_cast<size_t>(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, bytes.data());
    int bits = BN_num_bits(modulus);
    BN_free(modulus);
    details.publicKey = std::move(bytes);
    details.keyType = rsaKeyType(bits);
  } else if (nid == NID_X9_62_id_ecPublicKey) {
    // For EC the whole SubjectPublicKeyInfo DER is stored, not just the point.
    Bytes encoded = encodeDer<X509_PUBKEY>(i2d_X509_PUBKEY, spki);
    if (!encoded.empty()) details.publicKey = std::move(encoded);
    details.keyType = kKeyTypeEc;
  }
}

// The key-usage bits in their two-byte wire order: digitalSignature is the high bit of the first
// byte, decipherOnly the high bit of the second. False when the certificate carries no readable
// key-usage extension.
bool keyUsageBytes(const X509* cert, unsigned char (&bytes)[2]) {
  // Zeroed first, so a false return or a one-byte bit string leaves every unread bit clear.
  bytes[0] = bytes[1] = 0;
  if (X509_get_ext_by_NID(cert, NID_key_usage, -1) < 0) return false;
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr));
  if (!usage) return false;
  const unsigned char* data = ASN1_STRING_get0_data(usage);
  int length = ASN1_STRING_length(usage);
  // DER drops trailing zero bytes from a bit string, so usage with nothing set in the second byte
  // arrives as a single byte.
  if (length > 0) bytes[0] = data[0];
  if (length > 1) bytes[1] = data[1];
  ASN1_BIT_STRING_free(usage);
  return true;
}

constexpr unsigned char kSigningBits = 0x80 | 0x04 | 0x02;            // digitalSignature, keyCertSign, cRLSign
constexpr unsigned char kEnciphermentBits = 0x40 | 0x20 | 0x10 | 0x08 | 0x01;  // nonRepudiation .. encipherOnly
constexpr unsigned char kDecipherOnlyBit = 0x80;                      // in the second byte

int32_t usageClassOf(const unsigned char (&bytes)[2]) {
  int32_t usageClass = 0;
  // Bit 1 is set for any signing bit and bit 2 for any other usage bit. Example: 0xA0
  // (digitalSignature and keyEncipherment) gives 3; 0x06 gives 1; all zero gives 0.
  if (bytes[0] & kSigningBits) usageClass |= 1;
  if ((bytes[0] & kEnciphermentBits) || (bytes[1] & kDecipherOnlyBit)) usageClass |= 2;
  return usageClass;
}

std::string keyUsageNames(const unsigned char (&bytes)[2]) {
  static const struct {
    int byte;
    unsigned char mask;
    const char* name;
  } kNames[] = {
      {0, 0x80, "Digital Signature"}, {0, 0x40, "Non Repudiation"}, {0, 0x20, "Key Encipherment"},
      {0, 0x10, "Data Encipherment"}, {0, 0x08, "Key Agreement"},   {0, 0x04, "Key Cert Sign"},
      {0, 0x02, "CRL Sign"},          {0, 0x01, "Encipher Only"},   {1, 0x80, "Decipher Only"},
  };
  std::string names;
  // Names come in wire order, separated by commas. Example: 0x05 gives "Key Cert Sign, Encipher
  // Only". No bit set gives "None", which is distinct from "Not Present" for a missing extension.
  for (const auto& entry : kNames) {
    if (!(bytes[entry.byte] & entry.mask)) continue;
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names.empty() ? "None" : names;
}

void fillNames(const X509* cert, CertificateDetails& details) {
  // Each Name is split into components once, and the result feeds both the common name and the DN
  // lines.
  std::vector<NameComponent> issuer = nameComponents(X509_get_issuer_name(cert));
  std::vector<NameComponent> subject = nameComponents(X509_get_subject_name(cert));
  details.issuer = commonNameOf(issuer);
  details.issuerDN = issuerDnLines(issuer);
  details.subject = commonNameOf(subject);
  details.subjectDN = subjectDnLines(subject);
}

bool hasSuffix(const std::string& name, const std::string& suffix) {
  // The size test keeps name.size() - suffix.size() from wrapping when the suffix is longer than
  // the name.
  return suffix.size() <= name.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string asciiLower(std::string text) {
  // Only ASCII A–Z are changed; all other bytes pass through unchanged, whatever the locale.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Bytes readWholeFile(const std::string& path, bool& opened) {
  // opened lets callers tell a missing file from an empty one. Binary mode keeps line endings byte
  // for byte.
  std::ifstream file(path, std::ios::binary);
  opened = static_cast<bool>(file);
  if (!opened) return {};
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<unsigned char> CryptoUtils::certificateInputToDer(const unsigned char* input, uint32_t length) {
  // Tested in order: PEM, base64 starting with 'M', then raw bytes. Null input or zero length
  // gives empty bytes.
  if (input == nullptr || length < 1) return {};
  static const char kPemStart[] = "-----BEGIN";
  // Compares only the ten characters of "-----BEGIN", not its terminating NUL.
  if (length >= kMinimumPemLength && std::equal(kPemStart, kPemStart + 10, input)) {
    return decodeFirstPemBlock(input, length);
  }
  if (length >= kMinimumBase64Length && input[0] == 'M') {
    // Bare base64 often comes wrapped in lines: read it whole, blanks and line breaks skipped.
    std::string text;
    // Stops at length or at the first NUL, whichever comes first.
    for (uint32_t i = 0; i < length && input[i] != '\0'; ++i) {
      if (!std::isspace(input[i])) text += static_cast<char>(input[i]);
    }
    Bytes decoded = Utils().base64Decode(text.c_str());
    // When decoding gives nothing, the untouched input is returned as DER.
    if (!decoded.empty()) return decoded;
  }
  return Bytes(input, input + length);
}

int CryptoUtils::getCertificateDetails(const unsigned char* input, uint32_t length, CertificateDetails& details) {
  logDebug("[CNG] CryptoUtils::getCertificateDetails entered");
  if (input == nullptr || length == 0) return kInvalidArgument;
  X509Ptr cert = parseCertificate(certificateInputToDer(input, length));
  // details is written only after a certificate has parsed, so the two early returns leave it as
  // it was.
  if (!cert) return kCertificateUnreadable;

  fillNames(cert.get(), details);
  details.validFrom = validityText(X509_get0_notBefore(cert.get()));
  details.validTo = validityText(X509_get0_notAfter(cert.get()));
  fillPublicKey(cert.get(), details);

  unsigned char usage[2];
  bool hasKeyUsage = keyUsageBytes(cert.get(), usage);
  // A missing extension gives usage class 0, just as an extension with no bits set does.
  details.usageClass = hasKeyUsage ? usageClassOf(usage) : 0;
  // The certificate stores the version zero-based, so a v3 certificate (stored as 2) reports 3.
  details.version = static_cast<int32_t>(X509_get_version(cert.get())) + 1;
  details.keyUsage = hasKeyUsage ? keyUsageNames(usage) : "Not Present";
  details.serial = upperHex(serialContent(cert.get()));
  return kOk;
}

std::vector<unsigned char> CryptoUtils::getCertificateSubject(const unsigned char* input, uint32_t length) {
  X509Ptr cert = parseCertificate(certificateInputToDer(input, length));
  if (!cert) return {};
  return encodeDer<X509_NAME>(i2d_X509_NAME, X509_get_subject_name(cert.get()));
}

std::vector<unsigned char> CryptoUtils::getCertificateIssuer(const unsigned char* input, uint32_t length) {
  X509Ptr cert = parseCertificate(certificateInputToDer(input, length));
  if (!cert) return {};
  return encodeDer<X509_NAME>(i2d_X509_NAME, X509_get_issuer_name(cert.get()));
}

std::vector<unsigned char> CryptoUtils::getCertificateSerialDER(const unsigned char* input, uint32_t length) {
  X509Ptr cert = parseCertificate(certificateInputToDer(input, length));
  if (!cert) return {};
  Bytes value = serialContent(cert.get());
  if (value.empty()) return {};
  size_t start = 0;
  while (start + 1 < value.size() && value[start] == 0x00) ++start;
  Bytes integer = {0x02, 0x00};
  if (value[start] & 0x80) integer.push_back(0x00);
  integer.insert(integer.end(), value.begin() + static_cast<std::ptrdiff_t>(start), value.end());
  size_t valueLength = integer.size() - 2;
  // A one-byte length cannot say more; certificates carry at most 20 serial bytes.
  if (valueLength > 127) return {};
  // The length byte was left at 0 as a placeholder until the value's size was known.
  integer[1] = static_cast<unsigned char>(valueLength);
  return integer;
}

bool CryptoUtils::readPemFile(const std::string& path, std::vector<unsigned char>& der) {
  bool opened = false;
  Bytes content = readWholeFile(path, opened);
  if (!opened || content.empty()) return false;
  // der is overwritten even when no block decodes, in which case it is left empty.
  der = decodeFirstPemBlock(content.data(), content.size());
  return !der.empty();
}

std::vector<std::pair<std::string, std::vector<unsigned char>>> CryptoUtils::getFilesWithExtensionsAndConvertDER(
    const std::string& folder, const std::vector<std::string>& extensions) {
  std::vector<std::pair<std::string, Bytes>> result;
  // Entries come in readdir order. stat follows symbolic links, and any entry that is a directory
  // or that stat cannot read (including "." and "..") is skipped.
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return result;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    std::string path = folder + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    std::string lowerName = asciiLower(name);
    // The first extension in the caller's list that matches wins, because of the break below.
    for (const std::string& extension : extensions) {
      std::string lowerExtension = asciiLower(extension);
      if (!hasSuffix(lowerName, lowerExtension)) continue;
      Bytes der;
      if (lowerExtension == ".pem" || lowerExtension == ".cer" || lowerExtension == ".crt") {
        // A PEM-type file that does not decode is dropped altogether; no later extension is tried
        // for it.
        if (!readPemFile(path, der)) break;
      } else if (lowerExtension == ".der") {
        bool opened = false;
        // A .der file is taken raw, and one that cannot be opened still goes in with empty DER. A
        // matching extension outside the four known ones also adds an entry with empty DER.
        der = readWholeFile(path, opened);
      }
      result.emplace_back(path, std::move(der));
      break;
    }
  }
  closedir(listing);
  return result;
}
