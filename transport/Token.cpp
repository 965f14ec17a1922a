/*
 * Builds token requests and reads their answers from claims kept in two areas that share one
 * block. The header area spans the whole block and the payload area its second half. build takes
 * the payload as plaintext, clears its area, and adds the envelope claims (issuer, command,
 * serial, time, UUID). It then seals the plaintext with AES-GCM under the session key into header
 * claims and writes the head, the claims and an optional signature. parse works in reverse: it
 * reads the head, copies the answer's header claims into answerHeader_, checks the signature
 * against the verify key, and decrypts the payload back into the block's second half. Once a token
 * holds an answer, build refuses it.
 */
#include "transport/Token.h"

#include <cstring>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "transport/ClaimCodec.h"
#include "transport/ClientIdentity.h"
#include "transport/TokenCrypto.h"
#include "transport/UndecryptableAnswers.h"

namespace {

constexpr size_t kIvLength = 16;
constexpr size_t kAadLength = 16;
// The used length is two bytes, so a payload of 300 claim bytes in 2 claims starts with 2, 0x2C,
// 0x01.
constexpr size_t kPlaintextHead = 3;  // count, then the used length (little-endian)

std::string claimText(const ClaimElement& element) {
  // A claim without bytes gives an empty string instead of a read through null.
  if (!element.bytes) return std::string();
  return std::string(reinterpret_cast<const char*>(element.bytes), element.length());
}

}  // namespace

Token::Token(const char* issuer, const char* commandName, const char* serial, uint8_t byteOrder)
    : byteOrder_(byteOrder), block_(kBlockSize, 0) {
  // Null or empty arguments leave the member empty; an empty issuer later makes sign return
  // kNoIssuer.
  if (issuer && *issuer) issuer_ = issuer;
  if (commandName && *commandName) commandName_ = commandName;
  if (serial && *serial) serial_ = serial;
  resetAreas();
}

// Members start default-constructed here, so copyFrom needs no release beforehand.
Token::Token(const Token& other) { copyFrom(other); }

Token& Token::operator=(const Token& other) {
  if (this != &other) {
    release();
    copyFrom(other);
  }
  return *this;
}

Token::~Token() { release(); }

void Token::copyFrom(const Token& other) {
  byteOrder_ = other.byteOrder_;
  issuer_ = other.issuer_;
  commandName_ = other.commandName_;
  serial_ = other.serial_;
  responseCode_ = other.responseCode_;
  sessionKey_ = other.sessionKey_;
  verifyKey_ = other.verifyKey_;
  verifyKeyLength_ = other.verifyKeyLength_;
  signingKeyData_ = other.signingKeyData_;
  signingPassword_ = other.signingPassword_;
  block_ = other.block_;
  answerHeader_ = other.answerHeader_;
  headerIsAnswer_ = other.headerIsAnswer_;
  claimDropped_ = other.claimDropped_;
  // The areas of the copy point into its own storage.
  header_ = other.header_;
  // The header area points either into the copy's own answerHeader_ or into its own block,
  // matching where the source's header lived; pointers into the source would dangle once it is
  // released.
  header_.data = headerIsAnswer_ ? answerHeader_.data() : block_.data();
  payload_ = other.payload_;
  payload_.data = block_.data() + kPayloadCapacity;
}

void Token::release() {
  // Secrets and the block are wiped before their storage is dropped. Afterwards both areas are
  // empty, which the destructor and assignment both rely on.
  secure::wipe(signingKeyData_);
  secure::wipe(signingPassword_);
  if (sessionKey_) utils_.zeroMemory(sessionKey_->data(), sessionKey_->size());
  sessionKey_.reset();
  if (!block_.empty()) utils_.zeroMemory(block_.data(), block_.size());
  block_.clear();
  answerHeader_.clear();
  verifyKey_.clear();
  verifyKeyLength_ = 0;
  issuer_.clear();
  commandName_.clear();
  serial_.clear();
  header_ = ClaimBuffer();
  payload_ = ClaimBuffer();
}

