/*
 * Emulates the token behind a HID link for tests. handle answers firmware-version and byte-order
 * queries itself and gives claims messages to a one-shot Exchange. The Exchange parses the wire
 * token, checks serial, issuer signature and clock, decrypts the payload with the session key, and
 * runs the handler found by command name and id. It then encodes the reply: status byte, header
 * claims, a GCM-sealed payload if any, and an optional signature. Faults taken from the FaultPlan
 * per command bend these steps. All state lives in State behind one mutex, which the test methods
 * share, and each claims exchange is logged.
 */
#include "tests/emulator/TokenEmulator.h"

#include <chrono>
#include <cstdlib>

#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

// tokenClockSeconds subtracts this from Unix-epoch milliseconds, so the token's clock counts
// seconds from that point.
constexpr int64_t kEpochOffsetMs = 1672511400000LL;  // 2023-01-01 00:00 at UTC+05:30
// handle drops the oldest record once this many are kept.
constexpr size_t kMaxExchanges = 4096;                // history kept for tests

// Header claim tags that the exchange reads and writes itself; command handlers use tags of their
// own.
enum EnvelopeClaim : uint16_t {
  kIssuer = 1,
  kCommandName = 2,
  kSerial = 3,
  kSeconds = 6,
  kUuid = 7,
  kEncryption = 8,
  kIv = 9,
  kPayload = 10,
  kResponseCode = 13,
  kAad = 14,
  kMilliseconds = 17,
  kCommandId = 41,
};

using CommandHandler = void (*)(CommandContext&, const Request&, Answer&);

// Whether a table entry is offered on every profile, or only where hasOwnCredentialFamily holds.
enum class Availability {
  Always,
  OwnFamily,  // only tokens that keep the own-credential family (signed-request tokens)
};

struct CommandEntry {
  const char* name;
  int32_t id;
  CommandHandler handler;
  Availability availability;
};

// (name, id) pairs: several commands share a name ("makeCredential", "getCredentialList",
// "deleteCertificate", "getCredential"), the id tells them apart.
CommandHandler findHandler(const TokenProfile& profile, const std::string& name, int32_t id) {
  constexpr Availability all = Availability::Always;
  constexpr Availability own = Availability::OwnFamily;
  // Each (name, id) pair appears once, so the first match is the only one; the same id may recur
  // under another name, as 27 does.
  static const CommandEntry table[] = {
      {"getDeviceInfo", 1, runGetDeviceInfo, all},
      {"getDeviceCertificate", 0, runGetDeviceCertificate, all},
      {"sign", 82, runSign, all},
      // key pairs
      {"decrypt", 92, runDecrypt, all},
      {"decrypt", 15, runDecryptOwn, own},
      {"encrypt", 91, runEncrypt, all},
      {"getCredentialList", 78, runListCredentials, all},
      {"getCredentialList", 18, runListOwnCredentials, own},
      {"getCredentialList", 81, runKeyDetails, all},
      {"getCredential", 17, runOwnCredentialData, own},
      {"getCredential", 26, runOwnPublicKey, own},
      {"getCredential", 40, runOwnAesKey, own},
      {"makeCredential", 79, runGenerateKeyPair, all},
      {"importCredential", 93, runImportKey, all},
      {"importCredential", 13, runImportOwnKey, own},
      {"setCredentialInfo", 96, runSetCredentialInfo, all},
      {"deleteCertificate", 86, runDeleteCredential, all},
      {"deleteCertificate", 16, runDeleteOwnCredential, own},
      // certificates
      {"getCertificateList", 97, runListCertificates, all},
      {"getCertificate", 84, runGetCertificate, all},
      {"setCertificate", 83, runSetCertificate, all},
      {"deleteCertificate", 85, runDeleteCertificate, all},
      {"deleteAllCertificate", 95, runDeleteAllCertificates, all},
      {"deleteAllLDevId", 87, runDeleteAllCredentials, all},
      // data block, AES keys, random numbers
      {"makeCredential", 55, runReadDataBlock, all},
      {"makeCredential", 54, runWriteDataBlock, all},
      {"makeCredential", 27, runMakeAesKey, all},
      {"generateRamdomNumber", 27, runRandomNumber, all},
      // passwords and administration
      {"changeTokenPin", 37, runChangeUserPassword, all},
      {"changeSoPassword", 102, runChangeSoPassword, all},
      {"validateSoPassword", 103, runValidateSoPassword, all},
      {"tmpFactoryReset", 41, runFactoryReset, all},
      {"setDeviceInfo", 30, runSetTokenName, all},
      {"setSingleSignOn", 31, runSetSingleSignOn, all},
      {"scan", 12, runScan, all},
      // fingerprint sensor
      {"beginEnroll", 5, runBeginEnroll, all},
      {"continueEnroll", 6, runContinueEnroll, all},
      {"deleteFinger", 7, runDeleteFinger, all},
      {"deleteAllfinger", 11, runDeleteAllFingers, all},
      {"getCredentialList", 36, runListFingers, all},
      {"getFingerInfo", 64, runGetFingerInfo, all},
      {"setFingerInfo", 65, runSetFingerInfo, all},
  };
  // The challenge is kept out of the table because its id depends on the profile: 0 for
  // legacy-challenge tokens, 2 otherwise. Any other id finds nothing.
  if (name == "challenge") return (usesLegacyChallenge(profile) ? id == 0 : id == 2) ? runChallenge : nullptr;
  for (const CommandEntry& e : table) {
    if (name != e.name || id != e.id) continue;
    // An own-family command on a token without that family is refused without searching further,
    // which dispatch reports as an unknown command.
    if (e.availability == Availability::OwnFamily && !hasOwnCredentialFamily(profile)) return nullptr;
    return e.handler;
  }
  return nullptr;
}

