// What the token's commands share: product rules, claim places, claim readers,
// the administrator password and the store of key pairs.
#include <algorithm>

#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

constexpr uint16_t kClaimSoPasswordHash = 58;

template <typename Map>
std::vector<Bytes> idsByCreation(const Map& objects, bool (*keep)(const typename Map::mapped_type&)) {
  std::vector<std::pair<uint64_t, Bytes>> ordered;
  for (const auto& [id, object] : objects)
    if (keep(object)) ordered.emplace_back(object.created, id);
  std::sort(ordered.begin(), ordered.end());
  std::vector<Bytes> ids;
  for (auto& entry : ordered) ids.push_back(std::move(entry.second));
  return ids;
}

}  // namespace

bool acceptsUnsignedRequests(const TokenProfile& profile) {
  // True for product ids from 49 up, or when compareFirmware against 1.5.0 is not negative.
  return profile.productId >= 49 || compareFirmware(profile.firmware, "1.5.0") >= 0;
}

// Exactly the complement of acceptsUnsignedRequests.
bool hasOwnCredentialFamily(const TokenProfile& profile) { return !acceptsUnsignedRequests(profile); }

size_t certificateObjectLimit(const TokenProfile& profile) {
  // Holds only for product 49 or above with firmware not above 1.4.7: product 50 at 1.4.7 gets
  // 2048, at 1.5.0 gets 3072, and product 40 always gets 3072.
  bool small = acceptsUnsignedRequests(profile) && profile.productId >= 49 &&
               compareFirmware(profile.firmware, "1.4.7") <= 0;
  return small ? 2048 : 3072;
}

const ClaimList& requestPlace(const CommandContext& ctx, const Request& request) {
  // Tokens that accept unsigned requests carry command claims in the header; the others expect
  // them in the decrypted payload.
  return acceptsUnsignedRequests(ctx.profile) ? request.header : request.payload;
}

ClaimList& answerPlace(const CommandContext& ctx, Answer& answer) {
  return acceptsUnsignedRequests(ctx.profile) ? answer.header : answer.payload;
}

const Claim* bytesClaim(const ClaimList& claims, uint16_t tag) {
  const Claim* c = findClaim(claims, tag);
  // A claim of the wrong type is treated as absent, the same as a missing one.
  return c && c->type == kTypeBytes ? c : nullptr;
}

std::optional<std::string> textClaim(const ClaimList& claims, uint16_t tag) {
  const Claim* c = findClaim(claims, tag);
  if (!c || c->type != kTypeString) return std::nullopt;
  return c->asText();
}

std::optional<uint32_t> numberClaim(const ClaimList& claims, uint16_t tag) {
  const Claim* c = findClaim(claims, tag);
  // Either 32-bit type is accepted, and the stored number is returned as is.
  if (!c || (c->type != kTypeUInt32 && c->type != kTypeInt32)) return std::nullopt;
  return c->number;
}

int32_t checkUserPasswordIfSent(CommandContext& ctx, const Request& request) {
  return checkUserPassword(ctx, request, ctx.options.userCommandsRequirePassword);
}

int32_t checkSoPassword(CommandContext& ctx, const Request& request) {
  const Claim* hash = bytesClaim(request.payload, kClaimSoPasswordHash);
  // A missing hash is malformed and costs no retry.
  if (!hash) return codes::kBadRequest;
  // This is checked before comparing, so once locked even the right hash is refused.
  if (ctx.state.soRetriesLeft <= 0) return codes::kPasswordLocked;
  if (hash->bytes != ctx.state.soPasswordHash) {
    --ctx.state.soRetriesLeft;
    // The wrong guess that uses the last retry reports locked at once: with a limit of 3, two
    // misses give wrong password and the third gives locked.
    return ctx.state.soRetriesLeft <= 0 ? codes::kPasswordLocked : codes::kWrongPassword;
  }
  // A correct hash restores the full retry count.
  ctx.state.soRetriesLeft = ctx.options.passwordRetryLimit;
  return codes::kOk;
}

size_t countFamily(const TokenEmulator::State& state, CredentialFamily family) {
  return static_cast<size_t>(std::count_if(state.credentials.begin(), state.credentials.end(),
                                           [family](const auto& entry) { return entry.second.family == family; }));
}

std::vector<Bytes> familyIds(const TokenEmulator::State& state, CredentialFamily family) {
  std::vector<std::pair<uint64_t, Bytes>> ordered;
  for (const auto& [id, credential] : state.credentials)
    if (credential.family == family) ordered.emplace_back(credential.created, id);
  // Same ordering as idsByCreation, filtered by family.
  std::sort(ordered.begin(), ordered.end());
  std::vector<Bytes> ids;
  for (auto& entry : ordered) ids.push_back(std::move(entry.second));
  return ids;
}

std::vector<Bytes> completeCertificateIds(const TokenEmulator::State& state) {
  // Only complete certificates are listed; the unary + turns the lambda into the plain function
  // pointer idsByCreation takes.
  return idsByCreation(state.certificates, +[](const CertificateObject& c) { return c.complete(); });
}

std::vector<Bytes> fingerIdsInOrder(const TokenEmulator::State& state) {
  return idsByCreation(state.fingers, +[](const Finger&) { return true; });
}

Credential* findCredential(TokenEmulator::State& state, const Bytes& id, std::optional<CredentialFamily> family) {
  auto it = state.credentials.find(id);
  if (it == state.credentials.end()) return nullptr;
  // A credential of another family is reported as absent.
  if (family && it->second.family != *family) return nullptr;
  return &it->second;
}

void factoryReset(TokenEmulator::State& state, const TokenProfile& profile, const EmulatorOptions& options) {
  // Credentials, certificates, fingers, the enrolment, the data block, the user password and
  // single sign-on are reset. The SO password and its retries, issuers, session key, token key and
  // creation counter stay as they are.
  state.credentials.clear();
  state.certificates.clear();
  state.fingers.clear();
  state.enrolment.reset();
  // The block is refilled with zeros at the size the options give now.
  state.dataBlock.assign(options.dataBlockSize, 0);
  state.userPasswordHash = crypto::sha256(Bytes(options.defaultUserPassword.begin(), options.defaultUserPassword.end()));
  state.userRetriesLeft = options.passwordRetryLimit;
  state.singleSignOn = 0;
  // Older tokens leave the renaming to the host.
  if (acceptsUnsignedRequests(profile)) state.tokenName = options.factoryTokenName;
}

}  // namespace velqor::emulator