void Token::resetAreas() {
  // The header area starts with the whole block as capacity and the payload area at offset
  // kPayloadCapacity; both are empty and the header again belongs to the request.
  header_ = ClaimBuffer{block_.data(), static_cast<uint16_t>(kBlockSize), 0, 0};
  payload_ = ClaimBuffer{block_.data() + kPayloadCapacity, static_cast<uint16_t>(kPayloadCapacity), 0, 0};
  headerIsAnswer_ = false;
}

void Token::clearPayloadArea() {
  // Zeroing the half also removes the bytes of any claims it held, not only their count.
  std::memset(block_.data() + kPayloadCapacity, 0, kPayloadCapacity);
  payload_ = ClaimBuffer{block_.data() + kPayloadCapacity, static_cast<uint16_t>(kPayloadCapacity), 0, 0};
}

// The header area spans the whole block and the payload area its second half: while one of them
// holds claims in the shared half, the other must not write there.
uint16_t Token::writableCapacity(const ClaimBuffer& area) const {
  // For example, while the payload holds any claim, the header may only grow within the first half
  // of the block.
  if (&area == &header_ && !headerIsAnswer_ && payload_.used > 0) {
    return static_cast<uint16_t>(kPayloadCapacity);
  }
  // Once header claims reach past the first half, the payload area is full; when the header holds
  // an answer it lives in answerHeader_ and the two no longer overlap.
  if (&area == &payload_ && !headerIsAnswer_ && header_.used > kPayloadCapacity) return 0;
  return area.capacity;
}

int Token::recordAppend(int result) {
  // The flag stays set: a single failed claim makes appendEnvelope, encryptPayload and build fail
  // even if every later claim fits.
  if (result != 0) claimDropped_ = true;
  return result;
}

int Token::appendElement(ClaimBuffer& area, const ClaimElement& element) {
  // The codec appends into a copy with the limited capacity, so a failed append leaves the area's
  // count and used length as they were.
  ClaimBuffer limited = area;
  limited.capacity = writableCapacity(area);
  int result = claim_codec::append(limited, element, byteOrder_);
  if (result == 0) {
    area.count = limited.count;
    area.used = limited.used;
  }
  return result;
}

int Token::addUInt32(ClaimBuffer& area, uint16_t tag, uint32_t value) {
  ClaimElement element;
  element.tag = tag;
  element.type = kClaimUInt32;
  element.value = value;
  return recordAppend(appendElement(area, element));
}

int Token::addInt32(ClaimBuffer& area, uint16_t tag, int32_t value) {
  ClaimElement element;
  element.tag = tag;
  element.type = kClaimInt32;
  // The bits are kept, so -1 is stored as 0xFFFFFFFF.
  element.value = static_cast<uint32_t>(value);
  return recordAppend(appendElement(area, element));
}

int Token::addString(ClaimBuffer& area, uint16_t tag, const char* text) {
  ClaimElement element;
  element.tag = tag;
  element.type = kClaimString;
  size_t length = text ? std::strlen(text) : 0;
  // Claim lengths are 16-bit, so longer text is refused with -2 and marks the token. Null text
  // becomes an empty string claim.
  if (length > 0xFFFF) return recordAppend(-2);
  element.value = static_cast<uint32_t>(length);
  element.bytes = reinterpret_cast<const uint8_t*>(text ? text : "");
  return recordAppend(appendElement(area, element));
}

int Token::addBytes(ClaimBuffer& area, uint16_t tag, const uint8_t* bytes, uint16_t length) {
  // Null bytes are accepted only with length 0, which gives an empty bytes claim.
  if (!bytes && length > 0) return recordAppend(-2);
  ClaimElement element;
  element.tag = tag;
  element.type = kClaimBytes;
  element.value = length;
  element.bytes = bytes;
  return recordAppend(appendElement(area, element));
}

std::optional<ClaimElement> Token::findElement(const ClaimBuffer& area, uint16_t tag) const {
  return claim_codec::find(area, tag, byteOrder_);
}