std::string claimText(const ClaimList& claims, uint16_t tag) {
  const Claim* c = findClaim(claims, tag);
  // A missing or non-text claim reads as an empty string.
  return c && c->type == kTypeString ? c->asText() : std::string();
}

int64_t tokenClockSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Integer division truncates toward zero, dropping the milliseconds.
  return (std::chrono::duration_cast<std::chrono::milliseconds>(now).count() - kEpochOffsetMs) / 1000;
}

// 0x90 is the claims command of firmware below 1.3 (by the leading number, as the host reads it).
bool acceptsClaimsCommand(const TokenProfile& profile, uint8_t hidCommand) {
  if (hidCommand == kHidClaimsLegacy) return firmwareNumber(profile.firmware) < 1.3;
  // The other two claims commands are accepted on every firmware.
  return hidCommand == kHidClaims || hidCommand == kHidClaimsInterface;
}

// Handles one claims message against the emulator's state. It holds references to the caller's
// record and state, so it lives only for one handle call.
class Exchange {
 public:
  Exchange(const TokenProfile& profile, const EmulatorOptions& options, TokenEmulator::State& state,
           FaultPlan& faults, ExchangeRecord& record)
      : profile_(profile), options_(options), state_(state), faults_(faults), record_(record) {}

  std::vector<uint8_t> run(uint8_t hidCommand, const std::vector<uint8_t>& message) {
    WireToken token;
    uint8_t status = readMessage(hidCommand, message, token);
    // A message-layer failure answers with the status byte alone and records no response code.
    if (status != codes::kStatusOk) return {status};
    Request request = readHeader(token);
    // Faults are taken only for messages that parsed, so a malformed message leaves the plan
    // untouched.
    std::vector<Fault> hits = faults_.take(request.commandId, request.commandName);
    // An empty reply imitates a token that never answers.
    if (hasFault(hits, FaultKind::NoAnswer)) return {};
    Answer answer;
    // A forced response code skips every check and the handler, so token state is left alone
    // except for the challenge case below.
    if (const Fault* forced = findResponseFault(hits)) {
      answer.code = forced->value;
      // Like a real refusal, a refused challenge still ends the session it would have replaced.
      if (request.commandName == "challenge") state_.sessionKey.reset();
    } else {
      answer.code = checkRequest(token, request);
      // The handler runs only when every request check passed.
      if (answer.code == codes::kOk) dispatch(request, hits, answer);
    }
    record_.responseCode = answer.code;
    // The status byte comes first and may be faulted independently of the encoded answer after it.
    std::vector<uint8_t> reply{statusFor(hits)};
    std::vector<uint8_t> encoded = encodeAnswer(request, answer, hits);
    reply.insert(reply.end(), encoded.begin(), encoded.end());
    record_.statusByte = reply[0];
    return reply;
  }

