// In-process emulated USB token: the token's side of the claims protocol at the
// message level. Transport fronts (loopback, CTAPHID reports, PC/SC APDUs) hand
// it one reassembled message and send back what it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/ClaimCodec.h"
#include "tests/emulator/FaultPlan.h"
#include "tests/emulator/ResponseCodes.h"
#include "tests/emulator/TokenProfile.h"

namespace velqor::emulator {

// Vendor command bytes of the message layer.
enum HidCommand : uint8_t {
  kHidClaimsLegacy = 0x90,  // claims token prefixed with 0x40 (firmware below 1.3)
  kHidClaims = 0xD6,
  kHidClaimsInterface = 0xD9,
  kHidFirmwareVersion = 0xD7,
  kHidByteOrder = 0xD1,
};

constexpr uint8_t kLegacyPrefix = 0x40;

// What the token saw of one claims request and what it answered; tests use it to
// check the host's choices (signing, encryption, prefix, pad byte, claims).
struct ExchangeRecord {
  uint8_t hidCommand = 0;
  bool prefixed = false;       // started with 0x40
  bool padded = false;         // carried the pad byte after the token
  bool parsed = false;         // the request token could be read at all
  uint8_t requestByteOrder = 0;
  uint8_t signedFlag = 0;
  bool signaturePresent = false;
  bool signatureValid = false;  // verified against the issuer's registered key
  bool encrypted = false;       // carried claim 10
  bool decrypted = false;       // claim 10 opened under the session key
  std::string issuer;
  std::string commandName;
  int32_t commandId = 0;        // claim 41, 0 when absent
  ClaimList headerClaims;
  ClaimList payloadClaims;      // decrypted request payload
  uint8_t statusByte = 0;
  int32_t responseCode = 0;
  ClaimList answerHeaderClaims;
  ClaimList answerPayloadClaims;  // before encryption
  std::vector<uint8_t> rawRequest;
  std::vector<uint8_t> rawAnswer;
};

struct EmulatorOptions {
  // Refuse a request whose claim 6/17 time is further than this from the token's clock (code 48).
  // 0 disables the check.
  int64_t maxClockSkewSeconds = 300;
  // Answer nonce length (claim 9); the host's own requests use 16.
  size_t answerIvLength = 16;
  // Sign answers with the token key (the host only checks them when it knows that key).
  bool signAnswers = false;
  // Firmware below 1.2: also hand the token key back in claim 45 of the challenge answer.
  bool legacyChallengeReturnsKey = true;
  // A "sign" without password claims is allowed (single-sign-on style) unless this is set.
  bool signRequiresPassword = false;
  int passwordRetryLimit = 10;  // user and administrator password alike

  // --- The token's side where the protocol leaves it open (see README) ---
  // Other commands that take the user password claims refuse a request without them
  // (code 63) when set; otherwise they run as under single sign-on. The SHA-256 of the
  // empty password counts as "no password" (hosts send it for an empty password).
  bool userCommandsRequirePassword = false;
  // Fresh token and factory reset: user password; the administrator password is kept by a reset.
  std::string defaultUserPassword = "12345678";
  std::string defaultSoPassword = "87654321";
  // The name a factory reset gives tokens that accept unsigned requests (older ones keep theirs).
  std::string factoryTokenName = "VelqorKey";
  size_t maxTokenNameLength = 64;
  size_t maxCredentials = 32;    // per family
  size_t maxCertificates = 32;
  size_t certificateReadChunk = 1024;  // bytes of claim 50 per "getCertificate" answer
  size_t dataBlockSize = 1024;         // data block 0, zeroed when fresh or reset
  size_t maxRandomLength = 1024;       // "generateRamdomNumber" and AES key generation
  // "importCredential" (id 93) refused with code 7 and header claim 210 = 165, so that the
  // host falls back to the own-credential family (only tokens that have that family).
  bool refuseStandardImport = false;
  // Fingerprints: slots (claim 103) and samples per enrolment ("beginEnroll" takes the first).
  int fingerprintCapacity = 10;
  int enrollSamples = 4;
};

// One scripted fingerprint sample: 0 a good sample (or a matching finger for "scan"),
// anything else the sensor error reported in header claim 144.
using FingerSample = int32_t;

class TokenEmulator {
 public:
  explicit TokenEmulator(TokenProfile profile, EmulatorOptions options = {});
  ~TokenEmulator();
  TokenEmulator(const TokenEmulator&) = delete;
  TokenEmulator& operator=(const TokenEmulator&) = delete;

