// Internal: the token's mutable state and the records one request passes through.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/EmulatorCrypto.h"
#include "tests/emulator/TokenEmulator.h"

namespace velqor::emulator {

using Bytes = std::vector<uint8_t>;

// The token keeps two separate key stores: the standard one every token has, and the
// own-credential family of tokens that still want signed requests.
enum class CredentialFamily { Standard, Own };

struct Credential {
  crypto::PKey key;
  std::string algorithm;  // as named on the wire: "RS256", "ES384", "RS256_UNMASKED", ...
  std::string label;
  Bytes objectId;
  uint32_t keyUsage = 3;  // 1 signing, 2 decryption, 3 both; stored and reported, not enforced
  CredentialFamily family = CredentialFamily::Standard;
  uint64_t created = 0;   // lists follow creation order
};

// One certificate object; a long certificate may be kept by the host in two linked
// objects, which the token stores like any other.
struct CertificateObject {
  Bytes bytes;            // received so far
  size_t totalLength = 0;
  std::string label;
  std::string subject;    // claim 221, kept as sent
  Bytes objectId;
  uint64_t created = 0;
  uint32_t chunks = 0;    // chunks received; the next must carry this index
  bool complete() const { return bytes.size() == totalLength; }
};

struct Finger {
  std::string name;
  uint64_t created = 0;
};

struct Enrolment {
  Bytes fingerId;
  std::string name;
  int remaining = 0;
};

struct TokenEmulator::State {
  crypto::PKey tokenKey;  // P-256, the token's identity and challenge key
  std::vector<uint8_t> deviceCertificate;
  std::optional<std::vector<uint8_t>> sessionKey;
  std::map<std::string, crypto::PKey> issuers;
  std::map<std::vector<uint8_t>, Credential> credentials;  // both families
  std::vector<uint8_t> userPasswordHash;
  std::vector<uint8_t> soPasswordHash;
  int userRetriesLeft = 0;
  int soRetriesLeft = 0;
  std::vector<ExchangeRecord> exchanges;

