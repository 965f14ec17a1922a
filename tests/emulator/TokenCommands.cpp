// The session and identity commands of the emulated token, and "sign".
#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

// Claims of the challenge and the device information.
constexpr uint16_t kClaimHostKey = 20;
constexpr uint16_t kClaimLegacyKey = 45;
constexpr uint16_t kClaimCertificate = 50;
constexpr uint16_t kClaimCredentialId = 71;
constexpr uint16_t kClaimHash = 123;
constexpr uint16_t kClaimSignature = 182;
constexpr uint16_t kClaimPasswordFlag = 28;
constexpr uint16_t kClaimPasswordHash = 30;

// Defaults for the numeric device-info claims. runGetDeviceInfo lets the profile's infoNumbers
// override them, then always overwrites 57, 65, 103 and 104 from live state, so the 10s listed
// here for 103 and 104 never reach an answer.
const std::map<uint16_t, uint32_t>& defaultInfoNumbers() {
  static const std::map<uint16_t, uint32_t> numbers{
      {145, 1}, {146, 0}, {147, 2}, {56, 10}, {55, 10}, {215, 1}, {219, 0},
      {60, 0},  {66, 0},  {103, 10}, {104, 10}, {204, 0}, {218, 0}};
  return numbers;
}

// Stores the ECDH secret between the token key and the peer as the session key. A null peer, a
// failed agreement or a secret of any length but 32 answers 2 and leaves the session unset,
// because runChallenge cleared it beforehand.
void deriveSession(CommandContext& ctx, EVP_PKEY* peer, Answer& answer) {
  std::optional<crypto::Bytes> secret = peer ? crypto::ecdh(ctx.state.tokenKey.get(), peer) : std::nullopt;
  if (!secret || secret->size() != 32) {
    answer.code = codes::kBadRequest;
    return;
  }
  ctx.state.sessionKey = std::move(*secret);
}

// Legacy form: the host key comes as bytes in header claim 45. The token's own point goes back in
// claim 45 only when the session was derived and the legacyChallengeReturnsKey option is set.
void runLegacyChallenge(CommandContext& ctx, const Request& request, Answer& answer) {
  const Claim* hostKey = findClaim(request.header, kClaimLegacyKey);
  if (!hostKey || hostKey->type != kTypeBytes) {
    answer.code = codes::kBadRequest;
    return;
  }
  crypto::PKey peer = crypto::loadPublicKey(hostKey->bytes);
  deriveSession(ctx, peer.get(), answer);
  if (answer.code == codes::kOk && ctx.options.legacyChallengeReturnsKey)
    answer.header.push_back(Claim::blob(kClaimLegacyKey, crypto::ecPointXY(ctx.state.tokenKey.get())));
}

// The current form requires command id 2 and a bytes claim 20. Both checks apply even for
// static-key profiles, which ignore that claim's content and use the issuer's registered key
// instead; an issuer missing from the map answers 66.
void runCurrentChallenge(CommandContext& ctx, const Request& request, Answer& answer) {
  const Claim* hostKey = findClaim(request.header, kClaimHostKey);
  if (request.commandId != 2 || !hostKey || hostKey->type != kTypeBytes) {
    answer.code = codes::kBadRequest;
    return;
  }
  crypto::PKey peer;
  if (usesStaticSessionKey(ctx.profile)) {
    // The client's long-term key stands in for the ephemeral one.
    auto issuer = ctx.state.issuers.find(request.issuer);
    if (issuer == ctx.state.issuers.end()) {
      answer.code = codes::kUnknownIssuer;
      return;
    }
    // The duplicate gives peer its own key object, so the issuers map keeps the registered key
    // untouched.
    peer.reset(EVP_PKEY_dup(issuer->second.get()));
  } else {
    peer = crypto::loadPublicKey(hostKey->bytes);
  }
  deriveSession(ctx, peer.get(), answer);
  if (answer.code != codes::kOk) return;
  // A matching ChallengeKeyInClaim45 fault files the token's public point under tag 45 instead of
  // 20. No other fault kind changes the tag here.
  uint16_t keyTag = hasFault(ctx.hits, FaultKind::ChallengeKeyInClaim45) ? kClaimLegacyKey : kClaimHostKey;
  answer.header.push_back(Claim::blob(keyTag, crypto::ecPointXY(ctx.state.tokenKey.get())));
}

}  // namespace

// True when any fault hit for this request has the given kind; the fault's value and remaining
// count play no part.
bool hasFault(const std::vector<Fault>& hits, FaultKind kind) {
  for (const Fault& f : hits)
    if (f.kind == kind) return true;
  return false;
}

void runChallenge(CommandContext& ctx, const Request& request, Answer& answer) {
  ctx.state.sessionKey.reset();  // a new challenge ends the old session whatever its outcome
  // The profile alone picks the challenge form; the claim used by the other form is never read.
  if (usesLegacyChallenge(ctx.profile))
    runLegacyChallenge(ctx, request, answer);
  else
    runCurrentChallenge(ctx, request, answer);
}

// Claim 50 is sent only when a device certificate is stored; otherwise the answer is code 0 with
// no certificate claim.
void runGetDeviceCertificate(CommandContext& ctx, const Request&, Answer& answer) {
  if (!ctx.state.deviceCertificate.empty())
    answer.header.push_back(Claim::blob(kClaimCertificate, ctx.state.deviceCertificate));
}