 private:
  // Message layer: 0x40 prefix for 0x90, one token, the pad byte where the rule adds it.
  uint8_t readMessage(uint8_t hidCommand, const std::vector<uint8_t>& message, WireToken& token) {
    size_t offset = 0;
    if (hidCommand == kHidClaimsLegacy) {
      // The prefix is skipped before decoding, and offset keeps it out of the signed bytes.
      if (message.empty() || message[0] != kLegacyPrefix) return codes::kStatusMalformed;
      record_.prefixed = true;
      offset = 1;
    }
    size_t consumed = 0;
    if (!decodeToken(message.data() + offset, message.size() - offset, token, &consumed))
      return codes::kStatusMalformed;
    record_.parsed = true;
    record_.requestByteOrder = token.byteOrder;
    record_.signedFlag = token.signedFlag;
    record_.signaturePresent = !token.signature.empty();
    // length covers the prefix and the token; anything after it can only be the pad byte.
    size_t length = offset + consumed;
    size_t trailing = message.size() - length;
    bool padWanted = expectsPadByte(profile_, length);
    // Exactly one trailing zero is allowed, and only where expectsPadByte wants it; a missing pad,
    // a nonzero pad or any other trailing bytes are malformed.
    if (trailing == 1 && padWanted && message.back() == 0) {
      record_.padded = true;
    } else if (trailing != 0 || padWanted) {
      return codes::kStatusMalformed;
    }
    if (token.version != 1) return codes::kStatusMalformed;
    // Byte orders are compared by endianness only, so two different values with the same
    // endianness pass.
    if (isLittleEndian(token.byteOrder) != isLittleEndian(profile_.byteOrder))
      return codes::kStatusWrongByteOrder;
    // The signed portion is cut from the token bytes alone, without prefix or pad, and kept for
    // checkSignature.
    signedBytes_ = signedPortion(std::vector<uint8_t>(message.begin() + offset, message.begin() + length));
    return codes::kStatusOk;
  }

  Request readHeader(const WireToken& token) {
    Request r;
    r.header = token.claims;
    r.issuer = claimText(r.header, kIssuer);
    r.commandName = claimText(r.header, kCommandName);
    if (const Claim* id = findClaim(r.header, kCommandId)) {
      // The id is read as int32 whatever its type, and the type is kept so the answer can echo the
      // id in the same form.
      r.commandId = id->asInt32();
      r.hasCommandId = true;
      r.commandIdType = id->type;
    }
    record_.issuer = r.issuer;
    record_.commandName = r.commandName;
    record_.commandId = r.commandId;
    record_.headerClaims = r.header;
    return r;
  }

  static const Fault* findResponseFault(const std::vector<Fault>& hits) {
    // The first ResponseCode fault wins.
    for (const Fault& f : hits)
      if (f.kind == FaultKind::ResponseCode) return &f;
    return nullptr;
  }

  int32_t checkRequest(const WireToken& token, Request& request) {
    // Checks run in the order serial, signature, clock, payload, and the first failure is the
    // answer; the payload is decrypted only after the rest pass.
    if (claimText(request.header, kSerial) != profile_.serial) return codes::kBadRequest;
    int32_t code = checkSignature(token, request);
    if (code != codes::kOk) return code;
    code = checkTime(request);
    if (code != codes::kOk) return code;
    return openPayload(request);
  }

  int32_t checkSignature(const WireToken& token, const Request& request) {
    auto issuer = state_.issuers.find(request.issuer);
    bool known = issuer != state_.issuers.end();
    // A present signature from a known issuer is verified even when the profile does not require
    // signing, so the record shows whether it holds.
    if (known && !token.signature.empty())
      record_.signatureValid = crypto::ecdsaVerifySha256Der(issuer->second.get(), signedBytes_, token.signature);
    // Profiles that do not require signed requests pass here whatever the signature.
    if (!requiresSignedRequests(profile_)) return codes::kOk;
    if (!known) return codes::kUnknownIssuer;
    // Signed requests need flag 2 and a signature that verified.
    if (token.signedFlag != 2 || !record_.signatureValid) return codes::kBadSignature;
    return codes::kOk;
  }

