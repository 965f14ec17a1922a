/*
 * Walks the nested containers of an authenticated safe and collects what they hold.
 * parseContentInfo sends each entry to parseData or parseEncryptedData. Both end in
 * parseSafeContents, which hands each bag to takeBag; the encrypted path first decrypts with
 * decryptEncryptedContent and strips padding. Certificate bags append to the caller's shared list.
 * A key is taken only while none is held, so the first key bag that yields bytes wins.
 */
#include "crypto/pkcs12/P12Structures.h"

#include <sstream>
#include <string>

#include "common/Logging.h"
#include "crypto/der/DerReader.h"
#include "crypto/pkcs12/P12Decryption.h"
#include "crypto/pkcs12/P12Oids.h"
#include "platform/cng/Memory.h"

namespace {

// A bag type OID whose content is not this many bytes is skipped before any comparison.
constexpr size_t kBagOidLength = 11;

// Both password forms, passed together to decryptEncryptedContent; the pointers do not own the
// bytes.
struct Passwords {
  const unsigned char* bmp;
  size_t bmpLength;
  const unsigned char* utf8;
  size_t utf8Length;
};

// Lower-case hex without padding, for the logs: 0x30 gives 30 and 0x04 gives 4.
std::string hexTag(uint8_t tag) {
  std::ostringstream text;
  text << std::hex << static_cast<unsigned>(tag);
  return text.str();
}

void wipe(std::vector<unsigned char>& bytes) {
  platform::cng::secureZero(bytes.data(), bytes.size());
  bytes.clear();
}

// CertBag is a certId OID and then [0] holding an OCTET STRING with the DER certificate; bags with
// any other certId are ignored.
void takeCertificateBag(const DerElement& value, P12CertificateList& certificates) {
  if (value.tag != der::kSequence) return;
  const auto children = derChildren(value);
  DerElement certificate;
  if (children.size() < 2 || !der::isOid(children[0], p12oid::kX509Certificate) ||
      !der::isContextConstructed(children[1]) || !der::readInner(children[1], certificate) ||
      certificate.tag != der::kOctetString) {
    return;
  }
  certificates.emplace_back(certificate.content, certificate.content + certificate.contentLength);
}

// EncryptedPrivateKeyInfo is an algorithm SEQUENCE and an encrypted OCTET STRING. On failure key
// is left as it was, so a later key bag can still supply one. On success key receives the
// decrypted PrivateKeyInfo with its padding removed.
void takeShroudedKeyBag(const DerElement& value, const Passwords& passwords, std::vector<unsigned char>& key) {
  if (value.tag != der::kSequence) return;
  const auto children = derChildren(value);
  if (children.size() < 2 || children[0].tag != der::kSequence || children[1].tag != der::kOctetString) return;
  std::vector<unsigned char> plaintext;
  if (!decryptEncryptedContent(children[0], passwords.bmp, passwords.bmpLength, passwords.utf8, passwords.utf8Length,
                               children[1].content, children[1].contentLength, plaintext)) {
    wipe(plaintext);
    return;
  }
  removeP12Padding(plaintext);
  key = std::move(plaintext);
}

void takeBag(const DerElement& bag, const Passwords& passwords, P12CertificateList& certificates,
             std::vector<unsigned char>& key) {
  if (bag.tag != der::kSequence) return;
  const auto children = derChildren(bag);
  DerElement value;
  // SafeBag is a bag type OID and then [0] EXPLICIT bag value; any attributes after that are not
  // read.
  if (children.size() < 2 || !der::isContextConstructed(children[1]) || !der::readInner(children[1], value)) return;
  const DerElement& type = children[0];
  if (type.tag != der::kObjectIdentifier || type.contentLength != kBagOidLength) return;

  // Only certificate, key and shrouded key bags are used, and any other type is ignored.
  if (der::isOid(type, p12oid::kCertBag)) {
    takeCertificateBag(value, certificates);
  } else if (der::isOid(type, p12oid::kKeyBag)) {
    // The keyBag is copied from its tag byte on, so key holds the whole PrivateKeyInfo TLV that
    // rsaPrivateKeyToBlob reads.
    if (key.empty()) key.assign(der::elementStart(value), value.content + value.contentLength);
  } else if (der::isOid(type, p12oid::kPkcs8ShroudedKeyBag)) {
    if (key.empty()) takeShroudedKeyBag(value, passwords, key);
  }
}

bool parseData(const DerElement& explicitContent, const Passwords& passwords, P12CertificateList& certificates,
               std::vector<unsigned char>& key) {
  logDebug("[P12Compat] ContentInfo: pkcs7-data");
  DerElement inner;
  if (!der::isContextConstructed(explicitContent) || !der::readInner(explicitContent, inner)) return false;
  // The usual form is [0] wrapping an OCTET STRING that contains the SafeContents. For any other
  // inner tag, the [0] content itself is parsed as SafeContents.
  if (inner.tag == der::kOctetString) {
    logDebug("[P12Compat] pkcs7-data: OCTET STRING len=" + std::to_string(inner.contentLength));
    parseSafeContents(inner.content, inner.contentLength, passwords.bmp, passwords.bmpLength, passwords.utf8,
                      passwords.utf8Length, certificates, key);
  } else {
    logDebug("[P12Compat] pkcs7-data: inner tag=0x" + hexTag(inner.tag) + " not OCTET STRING, treating as raw");
    parseSafeContents(explicitContent.content, explicitContent.contentLength, passwords.bmp, passwords.bmpLength,
                      passwords.utf8, passwords.utf8Length, certificates, key);
  }
  // True once the [0] wrapper reads, whatever the SafeContents yielded.
  return true;
}

// The encrypted content is [0] IMPLICIT OCTET STRING: primitive, or constructed from segments.
std::vector<unsigned char> encryptedContentBytes(const DerElement& content) {
  // Primitive content is taken as it is. Constructed content joins its OCTET STRING segments and
  // skips other children, so segments of 16 and 8 bytes give 24.
  if (!der::isConstructed(content)) {
    return std::vector<unsigned char>(content.content, content.content + content.contentLength);
  }
  std::vector<unsigned char> joined;
  for (const auto& segment : derChildren(content)) {
    if (segment.tag != der::kOctetString) continue;
    joined.insert(joined.end(), segment.content, segment.content + segment.contentLength);
  }
  return joined;
}

bool parseEncryptedData(const DerElement& explicitContent, const Passwords& passwords,
                        P12CertificateList& certificates, std::vector<unsigned char>& key) {
  logDebug("[P12Compat] ContentInfo: pkcs7-encryptedData");
  DerElement encryptedData;
  if (!der::isContextConstructed(explicitContent) || !der::readInner(explicitContent, encryptedData) ||
      encryptedData.tag != der::kSequence) {
    return false;
  }
  const auto dataChildren = derChildren(encryptedData);
  if (dataChildren.size() < 2) return false;
  // EncryptedData is an optional INTEGER version and then EncryptedContentInfo (content type,
  // algorithm, [0] content); the content type in parts[0] is not checked.
  const DerElement& contentInfo = dataChildren[0].tag == der::kInteger ? dataChildren[1] : dataChildren[0];
  if (contentInfo.tag != der::kSequence) return false;
  const auto parts = derChildren(contentInfo);
  if (parts.size() < 3) {
    logDebug("[P12Compat] EncryptedContentInfo has " + std::to_string(parts.size()) + " parts, need >= 3");
    return false;
  }
  const DerElement& algorithm = parts[1];
  const DerElement& content = parts[2];
  if (algorithm.tag != der::kSequence) return false;

  const std::vector<unsigned char> ciphertext = encryptedContentBytes(content);
  logDebug("[P12Compat] encrypted content len=" + std::to_string(ciphertext.size()) + " ctTag=0x" +
           hexTag(content.tag) + " algoTag=0x" + hexTag(algorithm.tag));
  std::vector<unsigned char> plaintext;
  if (!decryptEncryptedContent(algorithm, passwords.bmp, passwords.bmpLength, passwords.utf8, passwords.utf8Length,
                               ciphertext.data(), ciphertext.size(), plaintext)) {
    logDebug("[P12Compat] pbeDecrypt FAILED");
    // A failed decryption still returns true, so the caller goes on to other entries.
    return true;
  }
  removeP12Padding(plaintext);
  logDebug("[P12Compat] decrypted " + std::to_string(plaintext.size()) + " bytes");
  // Bags from the decrypted SafeContents add to the same collections as those from plain entries.
  parseSafeContents(plaintext.data(), plaintext.size(), passwords.bmp, passwords.bmpLength, passwords.utf8,
                    passwords.utf8Length, certificates, key);
  wipe(plaintext);  // may hold an unencrypted key bag
  return true;
}

}  // namespace

