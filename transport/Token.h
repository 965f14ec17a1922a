#pragma once
// The claims container of the USB token protocol: a request or an answer as an 8-byte head, a list
// of typed, tagged header claims, an optional ECDSA signature, and payload claims that travel
// encrypted under the token's session key (claims 8, 9, 14, 10 of the header).
//
// Every multi-byte field is written in the byte order of the token the container belongs to
// (flag 1 little-endian, anything else big-endian); the flag lives in the object, so containers
// of different byte orders can be built and read side by side on different threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Utils.h"
#include "transport/ClaimBuffer.h"

// Envelope claim tags.
enum EnvelopeTag : uint16_t {
  kTagIssuer = 1,
  kTagCommandName = 2,
  kTagSerial = 3,
  kTagSeconds = 6,
  kTagUuid = 7,
  kTagEncryption = 8,
  kTagIv = 9,
  kTagEncryptedPayload = 10,
  kTagResponseCode = 13,
  kTagAad = 14,
  kTagMilliseconds = 17,
  kTagCommandId = 41,
};

class Token {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kPayloadCapacity = 2048;
  static constexpr size_t kHeadSize = 8;
  static constexpr size_t kSessionKeySize = 32;
  // Unix time in milliseconds of 2023-01-01 00:00 at UTC+05:30, the epoch of claims 6 and 17.
  static constexpr int64_t kEpochMillis = 1672511400000LL;

  // Result codes of this container.
  static constexpr int kNoIssuer = 98;             // signing without an issuer name
  static constexpr int kSigningFailed = 100;       // the client key could not sign
  static constexpr int kIssuerMissing = 66;        // signed answer, verify key set, no issuer
  static constexpr int kSignatureRejected = 68;    // the answer's signature does not verify
  static constexpr int kPayloadUndecryptable = 69; // decryptPayload could not decrypt
  static constexpr int kMalformedAnswer = -701;    // lengths or counts outside the bytes received

  Token(const char* issuer, const char* commandName, const char* serial, uint8_t byteOrder);
  Token(const Token& other);
  Token& operator=(const Token& other);
  virtual ~Token();

  ClaimBuffer& headerClaims() { return header_; }
  ClaimBuffer& payloadClaims() { return payload_; }
  const ClaimBuffer& headerClaims() const { return header_; }
  const ClaimBuffer& payloadClaims() const { return payload_; }

  // The add operations return the append result (0, -1 or -2). A claim that does not fit also
  // marks the token, and a later build refuses it: a silently dropped claim (a password hash, a
  // key id) would send a request other than the one the caller made.
  int addUInt32(ClaimBuffer& area, uint16_t tag, uint32_t value);
  int addInt32(ClaimBuffer& area, uint16_t tag, int32_t value);
  int addString(ClaimBuffer& area, uint16_t tag, const char* text);
  int addBytes(ClaimBuffer& area, uint16_t tag, const uint8_t* bytes, uint16_t length);

  // 0; -1 when fewer than 7 bytes are free; -2 when a variable value does not fit after its head.
  int appendElement(ClaimBuffer& area, const ClaimElement& element);
  // The first claim with the tag, or nothing. Never reads outside the area's used bytes.
  std::optional<ClaimElement> findElement(const ClaimBuffer& area, uint16_t tag) const;

  void setByteOrder(uint8_t flag) { byteOrder_ = flag; }
  void setIssuer(const std::string& issuer) { issuer_ = issuer; }
  void setSessionKey(const uint8_t* key);
  void setVerifyKey(const uint8_t* key, int length);
  void setSigningIdentity(std::string keyData, std::string password);

  // Writes the request into `out`. 0; -1 when a claim was dropped, the payload cannot be
  // encrypted or the request does not fit `capacity`; the signing code (98, 100) when a signed
  // request cannot be signed.
  int build(uint8_t* out, size_t* outLength, size_t capacity, bool sign);
  // Reads an answer. 0, 66, 68, or -701 for bytes that do not hold a well-formed answer.
  int parse(const uint8_t* bytes, size_t size);
  int getResponseCode() const { return responseCode_; }

  uint8_t byteOrder() const { return byteOrder_; }
  const std::string& issuer() const { return issuer_; }
  const std::string& commandName() const { return commandName_; }
  const std::string& serial() const { return serial_; }
  // True when an add operation dropped a claim since construction.
  bool claimDropped() const { return claimDropped_; }

  // Splits Unix milliseconds into the values of claims 6 and 17.
  static void splitRequestTime(int64_t unixMillis, uint32_t& seconds, uint32_t& milliseconds);

 private:
  void copyFrom(const Token& other);
  void release();
  void resetAreas();
  void clearPayloadArea();
  int recordAppend(int result);
  uint16_t writableCapacity(const ClaimBuffer& area) const;

  int appendEnvelope();
  int encryptPayload(const std::vector<uint8_t>& plaintext);
  std::vector<uint8_t> payloadPlaintext() const;
  int sign(const uint8_t* data, size_t length, uint8_t* out, size_t room, size_t* signatureLength);
  int readHeaderStrings();
  int verifyAnswer(const uint8_t* signedPart, size_t signedLength, const uint8_t* signature,
                   size_t signatureLength, uint8_t signedFlag);
  int readPayload();
  int decryptPayload(uint32_t type, const ClaimElement& iv, const uint8_t* aad, size_t aadLength,
                     const ClaimElement& cipher, std::vector<uint8_t>& plaintext);
  int acceptPlaintext(const std::vector<uint8_t>& plaintext);

  uint8_t byteOrder_ = 0;
  std::string issuer_;
  std::string commandName_;
  std::string serial_;
  int32_t responseCode_ = -1;
  std::optional<std::array<uint8_t, kSessionKeySize>> sessionKey_;
  std::vector<uint8_t> verifyKey_;
  int32_t verifyKeyLength_ = 0;
  std::string signingKeyData_;
  std::string signingPassword_;
  ClaimBuffer payload_;
  Utils utils_;
  ClaimBuffer header_;
  std::vector<uint8_t> block_;
  // An answer's header claims, copied out of the reply so that they outlive the reply buffer and
  // do not share room with the decrypted payload.
  std::vector<uint8_t> answerHeader_;
  bool headerIsAnswer_ = false;
  bool claimDropped_ = false;
};