void Token::setSessionKey(const uint8_t* key) {
  // A null key keeps any key already set. Otherwise exactly kSessionKeySize bytes are read from
  // key.
  if (!key) return;
  std::array<uint8_t, kSessionKeySize> copy{};
  std::memcpy(copy.data(), key, copy.size());
  sessionKey_ = copy;
}

void Token::setVerifyKey(const uint8_t* key, int length) {
  // The length is stored even when the key is null, but verifyAnswer checks answers only when both
  // the length and the stored key are non-empty.
  if (key && length > 0) verifyKey_.assign(key, key + length);
  verifyKeyLength_ = length;
}

void Token::setSigningIdentity(std::string keyData, std::string password) {
  // The old secrets are wiped before the moved-in strings replace them.
  secure::wipe(signingKeyData_);
  secure::wipe(signingPassword_);
  signingKeyData_ = std::move(keyData);
  signingPassword_ = std::move(password);
}

void Token::splitRequestTime(int64_t unixMillis, uint32_t& seconds, uint32_t& milliseconds) {
  // Time is counted from kEpochMillis: 5250 ms after it gives seconds 5 and milliseconds 250.
  int64_t sinceEpoch = unixMillis - kEpochMillis;
  seconds = static_cast<uint32_t>(sinceEpoch / 1000);
  milliseconds = static_cast<uint32_t>(sinceEpoch % 1000);
}

int Token::appendEnvelope() {
  uint32_t seconds = 0;
  uint32_t milliseconds = 0;
  splitRequestTime(utils_.currentTimeMillis(), seconds, milliseconds);
  std::string uuid = utils_.generateUUID();
  // Each claim's failure is recorded in claimDropped_, and the final check also reports claims
  // dropped before the envelope.
  addString(header_, kTagIssuer, issuer_.c_str());
  addString(header_, kTagCommandName, commandName_.c_str());
  addString(header_, kTagSerial, serial_.c_str());
  addUInt32(header_, kTagSeconds, seconds);
  addUInt32(header_, kTagMilliseconds, milliseconds);
  addString(header_, kTagUuid, uuid.c_str());
  return claimDropped_ ? -1 : 0;
}

std::vector<uint8_t> Token::payloadPlaintext() const {
  // The length comes from the area's used bytes, not from the count.
  std::vector<uint8_t> plaintext(kPlaintextHead + payload_.used);
  plaintext[0] = payload_.count;
  // The length field is little-endian whatever the token's byte order.
  plaintext[1] = static_cast<uint8_t>(payload_.used & 0xFF);
  plaintext[2] = static_cast<uint8_t>(payload_.used >> 8);
  std::memcpy(plaintext.data() + kPlaintextHead, payload_.data, payload_.used);
  return plaintext;
}

int Token::encryptPayload(const std::vector<uint8_t>& plaintext) {
  if (!sessionKey_) {
    logError("Token payload cannot be encrypted without a session key");
    return -1;
  }
  uint8_t iv[kIvLength];
  uint8_t aad[kAadLength];
  // A fresh random IV and AAD are drawn for each build, so the same payload never seals the same
  // way twice.
  if (token_crypto::randomBytes(iv, sizeof(iv)) != 0 || token_crypto::randomBytes(aad, sizeof(aad)) != 0) {
    return -1;
  }
  std::vector<uint8_t> sealed;
  if (token_crypto::encryptGcm(*sessionKey_, iv, sizeof(iv), aad, sizeof(aad), plaintext.data(), plaintext.size(),
                               sealed) != 0) {
    return -1;
  }
  // The sealed bytes travel in one claim with a 16-bit length.
  if (sealed.size() > 0xFFFF) return -1;
  // These are the tags readPayload looks up in an answer; the explicit AAD claim means the reader
  // does not fall back to the IV's first bytes.
  addUInt32(header_, kTagEncryption, token_crypto::kPayloadGcm);
  addBytes(header_, kTagIv, iv, sizeof(iv));
  addBytes(header_, kTagAad, aad, sizeof(aad));
  addBytes(header_, kTagEncryptedPayload, sealed.data(), static_cast<uint16_t>(sealed.size()));
  return claimDropped_ ? -1 : 0;
}