  int32_t checkTime(const Request& request) {
    const Claim* seconds = findClaim(request.header, kSeconds);
    const Claim* millis = findClaim(request.header, kMilliseconds);
    // Both time claims are required and milliseconds must be at most 999, even when the skew check
    // is off.
    if (!seconds || !millis || millis->number > 999) return codes::kBadRequest;
    if (options_.maxClockSkewSeconds <= 0) return codes::kOk;
    int64_t skew = static_cast<int64_t>(seconds->number) - tokenClockSeconds();
    // With a limit of 300, request seconds of 1000 against a token clock of 1400 give a skew of
    // 400 and a time mismatch.
    if (std::llabs(skew) > options_.maxClockSkewSeconds) return codes::kTimeMismatch;
    return codes::kOk;
  }

  int32_t openPayload(Request& request) {
    const Claim* sealed = findClaim(request.header, kPayload);
    // Without a sealed payload claim the request is plain and its payload stays empty.
    if (!sealed) return codes::kOk;
    record_.encrypted = true;
    const Claim* type = findClaim(request.header, kEncryption);
    const Claim* iv = findClaim(request.header, kIv);
    const Claim* aad = findClaim(request.header, kAad);
    // Decryption needs a session from an earlier challenge, a non-empty IV, and an encryption type
    // that is absent or 1.
    if (!state_.sessionKey || !iv || iv->bytes.empty() || (type && type->number != 1))
      return codes::kDecryptFailed;
    std::vector<uint8_t> aadBytes;
    if (aad) {
      aadBytes = aad->bytes;
    } else if (iv->bytes.size() >= 16) {
      aadBytes.assign(iv->bytes.begin(), iv->bytes.begin() + 16);
    } else {
      return codes::kDecryptFailed;
    }
    std::optional<crypto::Bytes> plain = crypto::gcmDecrypt(*state_.sessionKey, iv->bytes, aadBytes, sealed->bytes);
    if (!plain) return codes::kDecryptFailed;
    record_.decrypted = true;
    // A payload that decrypts but does not decode is a bad request, not a decryption failure.
    if (!decodePayloadPlaintext(*plain, profile_.byteOrder, request.payload)) return codes::kBadRequest;
    record_.payloadClaims = request.payload;
    return codes::kOk;
  }

  void dispatch(const Request& request, const std::vector<Fault>& hits, Answer& answer) {
    CommandHandler handler = findHandler(profile_, request.commandName, request.commandId);
    if (!handler) {
      answer.code = codes::kUnknownCommand;
      return;
    }
    // Each handler gets the profile, options, state, fault plan and this command's faults through
    // one context.
    CommandContext ctx{profile_, options_, state_, faults_, hits};
    handler(ctx, request, answer);
    // An answer whose claims must travel encrypted cannot be sent without a session;
    // 69 makes the host run the challenge and ask again.
    if (answer.code == codes::kOk && !answer.payload.empty() && !state_.sessionKey) {
      answer.code = codes::kDecryptFailed;
      // The error header is dropped because encodeAnswer sends it in place of the header on any
      // failure.
      answer.errorHeader.clear();
    }
  }

  static uint8_t statusFor(const std::vector<Fault>& hits) {
    for (const Fault& f : hits)
      if (f.kind == FaultKind::StatusByte) return static_cast<uint8_t>(f.value ? f.value : 3);
    return codes::kStatusOk;
  }

  // Claim 41 of the answer: the request's id (and type) when it sent one, unless a
  // fault says otherwise.
  std::optional<Claim> commandIdClaim(const Request& request, const std::vector<Fault>& hits) {
    // MissingCommandId wins over WrongCommandId.
    if (hasFault(hits, FaultKind::MissingCommandId)) return std::nullopt;
    bool wrong = hasFault(hits, FaultKind::WrongCommandId);
    if (!request.hasCommandId && !wrong) return std::nullopt;
    int32_t id = request.commandId;
    for (const Fault& f : hits)
      if (f.kind == FaultKind::WrongCommandId) id = f.value ? f.value : request.commandId + 1;
    Claim c = Claim::int32(kCommandId, id);
    c.type = request.commandIdType;
    return c;
  }

