/*
 * Builds a CMS SignerInfo whose signature comes from a token through Pkcs7CoreCalls, then wraps it
 * with the certificate chain into a detached SignedData ContentInfo. The message hash length (20,
 * 32, 48 or 64) selects the hash mechanism and the digest and ECDSA OIDs; the certificate's key
 * type selects RSA or ECDSA. buildSignerInfo writes version, issuerAndSerialNumber, digest
 * algorithm and signed attributes, hashes the attributes through the core, has the token sign that
 * digest, and appends the signature algorithm and signature. Any failure leaves its output empty.
 * Its fields go unwrapped to assembleContentInfo, which adds the SEQUENCE.
 */
#include "crypto/Pkcs7SignerInfo.h"

#include <ctime>

#include "common/Constants.h"
#include "common/Logging.h"
#include "common/Utils.h"
#include "crypto/CryptoUtils.h"
#include "crypto/Pkcs7Der.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Upper bound on any signature that signHash may write; a longer reported length is rejected
// rather than read.
constexpr size_t kSignatureCapacity = 1024;
// A certificate whose keyType equals this value is signed as ECDSA; every other value is treated
// as RSA.
constexpr int32_t kKeyTypeEc = 11;
const char kBuilder[] = "buildSignerInfo";

const Bytes kDerNull = {0x05, 0x00};
const Bytes kOidSha1 = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
const Bytes kOidSha384 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
const Bytes kOidSha512 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
const Bytes kOidEcdsaSha1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x01};
const Bytes kOidEcdsaSha256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const Bytes kOidEcdsaSha384 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
const Bytes kOidEcdsaSha512 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};

// One row per supported digest length, tying the core's mechanism code to the OIDs written into
// the SignerInfo.
struct HashChoice {
  size_t length;
  int mechanism;  // hashing-handle code of the core
  const Bytes* digestOid;
  const Bytes* ecdsaOid;
};

// Linear lookup by exact digest length. Any other length, such as 28, gets null, and the callers
// turn that into empty results.
const HashChoice* hashChoiceFor(size_t hashLength) {
  static const HashChoice kChoices[] = {
      {20, 1, &kOidSha1, &kOidEcdsaSha1},
      {32, 3, &OID_SHA256, &kOidEcdsaSha256},
      {48, 4, &kOidSha384, &kOidEcdsaSha384},
      {64, 5, &kOidSha512, &kOidEcdsaSha512},
  };
  for (const HashChoice& choice : kChoices) {
    if (choice.length == hashLength) return &choice;
  }
  return nullptr;
}

// Sizes the digest buffer handed to finalHash; an unknown mechanism gets the largest size, 64.
size_t digestLengthOfMechanism(int mechanism) {
  switch (mechanism) {
    case 1: return 20;
    case 3: return 32;
    case 4: return 48;
    case 5: return 64;
    default: return 64;
  }
}

// RSA identifiers carry an explicit NULL parameter; ECDSA ones carry none.
Bytes algorithmIdentifier(const Bytes& oid, bool nullParameters) {
  Bytes content;
  derAppendOid(content, oid);
  if (nullParameters) content.insert(content.end(), kDerNull.begin(), kDerNull.end());
  Bytes out;
  derAppendSequence(out, content);
  return out;
}

// Builds SEQUENCE { type OID, SET { value } }; value must already be one complete DER element.
Bytes attribute(const Bytes& oid, const Bytes& value) {
  Bytes content;
  derAppendOid(content, oid);
  derAppendSet(content, value);
  Bytes out;
  derAppendSequence(out, content);
  return out;
}