int Token::sign(const uint8_t* data, size_t length, uint8_t* out, size_t room, size_t* signatureLength) {
  if (issuer_.empty()) return kNoIssuer;
  // The key and password are used where they are kept, never copied.
  ClientIdentity fallback;
  const bool useFallback = signingKeyData_.empty();
  if (useFallback) {
    // No configured key: the default client identity signs, with its own password.
    fallback = defaultClientIdentity();
  }
  // References select the key and password without copying them.
  const std::string& keyData = useFallback ? fallback.keyData : signingKeyData_;
  const std::string& password = useFallback ? fallback.password : signingPassword_;
  std::vector<uint8_t> signature;
  if (token_crypto::eccSign(data, length, keyData, password, signature) != 0) return kSigningFailed;
  // A signature larger than the room left after the claims fails rather than overrunning the
  // output.
  if (signature.empty() || signature.size() > room) return kSigningFailed;
  std::memcpy(out, signature.data(), signature.size());
  *signatureLength = signature.size();
  return 0;
}

int Token::build(uint8_t* out, size_t* outLength, size_t capacity, bool signRequest) {
  if (!out || !outLength) return -1;
  if (headerIsAnswer_) {
    logError("Token build refused: the token holds an answer");
    return -1;
  }
  if (claimDropped_) {
    logError("Token build refused: a claim did not fit its area");
    return -1;
  }
  // The plaintext is taken before the envelope claims are added, so that header claims reaching
  // into the shared half of the block can never alter the payload being sent.
  const bool hasPayload = payload_.count > 0;
  std::vector<uint8_t> plaintext;
  if (hasPayload) plaintext = payloadPlaintext();
  // With the payload area empty, writableCapacity lets the header use the whole block for the
  // envelope and the sealed payload.
  if (hasPayload) clearPayloadArea();
  int result = appendEnvelope();
  if (result == 0 && hasPayload) result = encryptPayload(plaintext);
  // The plaintext copy is zeroed on both success and failure.
  if (!plaintext.empty()) utils_.zeroMemory(plaintext.data(), plaintext.size());
  if (result != 0) {
    logError("Token build failed: the request does not fit or cannot be encrypted");
    return -1;
  }

  const size_t claimBytes = header_.used;
  // Only the head and claims are checked here; sign checks the room left for the signature.
  if (kHeadSize + claimBytes > capacity) return -1;
  // Byte 0 holds the byte order, bytes 1–2 the length, byte 3 the value 1, byte 4 the signing flag
  // (2 or 0), byte 5 the claim count, and bytes 6–7 the claim byte count; claims follow from
  // kHeadSize.
  out[0] = byteOrder_;
  out[3] = 1;
  out[4] = signRequest ? 2 : 0;
  out[5] = header_.count;
  claim_codec::writeU16(out + 6, static_cast<uint16_t>(claimBytes), byteOrder_);
  std::memcpy(out + kHeadSize, header_.data, claimBytes);
  // The length field counts from byte 3: the five head bytes, the claims and any signature. With
  // 100 claim bytes and a 70-byte signature it is 175, and the whole request is 178 bytes.
  size_t lengthField = claimBytes + 5;
  size_t signatureLength = 0;
  if (signRequest) {
    // The signed part runs from byte 3 to the end of the claims, and the signature is written
    // straight after them.
    int signResult = sign(out + 3, claimBytes + 5, out + kHeadSize + claimBytes, capacity - (kHeadSize + claimBytes),
                          &signatureLength);
    if (signResult != 0) {
      logError("Token signing failed : " + std::to_string(signResult));
      return signResult;
    }
    lengthField += signatureLength;
  }
  // Bytes 1–2 lie outside the signed part, so the length can be written once the signature length
  // is known.
  claim_codec::writeU16(out + 1, static_cast<uint16_t>(lengthField), byteOrder_);
  *outLength = lengthField + 3;
  return 0;
}