  std::vector<uint8_t> encodeAnswer(const Request& request, Answer& answer, const std::vector<Fault>& hits) {
    WireToken out;
    out.byteOrder = profile_.byteOrder;
    if (answer.code != codes::kOk) {
      // On failure the error header replaces any header the handler built, and the payload is
      // discarded.
      answer.header = answer.errorHeader;
      answer.payload.clear();
    }
    std::optional<Claim> id = commandIdClaim(request, hits);
    // Claims are sealed only when a session exists; the command id then travels first inside the
    // sealed payload instead of in the header.
    bool payloadAnswer = !answer.payload.empty() && state_.sessionKey;
    if (id && payloadAnswer) answer.payload.insert(answer.payload.begin(), *id);
    // Header order: issuer, command name, serial, response code, command id if not sealed, the
    // handler's header claims, then the sealing claims.
    out.claims.push_back(Claim::text(kIssuer, profile_.tokenIssuer));
    out.claims.push_back(Claim::text(kCommandName, request.commandName));
    out.claims.push_back(Claim::text(kSerial, profile_.serial));
    out.claims.push_back(Claim::uint32(kResponseCode, static_cast<uint32_t>(answer.code)));
    if (id && !payloadAnswer) out.claims.push_back(*id);
    out.claims.insert(out.claims.end(), answer.header.begin(), answer.header.end());
    if (payloadAnswer) sealPayload(answer.payload, hits, out.claims);
    record_.answerHeaderClaims = out.claims;
    record_.answerPayloadClaims = answer.payload;
    if (options_.signAnswers) {
      out.signedFlag = 2;
      // The signature covers the signed portion of an encoding made with flag 2 but no signature;
      // the token is then encoded again with the signature attached.
      std::vector<uint8_t> unsignedBytes = encodeToken(out);
      out.signature = crypto::ecdsaSignSha256Der(state_.tokenKey.get(), signedPortion(unsignedBytes));
    }
    return encodeToken(out);
  }

  void sealPayload(const ClaimList& payload, const std::vector<Fault>& hits, ClaimList& header) {
    // A fresh random IV of answerIvLength bytes and a random 16-byte AAD are sent in clear beside
    // the ciphertext.
    crypto::Bytes iv = crypto::randomBytes(options_.answerIvLength);
    crypto::Bytes aad = crypto::randomBytes(16);
    std::optional<crypto::Bytes> sealed =
        crypto::gcmEncrypt(*state_.sessionKey, iv, aad, encodePayloadPlaintext(payload, profile_.byteOrder));
    // If encryption fails, no sealing claims are added and the answer goes out with its header
    // only.
    if (!sealed) return;
    // Changing any byte of the sealed output makes the host's GCM check fail.
    if (hasFault(hits, FaultKind::BadGcmTag)) sealed->back() ^= 0x5A;
    header.push_back(Claim::uint32(kEncryption, 1));
    header.push_back(Claim::blob(kIv, iv));
    header.push_back(Claim::blob(kAad, aad));
    header.push_back(Claim::blob(kPayload, std::move(*sealed)));
  }

  const TokenProfile& profile_;
  const EmulatorOptions& options_;
  TokenEmulator::State& state_;
  FaultPlan& faults_;
  ExchangeRecord& record_;
  // Set by readMessage and read by checkSignature within the same run.
  std::vector<uint8_t> signedBytes_;
};

}  // namespace

TokenEmulator::TokenEmulator(TokenProfile profile, EmulatorOptions options)
    : profile_(std::move(profile)), options_(options), state_(std::make_unique<State>()) {
  // The SO password and its retries are set before factoryReset because the reset leaves them
  // untouched; the token name is set after it, since the reset may write the factory name.
  state_->tokenKey = crypto::generateEcKey("P-256");
  const std::string& so = options_.defaultSoPassword;
  state_->soPasswordHash = crypto::sha256(crypto::Bytes(so.begin(), so.end()));
  state_->soRetriesLeft = options_.passwordRetryLimit;
  factoryReset(*state_, profile_, options_);
  state_->tokenName = profile_.name;  // a fresh token carries its profile's name
}