// Raw tag-length-value for tags that Pkcs7Der has no writer for, such as OCTET STRING 04 and
// UTCTime 17.
Bytes tagged(unsigned char tag, const Bytes& content) {
  Bytes out = {tag};
  derAppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// UTCTime of the system clock in UTC, whatever the process's time zone.
Bytes signingTimeNow() {
  time_t now = std::time(nullptr);
  struct tm utc = {};
  gmtime_r(&now, &utc);
  char text[16];
  // Two-digit year through seconds plus Z, 13 characters. If strftime fails, written is 0 and an
  // empty time is encoded.
  size_t written = strftime(text, sizeof text, "%y%m%d%H%M%SZ", &utc);
  return tagged(0x17, Bytes(text, text + written));
}

void logFailure(const std::string& what) { logError(std::string(kBuilder) + " - " + what); }

// Reads one DER TLV with a definite length from data[0..available); false when it does not fit.
bool readTlv(const unsigned char* data, size_t available, unsigned char& tag, size_t& headerLength,
             size_t& contentLength) {
  // Takes single-octet tags only; the indefinite form 80 and lengths of more than four octets are
  // refused.
  if (available < 2) return false;
  tag = data[0];
  size_t length = data[1];
  headerLength = 2;
  if (length & 0x80) {
    size_t octets = length & 0x7F;
    if (octets == 0 || octets > 4 || available < 2 + octets) return false;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | data[2 + i];
    headerLength += octets;
  }
  // The subtraction cannot wrap, since available is at least headerLength here.
  if (length > available - headerLength) return false;
  contentLength = length;
  return true;
}

// Accepts only a SEQUENCE that fills the whole buffer and holds exactly two non-empty INTEGERs,
// with nothing after them.
bool isDerEcdsaSignature(const unsigned char* data, size_t length) {
  unsigned char tag;
  size_t header, content;
  if (!readTlv(data, length, tag, header, content) || tag != 0x30 || header + content != length) return false;
  size_t offset = header;
  for (int i = 0; i < 2; ++i) {
    unsigned char innerTag;
    size_t innerHeader, innerContent;
    if (!readTlv(data + offset, length - offset, innerTag, innerHeader, innerContent) || innerTag != 0x02 ||
        innerContent == 0) {
      return false;
    }
    offset += innerHeader + innerContent;
  }
  return offset == length;
}

// The serial INTEGER exactly as the certificate encodes it: the content octets of the details'
// serial (sign byte included), under the INTEGER tag, with no normalisation.
Bytes serialInteger(const std::string& serialHex) {
  // A serial of "00C3" gives 02 02 00 C3. An empty byte result returns empty, which
  // buildSignerInfo treats as failure.
  std::string hex = serialHex;
  Bytes content = Utils().hexToBytes(hex);
  if (content.empty()) return {};
  return tagged(0x02, content);
}

}  // namespace

// These defaults match the 32-byte case: SHA-256 with NULL here, and rsaEncryption with NULL
// below.
std::vector<unsigned char> buildDigestAlgorithm() { return algorithmIdentifier(OID_SHA256, true); }

std::vector<unsigned char> buildDigestAlgorithm(size_t hashLength) {
  const HashChoice* choice = hashChoiceFor(hashLength);
  return choice ? algorithmIdentifier(*choice->digestOid, true) : Bytes();
}

std::vector<unsigned char> buildSignatureAlgorithm() { return algorithmIdentifier(OID_RSA_ENCRYPTION, true); }

std::vector<unsigned char> buildSignatureAlgorithm(Pkcs7KeyAlgorithm key, size_t hashLength) {
  const HashChoice* choice = hashChoiceFor(hashLength);
  if (!choice) return {};
  // RSA uses rsaEncryption whatever the hash; the hash length only has to be supported.
  if (key == Pkcs7KeyAlgorithm::Rsa) return buildSignatureAlgorithm();
  return algorithmIdentifier(*choice->ecdsaOid, false);  // RFC 5758: parameters absent
}

// Returns the three attributes concatenated without an outer tag, in the order content type,
// signing time, message digest. The caller wraps them as [0] in the SignerInfo and as a SET for
// hashing.
std::vector<unsigned char> buildSignedAttributes(const std::vector<unsigned char>& messageHash) {
  Bytes contentTypeValue;
  derAppendOid(contentTypeValue, OID_DATA);
  Bytes attributes = attribute(OID_CONTENT_TYPE, contentTypeValue);
  Bytes signingTime = attribute(OID_SIGNING_TIME, signingTimeNow());
  attributes.insert(attributes.end(), signingTime.begin(), signingTime.end());
  // The message digest value is the caller's hash itself as an OCTET STRING; it is not recomputed.
  Bytes digest = attribute(OID_MESSAGE_DIGEST, tagged(0x04, messageHash));
  attributes.insert(attributes.end(), digest.begin(), digest.end());
  return attributes;
}