// Text claims come first, then the numeric claims in ascending tag order, since std::map iterates
// sorted by key.
void runGetDeviceInfo(CommandContext& ctx, const Request&, Answer& answer) {
  const TokenProfile& p = ctx.profile;
  answer.header.push_back(Claim::text(42, p.projectId));
  answer.header.push_back(Claim::text(25, ctx.state.tokenName));
  answer.header.push_back(Claim::text(23, p.model));
  answer.header.push_back(Claim::text(22, p.manufacturer));
  answer.header.push_back(Claim::text(84, p.firmware));
  crypto::Bytes keyId = crypto::sha256(crypto::ecPointXY(ctx.state.tokenKey.get()));
  // The key id is the first 16 of the 32 SHA-256 bytes of the token's public point.
  keyId.resize(16);
  answer.header.push_back(Claim::blob(21, keyId));
  std::map<uint16_t, uint32_t> numbers = defaultInfoNumbers();
  for (const auto& [tag, value] : p.infoNumbers) numbers[tag] = value;
  numbers[57] = static_cast<uint32_t>(ctx.state.userRetriesLeft);
  numbers[65] = ctx.state.singleSignOn;
  int capacity = ctx.options.fingerprintCapacity;
  int used = static_cast<int>(ctx.state.fingers.size());
  numbers[103] = static_cast<uint32_t>(capacity);
  // Free slots clamp at zero: a capacity of 5 with 7 enrolled fingers reports 0 rather than a
  // wrapped unsigned value.
  numbers[104] = static_cast<uint32_t>(capacity > used ? capacity - used : 0);
  for (const auto& [tag, value] : numbers) answer.header.push_back(Claim::uint32(tag, value));
}

// With no hash and flag 28 absent or 0, the result is 63 when a password is required and 0
// otherwise, and the retry counter is untouched. A non-zero flag without a hash, or a hash that is
// not bytes, answers 2. The hash of the empty password is treated like no hash; any other hash
// goes to verifyUserHash.
int32_t checkUserPassword(CommandContext& ctx, const Request& request, bool required) {
  const Claim* flag = findClaim(request.payload, kClaimPasswordFlag);
  const Claim* hash = findClaim(request.payload, kClaimPasswordHash);
  bool flagOff = flag && (flag->type == kTypeUInt32 || flag->type == kTypeInt32) && flag->number == 0;
  if ((!flag || flagOff) && !hash) return required ? codes::kWrongPassword : codes::kOk;
  if (!hash || hash->type != kTypeBytes) return codes::kBadRequest;
  // Hosts send the hash of the empty password when they hold none: not an attempt.
  if (hash->bytes == crypto::sha256({})) return required ? codes::kWrongPassword : codes::kOk;
  return verifyUserHash(ctx, hash->bytes);
}

// Each wrong hash spends one retry, and the attempt that spends the last one already answers 64:
// with 3 retries left the answers run 63, 63, 64. A correct hash restores passwordRetryLimit, but
// once the count is at 0 even the correct hash answers 64.
int32_t verifyUserHash(CommandContext& ctx, const Bytes& hash) {
  if (ctx.state.userRetriesLeft <= 0) return codes::kPasswordLocked;
  if (hash != ctx.state.userPasswordHash) {
    --ctx.state.userRetriesLeft;
    return ctx.state.userRetriesLeft <= 0 ? codes::kPasswordLocked : codes::kWrongPassword;
  }
  ctx.state.userRetriesLeft = ctx.options.passwordRetryLimit;
  return codes::kOk;
}

// RSA keys sign the hash wrapped in a DigestInfo; other keys sign the hash bytes directly with
// ECDSA. Beyond being non-empty, the hash length is not checked here.
void runSign(CommandContext& ctx, const Request& request, Answer& answer) {
  const Claim* credentialId = findClaim(request.payload, kClaimCredentialId);
  const Claim* hash = findClaim(request.payload, kClaimHash);
  if (!credentialId || !hash || credentialId->type != kTypeBytes || hash->type != kTypeBytes ||
      hash->bytes.empty()) {
    answer.code = codes::kBadRequest;
    return;
  }
  // The password is checked before the credential lookup, so a wrong password spends a retry even
  // when the credential id is unknown.
  answer.code = checkUserPassword(ctx, request, ctx.options.signRequiresPassword);
  if (answer.code != codes::kOk) return;
  auto credential = ctx.state.credentials.find(credentialId->bytes);
  if (credential == ctx.state.credentials.end()) {
    answer.code = codes::kUnknownCredential;
    return;
  }
  EVP_PKEY* key = credential->second.key.get();
  std::optional<crypto::Bytes> signature =
      crypto::isRsa(key) ? crypto::rsaSignPkcs1(key, crypto::wrapInDigestInfo(hash->bytes))
                         : crypto::ecdsaSignDigestRaw(key, hash->bytes);
  if (!signature) {
    answer.code = codes::kOperationFailed;
    return;
  }
  answer.payload.push_back(Claim::blob(kClaimSignature, std::move(*signature)));
}

}  // namespace velqor::emulator