  std::string tokenName;
  uint32_t singleSignOn = 0;
  Bytes dataBlock;
  std::map<Bytes, CertificateObject> certificates;
  std::map<Bytes, Finger> fingers;
  std::optional<Enrolment> enrolment;
  std::deque<FingerSample> fingerSamples;
  uint64_t creationCounter = 0;
};

// A request after the message layer, the signature check and payload decryption.
struct Request {
  std::string issuer;
  std::string commandName;
  int32_t commandId = 0;
  bool hasCommandId = false;  // claim 41 was sent at all
  uint8_t commandIdType = kTypeInt32;
  ClaimList header;
  ClaimList payload;
};

// What a command answers; the envelope (claims 1, 2, 3, 13, 41, encryption) is added later.
struct Answer {
  int32_t code = codes::kOk;
  ClaimList header;
  ClaimList payload;
  ClaimList errorHeader;  // header claims that go out only with a failure (210, 144)
};

// Command handlers: they read the request and the state and fill the answer.
struct CommandContext {
  const TokenProfile& profile;
  const EmulatorOptions& options;
  TokenEmulator::State& state;
  FaultPlan& faults;
  const std::vector<Fault>& hits;  // faults that hit this request
};

bool hasFault(const std::vector<Fault>& hits, FaultKind kind);

// --- Product rules the commands depend on ---------------------------------------
// Product 49 and up, or firmware 1.5.0 and later.
bool acceptsUnsignedRequests(const TokenProfile& profile);
// Tokens that still want signed requests keep the own-credential family.
bool hasOwnCredentialFamily(const TokenProfile& profile);
// Largest certificate object: 2048 bytes on product 49+ up to firmware 1.4.7, else 3072.
size_t certificateObjectLimit(const TokenProfile& profile);

// List and certificate commands (78, 81, 83, 84, 97) carry their claims in the header on
// tokens that accept unsigned requests and in the payload on the others, both ways.
const ClaimList& requestPlace(const CommandContext& ctx, const Request& request);
ClaimList& answerPlace(const CommandContext& ctx, Answer& answer);

// --- Claim readers: null / nullopt when absent or of the wrong type ---------------
const Claim* bytesClaim(const ClaimList& claims, uint16_t tag);
std::optional<std::string> textClaim(const ClaimList& claims, uint16_t tag);
std::optional<uint32_t> numberClaim(const ClaimList& claims, uint16_t tag);  // types 0 and 32

// --- Passwords ----------------------------------------------------------------
// Checks claims 28/30 against the user password; kOk when no password claims are sent
// (claim 28 = 0 alone, or the hash of the empty password, count as none) and `required`
// is false.
int32_t checkUserPassword(CommandContext& ctx, const Request& request, bool required);
// The user password claims of every command but "sign" (EmulatorOptions::userCommandsRequirePassword).
int32_t checkUserPasswordIfSent(CommandContext& ctx, const Request& request);
// Compares a hash with the user password, using and resetting its retries.
int32_t verifyUserHash(CommandContext& ctx, const Bytes& hash);
// Claim 58 (SHA-256 of the administrator password) is required.
int32_t checkSoPassword(CommandContext& ctx, const Request& request);

// --- Key material (OpenSSL) -----------------------------------------------------
// "RS128".."RS512" (with or without "_UNMASKED") -> modulus bytes; 0 for other names.
size_t rsaModulusBytesForAlgorithm(const std::string& name);
// "ES256", "ES384", "ES521" -> "P-256", ...; empty for other names.
std::string curveForAlgorithm(const std::string& name);
std::string algorithmNameFor(EVP_PKEY* key);  // "RS256", "ES384", ...
crypto::PKey generateForAlgorithm(const std::string& name);
// RSA private keys from what the host sends; e is taken to be 65537 and checked.
crypto::PKey rsaFromModulusAndPrivateExponent(const Bytes& n, const Bytes& d);
crypto::PKey rsaFromModulusAndPrime(const Bytes& n, const Bytes& p);
Bytes rsaModulus(EVP_PKEY* key);
Bytes rsaPublicExponent(EVP_PKEY* key);
// What the token reports as a public key: the RSA modulus, or the EC SubjectPublicKeyInfo.
Bytes reportedPublicKey(EVP_PKEY* key);
std::optional<Bytes> rsaDecryptPkcs1(EVP_PKEY* key, const Bytes& ciphertext);
std::optional<Bytes> rsaEncryptPkcs1(EVP_PKEY* key, const Bytes& plaintext);

// --- State helpers ----------------------------------------------------------------
template <typename Map>
Bytes unusedId(const Map& existing) {
  Bytes id;
  do {
    id = crypto::randomBytes(16);
  } while (existing.count(id));
  return id;
}
size_t countFamily(const TokenEmulator::State& state, CredentialFamily family);
// Ids of one family in creation order.
std::vector<Bytes> familyIds(const TokenEmulator::State& state, CredentialFamily family);
std::vector<Bytes> completeCertificateIds(const TokenEmulator::State& state);
std::vector<Bytes> fingerIdsInOrder(const TokenEmulator::State& state);
// Credential of the family, or null.
Credential* findCredential(TokenEmulator::State& state, const Bytes& id, std::optional<CredentialFamily> family);
// Wipes keys, certificates, data block and fingers and restores the user password.
void factoryReset(TokenEmulator::State& state, const TokenProfile& profile, const EmulatorOptions& options);

// --- Commands -------------------------------------------------------------------
void runChallenge(CommandContext& ctx, const Request& request, Answer& answer);
void runGetDeviceCertificate(CommandContext& ctx, const Request& request, Answer& answer);
void runGetDeviceInfo(CommandContext& ctx, const Request& request, Answer& answer);
void runSign(CommandContext& ctx, const Request& request, Answer& answer);

// Key pairs (TokenCommandsCredentials.cpp)
void runDecrypt(CommandContext& ctx, const Request& request, Answer& answer);             // 92
void runDecryptOwn(CommandContext& ctx, const Request& request, Answer& answer);          // 15
void runEncrypt(CommandContext& ctx, const Request& request, Answer& answer);             // 91
void runListCredentials(CommandContext& ctx, const Request& request, Answer& answer);     // 78
void runListOwnCredentials(CommandContext& ctx, const Request& request, Answer& answer);  // 18
void runKeyDetails(CommandContext& ctx, const Request& request, Answer& answer);          // 81
void runOwnCredentialData(CommandContext& ctx, const Request& request, Answer& answer);   // 17
void runOwnPublicKey(CommandContext& ctx, const Request& request, Answer& answer);        // 26
void runOwnAesKey(CommandContext& ctx, const Request& request, Answer& answer);           // 40
void runGenerateKeyPair(CommandContext& ctx, const Request& request, Answer& answer);     // 79
void runImportKey(CommandContext& ctx, const Request& request, Answer& answer);           // 93
void runImportOwnKey(CommandContext& ctx, const Request& request, Answer& answer);        // 13
void runSetCredentialInfo(CommandContext& ctx, const Request& request, Answer& answer);   // 96
void runDeleteCredential(CommandContext& ctx, const Request& request, Answer& answer);    // 86
void runDeleteOwnCredential(CommandContext& ctx, const Request& request, Answer& answer);  // 16

// Certificates (TokenCommandsCertificates.cpp)
void runListCertificates(CommandContext& ctx, const Request& request, Answer& answer);    // 97
void runGetCertificate(CommandContext& ctx, const Request& request, Answer& answer);      // 84
void runSetCertificate(CommandContext& ctx, const Request& request, Answer& answer);      // 83
void runDeleteCertificate(CommandContext& ctx, const Request& request, Answer& answer);   // 85
void runDeleteAllCertificates(CommandContext& ctx, const Request& request, Answer& answer);  // 95
void runDeleteAllCredentials(CommandContext& ctx, const Request& request, Answer& answer);   // 87

// Data block, AES keys and random numbers (TokenCommandsDataBlock.cpp)
void runReadDataBlock(CommandContext& ctx, const Request& request, Answer& answer);       // 55
void runWriteDataBlock(CommandContext& ctx, const Request& request, Answer& answer);      // 54
void runMakeAesKey(CommandContext& ctx, const Request& request, Answer& answer);          // "makeCredential" 27
void runRandomNumber(CommandContext& ctx, const Request& request, Answer& answer);        // "generateRamdomNumber" 27

// Passwords and administration (TokenCommandsAdmin.cpp)
void runChangeUserPassword(CommandContext& ctx, const Request& request, Answer& answer);  // 37
void runChangeSoPassword(CommandContext& ctx, const Request& request, Answer& answer);    // 102
void runValidateSoPassword(CommandContext& ctx, const Request& request, Answer& answer);  // 103
void runFactoryReset(CommandContext& ctx, const Request& request, Answer& answer);        // 41
void runSetTokenName(CommandContext& ctx, const Request& request, Answer& answer);        // 30
void runSetSingleSignOn(CommandContext& ctx, const Request& request, Answer& answer);     // 31
void runScan(CommandContext& ctx, const Request& request, Answer& answer);                // 12

// Fingerprints (TokenCommandsFingerprint.cpp)
void runBeginEnroll(CommandContext& ctx, const Request& request, Answer& answer);         // 5
void runContinueEnroll(CommandContext& ctx, const Request& request, Answer& answer);      // 6
void runDeleteFinger(CommandContext& ctx, const Request& request, Answer& answer);        // 7
void runDeleteAllFingers(CommandContext& ctx, const Request& request, Answer& answer);    // 11
void runListFingers(CommandContext& ctx, const Request& request, Answer& answer);         // 36
void runGetFingerInfo(CommandContext& ctx, const Request& request, Answer& answer);       // 64
void runSetFingerInfo(CommandContext& ctx, const Request& request, Answer& answer);       // 65
// Takes the next scripted sample (0 when none is queued).
FingerSample nextFingerSample(TokenEmulator::State& state);

}  // namespace velqor::emulator