// digest is cleared first and stays empty on any failure, which is how buildSignerInfo learns of
// the failure. The handle is opened with an empty device id.
void hashSignedAttributes(const Pkcs7CoreCalls& core, const std::vector<unsigned char>& data,
                          std::vector<unsigned char>& digest, int mechanism) {
  digest.clear();
  if (!core.initHash || !core.updateHash || !core.finalHash) {
    logError("init hash failed : -1");
    return;
  }
  void* handle = nullptr;
  int result = core.initHash("", mechanism, &handle);
  if (result != 0) {
    logError("init hash failed : " + std::to_string(result));
    return;
  }
  const size_t capacity = digestLengthOfMechanism(mechanism);
  Bytes buffer(capacity);
  // length enters as the buffer size and comes back as the digest length; a reported length of 0
  // or beyond the buffer is rejected below.
  int length = static_cast<int>(capacity);
  result = core.updateHash(handle, data.data(), static_cast<int>(data.size()));
  if (result != 0) {
    logError("update hash failed : " + std::to_string(result));
    core.finalHash(handle, buffer.data(), &length);  // releases the state; its digest is of no use
    return;
  }
  result = core.finalHash(handle, buffer.data(), &length);
  if (result != 0) {
    logError("final hash failed : " + std::to_string(result));
    return;
  }
  if (length <= 0 || static_cast<size_t>(length) > capacity) {
    logError("final hash failed : " + std::to_string(length));
    return;
  }
  buffer.resize(static_cast<size_t>(length));
  digest = std::move(buffer);
}

// A signature already in DER passes through unchanged; otherwise it is taken as r||s of equal
// halves. For a 64-byte P-256 signature, each 32-byte half becomes an INTEGER that gains a 00 when
// its top bit is set, so the result is at most 2 + 2 × 35 = 72 bytes. Null, empty or odd-length
// input gives an empty vector.
std::vector<unsigned char> ecdsaSignatureToDer(const unsigned char* signature, size_t length) {
  if (signature == nullptr || length == 0) return {};
  if (isDerEcdsaSignature(signature, length)) return Bytes(signature, signature + length);
  if (length % 2 != 0) return {};
  const size_t half = length / 2;
  Bytes integers;
  derAppendInteger(integers, Bytes(signature, signature + half));
  derAppendInteger(integers, Bytes(signature + half, signature + length));
  Bytes out;
  derAppendSequence(out, integers);
  return out;
}