int Token::parse(const uint8_t* bytes, size_t size) {
  // The response code stays -1 unless the answer carries a code claim.
  responseCode_ = -1;
  // A request's own payload claims must never be read as the answer's.
  clearPayloadArea();
  // Until the answer is read, the header area shows no claims: never the request's own.
  answerHeader_.clear();
  headerIsAnswer_ = true;
  header_ = ClaimBuffer{};
  if (!bytes || size < kHeadSize) return kMalformedAnswer;
  // The answer's own byte order replaces the request's for every later read, including the payload
  // claims.
  byteOrder_ = bytes[0];
  const size_t lengthField = claim_codec::readU16(bytes + 1, byteOrder_);
  const uint8_t signedFlag = bytes[4];
  const uint8_t count = bytes[5];
  const size_t claimBytes = claim_codec::readU16(bytes + 6, byteOrder_);
  // The claims must lie within the bytes received, and the length field must cover at least the
  // five head bytes and the claims.
  if (kHeadSize + claimBytes > size || lengthField < claimBytes + 5) return kMalformedAnswer;

  const uint8_t* signature = nullptr;
  size_t signatureLength = 0;
  // Extra bytes count as a signature only beyond three: with 100 claim bytes, a field of 105–108
  // means no signature, while 177 means 72 signature bytes.
  if (lengthField > claimBytes + 8) {
    signatureLength = lengthField - claimBytes - 5;
    if (kHeadSize + claimBytes + signatureLength > size) return kMalformedAnswer;
    signature = bytes + kHeadSize + claimBytes;
  }

  // The claims are copied, so the header stays readable after the caller's buffer is gone.
  answerHeader_.assign(bytes + kHeadSize, bytes + kHeadSize + claimBytes);
  headerIsAnswer_ = true;
  header_ = ClaimBuffer{answerHeader_.data(), static_cast<uint16_t>(claimBytes), count,
                        static_cast<uint16_t>(claimBytes)};
  // A header whose claims run past their bytes leaves the token with an empty header rather than a
  // partly read one.
  if (!claim_codec::wellFormed(header_, byteOrder_)) {
    header_ = ClaimBuffer{};
    answerHeader_.clear();
    return kMalformedAnswer;
  }

  // This runs before verification because verifyAnswer needs an issuer. An answer without an
  // issuer claim keeps the request's issuer.
  readHeaderStrings();
  int verified = verifyAnswer(bytes + 3, claimBytes + 5, signature, signatureLength, signedFlag);
  if (verified != 0) return verified;
  return readPayload();
}

int Token::readHeaderStrings() {
  if (auto issuer = findElement(header_, kTagIssuer)) issuer_ = claimText(*issuer);
  if (auto command = findElement(header_, kTagCommandName)) commandName_ = claimText(*command);
  if (auto serial = findElement(header_, kTagSerial)) serial_ = claimText(*serial);
  if (auto code = findElement(header_, kTagResponseCode)) responseCode_ = static_cast<int32_t>(code->value);
  return 0;
}

int Token::verifyAnswer(const uint8_t* signedPart, size_t signedLength, const uint8_t* signature,
                        size_t signatureLength, uint8_t signedFlag) {
  // Answers are checked only against a known token key; a signed answer without signature bytes
  // passes as it stands.
  if (verifyKeyLength_ < 1 || verifyKey_.empty() || signedFlag == 0) return 0;
  if (issuer_.empty()) {
    logError("Signature validation failed");
    return kIssuerMissing;
  }
  if (signature && token_crypto::eccVerify(signature, signatureLength, signedPart, signedLength, verifyKey_.data(),
                                           verifyKey_.size()) != 0) {
    logError("Signature validation failed");
    return kSignatureRejected;
  }
  return 0;
}