  // One message in, one reply out. 0xD7 -> firmware text (no NUL); 0xD1 -> one byte;
  // 0x90/0xD6/0xD9 -> status byte + answer token. An unknown command byte (0x90 counts
  // as unknown from firmware 1.3 on), or an injected NoAnswer fault, gives an empty reply.
  std::vector<uint8_t> handle(uint8_t hidCommand, const std::vector<uint8_t>& message);

  const TokenProfile& profile() const { return profile_; }
  EmulatorOptions options() const;
  void setOptions(const EmulatorOptions& options);

  // Client identities the token trusts: issuer text (claim 1) -> P-256 public key
  // (DER SubjectPublicKeyInfo, a certificate as DER or PEM, PEM key text, or a 65-byte
  // uncompressed point).
  bool registerIssuer(const std::string& issuer, const std::vector<uint8_t>& publicKey);
  // The same from a client credential file (PKCS #12): the key of its certificate.
  bool registerIssuerFromPfx(const std::string& issuer, const std::vector<uint8_t>& pfx, const std::string& password);
  void removeIssuer(const std::string& issuer);

  // The token's own P-256 key: its public point as X || Y (64 bytes) and as DER SPKI.
  std::vector<uint8_t> tokenPublicKeyXY() const;
  std::vector<uint8_t> tokenPublicKeyDer() const;
  // Device certificate for the firmware-below-1.2 challenge (DER). Without one the
  // token answers "getDeviceCertificate" with code 0 and no claim 50.
  void setDeviceCertificate(std::vector<uint8_t> der);
  // Makes a self-signed certificate over the token key and uses it.
  std::vector<uint8_t> generateDeviceCertificate();

  // Key pairs on the token; each call returns the new 16-byte credential id.
  std::vector<uint8_t> createRsaKey(int bits);
  std::vector<uint8_t> createEcKey(const std::string& curve = "P-256");  // "P-256", "P-384", "P-521"
  // Adds an existing private key (DER PKCS #8 / traditional, or PEM; RSA or EC);
  // empty when the bytes hold no usable key.
  std::vector<uint8_t> importKey(const std::vector<uint8_t>& privateKey);
  // Public part of a credential as DER SubjectPublicKeyInfo; empty when unknown.
  std::vector<uint8_t> credentialPublicKeyDer(const std::vector<uint8_t>& credentialId) const;

  // Passwords (stored as SHA-256) and their retry counters.
  void setUserPassword(const std::string& password);
  void setSoPassword(const std::string& password);
  int userRetriesLeft() const;
  int soRetriesLeft() const;

  // Persisted token state, for tests to check what commands left behind.
  std::string tokenName() const;
  uint32_t singleSignOnValue() const;
  std::vector<uint8_t> dataBlock() const;
  // Credential ids in creation order; `ownFamily` picks the own-credential family.
  std::vector<std::vector<uint8_t>> credentialIds(bool ownFamily = false) const;
  std::string credentialLabel(const std::vector<uint8_t>& credentialId) const;
  std::vector<uint8_t> credentialObjectId(const std::vector<uint8_t>& credentialId) const;
  // Complete certificate objects in creation order, and one object's bytes (empty when unknown).
  std::vector<std::vector<uint8_t>> certificateIds() const;
  std::vector<uint8_t> certificateObject(const std::vector<uint8_t>& certificateId) const;
  // Enrolled fingers in enrolment order, and the next samples the sensor will deliver
  // (each enrolment sample and each fingerprint "scan" takes one; good when none is queued).
  std::vector<std::vector<uint8_t>> fingerIds() const;
  void scriptFingerSamples(std::vector<FingerSample> samples);

  // Session state.
  bool hasSession() const;
  std::vector<uint8_t> sessionKey() const;
  void dropSession();

  FaultPlan& faults() { return faults_; }

  // Test set-up of the token's contents and device information (TokenEmulatorSetup.cpp).
  // Stores a complete certificate object as an earlier "importCertificate" would; returns its id.
  std::vector<uint8_t> addCertificateObject(const std::vector<uint8_t>& der, const std::string& label = "");
  // Overrides one number of the device information (claims 145, 215, 60, ...).
  void setInfoNumber(uint16_t claim, uint32_t value);

  std::vector<ExchangeRecord> exchanges() const;
  std::optional<ExchangeRecord> lastExchange() const;
  void clearExchanges();

  struct State;  // all mutable token state, kept in one place

 private:
  TokenProfile profile_;
  EmulatorOptions options_;
  FaultPlan faults_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace velqor::emulator
