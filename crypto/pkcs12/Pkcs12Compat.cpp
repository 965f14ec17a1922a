/*
 * Parses a PFX file into a CNG key blob, its leaf certificate and the remaining certificates.
 * pkcs12CompatParse builds the UTF-16BE and UTF-8 password forms and runs parseWith. parseWith
 * checks the MAC before reading any content, then collects certificates and the key through
 * parseContentInfo. It converts the key with rsaPrivateKeyToBlob and picks the leaf by public key.
 * A null or empty password that fails for a non-structural reason is tried again in its terminated
 * form 00 00.
 */
#include "crypto/pkcs12/Pkcs12Compat.h"

#include <cstring>
#include <string>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "crypto/der/DerReader.h"
#include "crypto/pkcs12/P12CngWrappers.h"
#include "crypto/pkcs12/P12KeyBlob.h"
#include "crypto/pkcs12/P12KeyDerivation.h"
#include "crypto/pkcs12/P12LeafCertificate.h"
#include "crypto/pkcs12/P12Oids.h"
#include "crypto/pkcs12/P12Structures.h"
#include "platform/cng/Memory.h"

namespace {

// Malformed files fail the same way whatever the password; only the other failures are worth a
// second attempt with the other form of an empty password.
enum class Outcome { Parsed, Malformed, NotParsed };

// bmp owns the encoded password that goes to the MAC derivation and to decryption; utf8 points at
// the caller's string.
struct PasswordForms {
  std::vector<unsigned char> bmp;
  const unsigned char* utf8;
  size_t utf8Length;
};

struct MacAlgorithm {
  const char16_t* hash;
  size_t length;
  int label;  // as the log names it
};

// A missing or unknown digest OID falls back to SHA-1, logged as 1. length is the MAC key length
// requested from pkcs12Kdf.
MacAlgorithm macAlgorithmOf(const DerElement& digestAlgorithm) {
  const auto children = derChildren(digestAlgorithm);
  if (!children.empty()) {
    if (der::isOid(children[0], p12oid::kSha256)) return {u"SHA256", 32, 256};
    if (der::isOid(children[0], p12oid::kSha384)) return {u"SHA384", 48, 384};
    if (der::isOid(children[0], p12oid::kSha512)) return {u"SHA512", 64, 512};
  }
  return {u"SHA1", 20, 1};
}

// Zeroes its bytes when destroyed, whichever way the enclosing function returns.
class WipedVector {
 public:
  std::vector<unsigned char> bytes;
  ~WipedVector() { platform::cng::secureZero(bytes.data(), bytes.size()); }
};

// True when the MAC is absent or not in the expected shape (nothing to check) or matches.
bool macAccepted(const DerElement* macData, const std::vector<DerElement>& authSafe, const PasswordForms& passwords,
                 bool& refused) {
  refused = false;
  if (macData == nullptr || macData->tag != der::kSequence) return true;
  // MacData holds a DigestInfo (algorithm and expected digest), a salt and an optional iteration
  // count. The MAC covers the content bytes of the authSafe's OCTET STRING.
  const auto mac = derChildren(*macData);
  if (mac.size() < 2) return true;
  const auto digestInfo = derChildren(mac[0]);
  if (digestInfo.size() < 2 || digestInfo[0].tag != der::kSequence || digestInfo[1].tag != der::kOctetString) {
    return true;
  }
  DerElement content;
  if (authSafe.size() < 2 || !der::isContextConstructed(authSafe[1]) || !der::readInner(authSafe[1], content) ||
      content.tag != der::kOctetString || content.contentLength == 0) {
    return true;
  }

  const MacAlgorithm algorithm = macAlgorithmOf(digestInfo[0]);
  const DerElement& salt = mac[1];
  uint64_t iterations = 1;
  // A missing or unreadable count is taken as 1.
  if (mac.size() > 2 && !derReadUInt(mac[2], iterations)) iterations = 1;
  const DerElement& expected = digestInfo[1];
  logDebug("[P12Compat] MAC: hashAlg=" + std::to_string(algorithm.label) + " salt=" +
           std::to_string(salt.contentLength) + " iters=" + std::to_string(iterations) + " dataLen=" +
           std::to_string(content.contentLength) + " expectedMacLen=" + std::to_string(expected.contentLength));
  // The count is the same for every password, so refused makes the caller report the file
  // malformed rather than retry.
  if (iterations > kP12MaxIterations) {
    logDebug("[P12Compat] MAC: iteration count above limit");
    refused = true;
    return false;
  }
  WipedVector macKey;
  // The key uses diversifier 3 with the BMP password, so the two empty-password forms give
  // different MAC keys.
  macKey.bytes = pkcs12Kdf(algorithm.hash, kP12MacKey, passwords.bmp.data(), passwords.bmp.size(), salt.content,
                           salt.contentLength, static_cast<uint32_t>(iterations), algorithm.length);
  const auto computed =
      hmacBytes(algorithm.hash, macKey.bytes.data(), macKey.bytes.size(), content.content, content.contentLength);
  // Lengths are compared first because the constant-time comparison takes only one length.
  if (!computed.empty() && computed.size() == expected.contentLength &&
      platform::cng::constantTimeEqual(computed.data(), expected.content, computed.size())) {
    logDebug("[P12Compat] MAC verification OK");
    return true;
  }
  logDebug("[P12Compat] MAC verification FAILED");
  return false;
}

bool readAuthenticatedSafe(const std::vector<DerElement>& authSafe, DerElement& sequence) {
  if (authSafe.size() < 2) return false;
  if (!der::isOid(authSafe[0], p12oid::kPkcs7Data)) {
    logDebug("[P12Compat] authSafe is not pkcs7-data");
    return false;
  }
  DerElement octets;
  // The [0] must hold a non-empty OCTET STRING that itself encodes the SEQUENCE of ContentInfo
  // entries.
  return der::isContextConstructed(authSafe[1]) && der::readInner(authSafe[1], octets) &&
         octets.tag == der::kOctetString && octets.contentLength > 0 && der::readInner(octets, sequence) &&
         sequence.tag == der::kSequence;
}

void fillCertificates(P12CertificateList& certificates, P12ParseResult& result) {
  // certificates must not be empty; parseWith checks this. With no match the first certificate
  // becomes the leaf, and the rest keep file order, leaving moved-from entries behind.
  const size_t leaf = findLeafCertificate(certificates, publicKeyOfBlob(result.keyBlob, result.isRSA), result.isRSA);
  result.certificate = std::move(certificates[leaf]);
  result.otherCertificates.clear();
  for (size_t i = 0; i < certificates.size(); ++i) {
    if (i != leaf) result.otherCertificates.push_back(std::move(certificates[i]));
  }
}

Outcome parseWith(const unsigned char* data, size_t length, const PasswordForms& passwords, P12ParseResult& result) {
  DerElement pfx;
  if (!derReadTlv(data, length, pfx) || pfx.tag != der::kSequence) {
    logDebug("[P12Compat] not a valid DER SEQUENCE");
    return Outcome::Malformed;
  }
  const auto children = derChildren(pfx);
  if (children.size() < 2) {
    logDebug("[P12Compat] PFX has < 2 children");
    return Outcome::Malformed;
  }
  // The PFX is an optional INTEGER version, the authSafe ContentInfo, and then MacData only when
  // another child follows.
  const size_t authSafeIndex = children[0].tag == der::kInteger ? 1 : 0;
  const DerElement& authSafeElement = children[authSafeIndex];
  const DerElement* macData = children.size() > authSafeIndex + 1 ? &children[authSafeIndex + 1] : nullptr;
  const auto authSafe = derChildren(authSafeElement);

  bool refused = false;
  // A refused count is Malformed; a mismatched MAC is NotParsed, which still allows the
  // empty-password retry.
  if (!macAccepted(macData, authSafe, passwords, refused)) return refused ? Outcome::Malformed : Outcome::NotParsed;

  DerElement contentInfos;
  if (!readAuthenticatedSafe(authSafe, contentInfos)) return Outcome::Malformed;
  const auto entries = derChildren(contentInfos);
  logDebug("[P12Compat] AuthenticatedSafe has " + std::to_string(entries.size()) + " ContentInfo entries");

  P12CertificateList certificates;
  WipedVector key;
  for (const auto& entry : entries) {
    if (entry.tag != der::kSequence) continue;
    // Each entry is parsed from its tag byte on. Its result is not checked, so a malformed entry
    // does not stop the later ones.
    parseContentInfo(der::elementStart(entry), entry.totalLength, passwords.bmp.data(), passwords.bmp.size(),
                     passwords.utf8, passwords.utf8Length, certificates, key.bytes);
  }
  logDebug("[P12Compat] found " + std::to_string(certificates.size()) + " certs, privKey=" +
           std::to_string(key.bytes.size()) + " bytes");
  if (certificates.empty() || key.bytes.empty()) return Outcome::NotParsed;

  // Writes into result directly, so a failure can leave partial data there for pkcs12CompatParse
  // to clear.
  if (!rsaPrivateKeyToBlob(key.bytes.data(), key.bytes.size(), result.keyBlob, result.blobType, result.isRSA)) {
    logDebug("[P12Compat] failed to parse private key");
    return Outcome::NotParsed;
  }
  fillCertificates(certificates, result);
  logDebug("[P12Compat] parse SUCCESS isRSA=" + std::to_string(result.isRSA ? 1 : 0) +
           " keyBlobSize=" + std::to_string(result.keyBlob.size()));
  return Outcome::Parsed;
}

}  // namespace