int Token::readPayload() {
  auto cipher = findElement(header_, kTagEncryptedPayload);
  auto iv = findElement(header_, kTagIv);
  // An answer without both claims has no payload, and the area cleared at the start of parse stays
  // empty.
  if (!cipher || !iv) return 0;
  if (cipher->type != kClaimBytes && cipher->type != kClaimString) return kMalformedAnswer;
  if (iv->type != kClaimBytes && iv->type != kClaimString) return kMalformedAnswer;
  uint32_t type = token_crypto::kPayloadGcm;
  // Without an encryption claim the payload is taken as GCM.
  if (auto encryption = findElement(header_, kTagEncryption)) type = encryption->value;
  const uint8_t* aad = nullptr;
  size_t aadLength = 0;
  if (auto aadClaim = findElement(header_, kTagAad)) {
    aad = aadClaim->bytes;
    aadLength = aadClaim->length();
  } else {
    // Without claim 14 the AAD is the first 16 bytes of the IV claim, which must hold them.
    if (iv->length() < kAadLength) return kMalformedAnswer;
    aad = iv->bytes;
    aadLength = kAadLength;
  }
  std::vector<uint8_t> plaintext;
  // A payload that cannot be decrypted is noted, and parse still succeeds. The payload area stays
  // empty, so callers find none of its claims.
  if (decryptPayload(type, *iv, aad, aadLength, *cipher, plaintext) != 0) {
    logError("Answer payload could not be decrypted");
    undecryptable_answers::note();
    return 0;
  }
  int result = acceptPlaintext(plaintext);
  secure::wipe(plaintext);  // its whole buffer: a decryption may have used more than it kept
  return result;
}

int Token::decryptPayload(uint32_t type, const ClaimElement& iv, const uint8_t* aad, size_t aadLength,
                          const ClaimElement& cipher, std::vector<uint8_t>& plaintext) {
  // A plain payload is copied as it stands and needs no session key.
  if (type == token_crypto::kPayloadPlain) {
    plaintext.assign(cipher.bytes, cipher.bytes + cipher.length());
    return 0;
  }
  // Unknown payload types, and encrypted payloads arriving before a session key is set, are
  // refused.
  if (type != token_crypto::kPayloadGcm && type != token_crypto::kPayloadCbc) return kPayloadUndecryptable;
  if (!sessionKey_) return kPayloadUndecryptable;
  logDebug("[CNG] CryptoAES::aesDecrypt entered");
  int result = 0;
  if (type == token_crypto::kPayloadGcm) {
    // Ciphertext shorter than 16 bytes is refused before decryption is tried.
    if (cipher.length() < 16) return kPayloadUndecryptable;
    result = token_crypto::decryptGcm(*sessionKey_, iv.bytes, iv.length(), aad, aadLength, cipher.bytes,
                                      cipher.length(), plaintext);
  } else {
    // The CBC branch takes no AAD.
    result = token_crypto::decryptCbc(*sessionKey_, iv.bytes, iv.length(), cipher.bytes, cipher.length(), plaintext);
  }
  return result == 0 ? 0 : kPayloadUndecryptable;
}

int Token::acceptPlaintext(const std::vector<uint8_t>& plaintext) {
  // The plaintext must hold the three-byte head and at most kPayloadCapacity claim bytes. The used
  // length comes from the plaintext's size; the length bytes in its head are not read.
  if (plaintext.size() < kPlaintextHead || plaintext.size() - kPlaintextHead > kPayloadCapacity) {
    logError("Answer payload has an impossible length : " + std::to_string(plaintext.size()));
    return kMalformedAnswer;
  }
  const size_t claimBytes = plaintext.size() - kPlaintextHead;
  // The claims are copied in before they are checked; a failed check clears the half again so
  // nothing of them stays readable.
  std::memcpy(block_.data() + kPayloadCapacity, plaintext.data() + kPlaintextHead, claimBytes);
  ClaimBuffer candidate{block_.data() + kPayloadCapacity, static_cast<uint16_t>(claimBytes), plaintext[0],
                        static_cast<uint16_t>(claimBytes)};
  if (!claim_codec::wellFormed(candidate, byteOrder_)) {
    clearPayloadArea();
    logError("Answer payload claims run past the plaintext");
    return kMalformedAnswer;
  }
  // payload_ is set only after the claims proved well formed.
  payload_ = candidate;
  return 0;
}