TokenEmulator::~TokenEmulator() = default;

std::vector<uint8_t> TokenEmulator::handle(uint8_t hidCommand, const std::vector<uint8_t>& message) {
  // One lock covers the whole exchange, so test methods never see a half-applied command.
  std::lock_guard<std::mutex> lock(mutex_);
  // Firmware-version and byte-order queries are answered raw and are not logged.
  if (hidCommand == kHidFirmwareVersion) return std::vector<uint8_t>(profile_.firmware.begin(), profile_.firmware.end());
  if (hidCommand == kHidByteOrder) return {profile_.byteOrder};
  // Claims commands the profile does not accept get an empty reply and leave no record.
  if (!acceptsClaimsCommand(profile_, hidCommand)) return {};
  ExchangeRecord record;
  record.hidCommand = hidCommand;
  record.rawRequest = message;
  Exchange exchange(profile_, options_, *state_, faults_, record);
  std::vector<uint8_t> reply = exchange.run(hidCommand, message);
  record.rawAnswer = reply;
  // The status byte is taken again from the final reply; an empty reply leaves it as the exchange
  // set it.
  if (!reply.empty()) record.statusByte = reply[0];
  // The oldest record goes first once kMaxExchanges are kept.
  if (state_->exchanges.size() >= kMaxExchanges) state_->exchanges.erase(state_->exchanges.begin());
  state_->exchanges.push_back(std::move(record));
  return reply;
}

bool TokenEmulator::registerIssuer(const std::string& issuer, const std::vector<uint8_t>& publicKey) {
  crypto::PKey key = crypto::loadPublicKey(publicKey);
  // The key is parsed outside the lock; only EC keys are accepted, and registering a name again
  // replaces its key.
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  state_->issuers[issuer] = std::move(key);
  return true;
}

bool TokenEmulator::registerIssuerFromPfx(const std::string& issuer, const std::vector<uint8_t>& pfx,
                                          const std::string& password) {
  crypto::PKey key = crypto::publicKeyFromPfx(pfx, password);
  // Same as registerIssuer, with the key taken from a PFX and its password.
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  state_->issuers[issuer] = std::move(key);
  return true;
}

void TokenEmulator::removeIssuer(const std::string& issuer) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->issuers.erase(issuer);
}

std::vector<uint8_t> TokenEmulator::tokenPublicKeyXY() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // X and Y of the token key that signs answers.
  return crypto::ecPointXY(state_->tokenKey.get());
}

std::vector<uint8_t> TokenEmulator::tokenPublicKeyDer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return crypto::publicKeyDer(state_->tokenKey.get());
}

void TokenEmulator::setDeviceCertificate(std::vector<uint8_t> der) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->deviceCertificate = std::move(der);
}

std::vector<uint8_t> TokenEmulator::generateDeviceCertificate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier device certificate.
  state_->deviceCertificate = crypto::selfSignedCertificate(state_->tokenKey.get(), profile_.serial);
  return state_->deviceCertificate;
}

namespace {

std::vector<uint8_t> addCredential(TokenEmulator::State& state, crypto::PKey key) {
  std::vector<uint8_t> id = unusedId(state.credentials);
  Credential credential;
  // The algorithm name comes from the key, so a 2048-bit RSA key is stored as RS256.
  credential.algorithm = algorithmNameFor(key.get());
  credential.key = std::move(key);
  credential.objectId = id;  // the test API gives no object id: the credential id stands in
  // The stamp comes from the counter fingers also use, so listings of both keep one creation
  // order.
  credential.created = ++state.creationCounter;
  state.credentials[id] = std::move(credential);
  return id;
}

}  // namespace