bool pkcs12CompatParse(const unsigned char* data, size_t length, const char* password, P12ParseResult& result) {
  logDebug("[P12Compat] pkcs12CompatParse entered, dataLen=" + std::to_string(length));
  PasswordForms passwords;
  passwords.bmp = passwordToBmpString(password);
  secure::WipeOnExit wipeBmp{&passwords.bmp};
  passwords.utf8 = reinterpret_cast<const unsigned char*>(password);
  passwords.utf8Length = password == nullptr ? 0 : std::strlen(password);

  Outcome outcome = parseWith(data, length, passwords, result);
  // The first try hashed no password bytes at all; the retry hashes only the two-byte terminator.
  if (outcome == Outcome::NotParsed && passwords.utf8Length == 0) {
    logDebug("[P12Compat] retrying with the terminated empty password");
    secure::wipe(passwords.bmp);
    passwords.bmp = {0x00, 0x00};
    result = P12ParseResult();
    outcome = parseWith(data, length, passwords, result);
  }
  if (outcome != Outcome::Parsed) {
    // The key blob is zeroed before the reset because a failed run can leave private key bytes in
    // it.
    platform::cng::secureZero(result.keyBlob.data(), result.keyBlob.size());
    result = P12ParseResult();
    return false;
  }
  return true;
}