void buildSignerInfo(const Pkcs7CoreCalls& core, const unsigned char* certificate, uint32_t certificateLength,
                     const std::vector<unsigned char>& messageHash, const char* deviceId,
                     const unsigned char* credentialId, const std::string& password,
                     std::vector<unsigned char>& output) {
  // output is cleared first, so every early return leaves it empty.
  output.clear();
  const HashChoice* hash = hashChoiceFor(messageHash.size());
  if (!hash) {
    logFailure("unsupported hash length: " + std::to_string(messageHash.size()));
    return;
  }
  if (!core.getCertificateIssuer || !core.signHash) {
    logFailure("core calls missing");
    return;
  }
  Bytes info;
  // SignerInfo version 1, the version used with issuerAndSerialNumber.
  derAppendInteger(info, {0x01});

  // A null certificate skips the issuer call and fails as an empty issuer.
  Bytes issuer = certificate ? core.getCertificateIssuer(certificate, static_cast<int>(certificateLength)) : Bytes();
  if (issuer.empty()) {
    logFailure("issuerDER is Empty");
    return;
  }
  CertificateDetails details;
  if (CryptoUtils().getCertificateDetails(certificate, certificateLength, details) != 0) {
    logFailure("velqor_getCertificateDetails Failed");
    return;
  }
  Bytes serial = serialInteger(details.serial);
  if (serial.empty()) {
    logFailure("velqor_getCertificateDetails Failed");
    return;
  }
  const Pkcs7KeyAlgorithm key = details.keyType == kKeyTypeEc ? Pkcs7KeyAlgorithm::Ec : Pkcs7KeyAlgorithm::Rsa;

  // issuerAndSerialNumber is the issuer Name DER followed by the serial INTEGER, inside one
  // SEQUENCE.
  Bytes issuerAndSerial = issuer;
  issuerAndSerial.insert(issuerAndSerial.end(), serial.begin(), serial.end());
  derAppendSequence(info, issuerAndSerial);
  Bytes digestAlgorithm = buildDigestAlgorithm(messageHash.size());
  info.insert(info.end(), digestAlgorithm.begin(), digestAlgorithm.end());

  Bytes attributes = buildSignedAttributes(messageHash);
  derAppendContextTag(info, 0, attributes);

  // The signature covers the attributes re-tagged as a SET OF, hashed with the digest algorithm.
  Bytes attributesDigest;
  hashSignedAttributes(core, derWrapSet(attributes), attributesDigest, hash->mechanism);
  // An empty digest was already logged by hashSignedAttributes, so this return adds no log.
  if (attributesDigest.empty()) return;

  Bytes signature(kSignatureCapacity);
  int signatureLength = 0;
  // The token signs the attributes digest, not the message hash. signatureLength starts at 0 and
  // must come back between 1 and 1024.
  int result = core.signHash(deviceId, credentialId, password.c_str(), attributesDigest.data(),
                             static_cast<int>(attributesDigest.size()), signature.data(), &signatureLength);
  if (result != 0) {
    logError("init sign hash failed : " + std::to_string(result));
    return;
  }
  if (signatureLength <= 0 || static_cast<size_t>(signatureLength) > kSignatureCapacity) {
    logError("init sign hash failed : signature length " + std::to_string(signatureLength));
    return;
  }
  signature.resize(static_cast<size_t>(signatureLength));
  // EC signatures are normalised to a DER ECDSA-Sig-Value here; RSA signatures are stored as the
  // token returned them.
  if (key == Pkcs7KeyAlgorithm::Ec) {
    signature = ecdsaSignatureToDer(signature.data(), signature.size());
    if (signature.empty()) {
      logFailure("ECDSA signature unreadable");
      return;
    }
  }

  // Appended after the signed attributes, matching the SignerInfo field order: the signature
  // algorithm, then the signature as an OCTET STRING.
  Bytes signatureAlgorithm = buildSignatureAlgorithm(key, messageHash.size());
  info.insert(info.end(), signatureAlgorithm.begin(), signatureAlgorithm.end());
  Bytes encryptedDigest = tagged(0x04, signature);
  info.insert(info.end(), encryptedDigest.begin(), encryptedDigest.end());
  output = std::move(info);
}

// Wraps the SignerInfo fields into ContentInfo { signedData OID, [0] SignedData }. SignedData
// holds version 1, a digestAlgorithms SET with one entry, an encapContentInfo with only the data
// OID, the chain's DERs concatenated in the given order under [0], and a signerInfos SET with the
// one SignerInfo. An empty chain still writes an empty [0], and an unsupported hashLength writes
// an empty digestAlgorithms SET.
std::vector<unsigned char> assembleContentInfo(const std::vector<unsigned char>& signerInfoFields,
                                               const std::vector<std::vector<unsigned char>>& chain,
                                               size_t hashLength) {
  std::vector<unsigned char> signedData;
  derAppendInteger(signedData, {0x01});
  derAppendSet(signedData, buildDigestAlgorithm(hashLength));
  std::vector<unsigned char> encapsulated;
  derAppendOid(encapsulated, OID_DATA);
  derAppendSequence(signedData, encapsulated);
  std::vector<unsigned char> certificates;
  for (const std::vector<unsigned char>& der : chain) certificates.insert(certificates.end(), der.begin(), der.end());
  derAppendContextTag(signedData, 0, certificates);
  std::vector<unsigned char> signerInfo;
  derAppendSequence(signerInfo, signerInfoFields);
  derAppendSet(signedData, signerInfo);

  std::vector<unsigned char> content;
  derAppendSequence(content, signedData);
  std::vector<unsigned char> contentInfo;
  derAppendOid(contentInfo, OID_SIGNED_DATA);
  derAppendContextTag(contentInfo, 0, content);
  std::vector<unsigned char> out;
  derAppendSequence(out, contentInfo);
  return out;
}