std::vector<uint8_t> TokenEmulator::createRsaKey(int bits) {
  // Key generation runs outside the lock; a failure returns an empty id and adds nothing.
  crypto::PKey key = crypto::generateRsaKey(bits);
  if (!key) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return addCredential(*state_, std::move(key));
}

std::vector<uint8_t> TokenEmulator::createEcKey(const std::string& curve) {
  crypto::PKey key = crypto::generateEcKey(curve);
  if (!key) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return addCredential(*state_, std::move(key));
}

std::vector<uint8_t> TokenEmulator::importKey(const std::vector<uint8_t>& privateKey) {
  crypto::PKey key = crypto::loadPrivateKey(privateKey);
  if (!key) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return addCredential(*state_, std::move(key));
}

EmulatorOptions TokenEmulator::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

void TokenEmulator::setOptions(const EmulatorOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  // New options apply from the next exchange; the data block keeps its size until a factory reset.
  options_ = options;
}

std::vector<uint8_t> TokenEmulator::credentialPublicKeyDer(const std::vector<uint8_t>& credentialId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_->credentials.find(credentialId);
  return it == state_->credentials.end() ? std::vector<uint8_t>() : crypto::publicKeyDer(it->second.key.get());
}

void TokenEmulator::setUserPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting a password also restores the full retry count.
  state_->userPasswordHash = crypto::sha256(crypto::Bytes(password.begin(), password.end()));
  state_->userRetriesLeft = options_.passwordRetryLimit;
}

void TokenEmulator::setSoPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->soPasswordHash = crypto::sha256(crypto::Bytes(password.begin(), password.end()));
  state_->soRetriesLeft = options_.passwordRetryLimit;
}

int TokenEmulator::userRetriesLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->userRetriesLeft;
}

bool TokenEmulator::hasSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->sessionKey.has_value();
}

std::vector<uint8_t> TokenEmulator::sessionKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty when no session exists.
  return state_->sessionKey.value_or(std::vector<uint8_t>());
}

void TokenEmulator::dropSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->sessionKey.reset();
}

int TokenEmulator::soRetriesLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->soRetriesLeft;
}

std::string TokenEmulator::tokenName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->tokenName;
}

uint32_t TokenEmulator::singleSignOnValue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->singleSignOn;
}

std::vector<uint8_t> TokenEmulator::dataBlock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->dataBlock;
}

std::vector<std::vector<uint8_t>> TokenEmulator::credentialIds(bool ownFamily) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // true lists the own family, false the standard one, each in creation order.
  return familyIds(*state_, ownFamily ? CredentialFamily::Own : CredentialFamily::Standard);
}

std::string TokenEmulator::credentialLabel(const std::vector<uint8_t>& credentialId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Credential* c = findCredential(*state_, credentialId, std::nullopt);
  return c ? c->label : std::string();
}

std::vector<uint8_t> TokenEmulator::credentialObjectId(const std::vector<uint8_t>& credentialId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Credential* c = findCredential(*state_, credentialId, std::nullopt);
  return c ? c->objectId : std::vector<uint8_t>();
}

std::vector<std::vector<uint8_t>> TokenEmulator::certificateIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only complete certificates are listed, while certificateObject returns the bytes of any stored
  // one.
  return completeCertificateIds(*state_);
}

std::vector<uint8_t> TokenEmulator::certificateObject(const std::vector<uint8_t>& certificateId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_->certificates.find(certificateId);
  return it == state_->certificates.end() ? std::vector<uint8_t>() : it->second.bytes;
}

std::vector<std::vector<uint8_t>> TokenEmulator::fingerIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fingerIdsInOrder(*state_);
}

void TokenEmulator::scriptFingerSamples(std::vector<FingerSample> samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Samples are appended to the queue; each enrolment step takes one.
  state_->fingerSamples.insert(state_->fingerSamples.end(), samples.begin(), samples.end());
}

std::vector<ExchangeRecord> TokenEmulator::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so later exchanges do not change it.
  return state_->exchanges;
}

std::optional<ExchangeRecord> TokenEmulator::lastExchange() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_->exchanges.empty()) return std::nullopt;
  return state_->exchanges.back();
}

void TokenEmulator::clearExchanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->exchanges.clear();
}

}  // namespace velqor::emulator