void parseSafeContents(const unsigned char* data, size_t length, const unsigned char* bmpPassword,
                       size_t bmpPasswordLength, const unsigned char* password, size_t passwordLength,
                       P12CertificateList& certificates, std::vector<unsigned char>& key) {
  DerElement outer;
  if (!derReadTlv(data, length, outer)) {
    logDebug("[P12Compat] SafeContents: derParse failed");
    return;
  }
  if (outer.tag != der::kSequence) {
    logDebug("[P12Compat] SafeContents: tag=0x" + hexTag(outer.tag) + " not SEQUENCE");
    return;
  }
  const auto bags = derChildren(outer);
  logDebug("[P12Compat] SafeContents: " + std::to_string(bags.size()) + " bags");
  const Passwords passwords{bmpPassword, bmpPasswordLength, password, passwordLength};
  // Bags are taken in order, so certificates keep file order and an earlier key bag wins over a
  // later one.
  for (const auto& bag : bags) takeBag(bag, passwords, certificates, key);
}

bool parseContentInfo(const unsigned char* data, size_t length, const unsigned char* bmpPassword,
                      size_t bmpPasswordLength, const unsigned char* password, size_t passwordLength,
                      P12CertificateList& certificates, std::vector<unsigned char>& key) {
  DerElement contentInfo;
  if (!derReadTlv(data, length, contentInfo) || contentInfo.tag != der::kSequence) return false;
  const auto children = derChildren(contentInfo);
  if (children.size() < 2) return false;
  const Passwords passwords{bmpPassword, bmpPasswordLength, password, passwordLength};
  if (der::isOid(children[0], p12oid::kPkcs7Data)) return parseData(children[1], passwords, certificates, key);
  if (der::isOid(children[0], p12oid::kPkcs7EncryptedData)) {
    return parseEncryptedData(children[1], passwords, certificates, key);
  }
  logDebug("[P12Compat] ContentInfo: unknown OID tag=0x" + hexTag(children[0].tag));
  return true;
}
