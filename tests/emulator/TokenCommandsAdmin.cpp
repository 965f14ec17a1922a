// Passwords and token administration: change and check the two passwords, the
// user check of "scan", factory reset, name and single sign-on.
#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

enum : uint16_t {
  kClaimName = 25,
  kClaimNewPasswordHash = 30,
  kClaimCurrentPasswordHash = 29,
  kClaimNewSoPasswordHash = 59,
  kClaimSingleSignOn = 65,
  kClaimScanFlag = 140,
};

// Hash claims must be exactly 32 bytes, and a missing claim fails as well.
bool isDigest(const Claim* claim) { return claim && claim->bytes.size() == 32; }

}  // namespace

void runChangeUserPassword(CommandContext& ctx, const Request& request, Answer& answer) {
  const Claim* current = bytesClaim(request.payload, kClaimCurrentPasswordHash);
  const Claim* next = bytesClaim(request.payload, kClaimNewPasswordHash);
  // Both lengths are checked before the current hash is verified, so a malformed request costs no
  // retry.
  if (!isDigest(current) || !isDigest(next)) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = verifyUserHash(ctx, current->bytes)) != codes::kOk) return;
  ctx.state.userPasswordHash = next->bytes;
  ctx.state.userRetriesLeft = ctx.options.passwordRetryLimit;
}

void runChangeSoPassword(CommandContext& ctx, const Request& request, Answer& answer) {
  const Claim* next = bytesClaim(request.payload, kClaimNewSoPasswordHash);
  if (!isDigest(next)) {
    answer.code = codes::kBadRequest;
    return;
  }
  // The new SO hash is stored only after the current SO password is accepted.
  if ((answer.code = checkSoPassword(ctx, request)) != codes::kOk) return;
  ctx.state.soPasswordHash = next->bytes;
}

void runValidateSoPassword(CommandContext& ctx, const Request& request, Answer& answer) {
  answer.code = checkSoPassword(ctx, request);
}

void runFactoryReset(CommandContext& ctx, const Request& request, Answer& answer) {
  if ((answer.code = checkSoPassword(ctx, request)) != codes::kOk) return;
  // The wipe runs only after the SO password check passes; on failure its code is the answer and
  // the state is unchanged.
  factoryReset(ctx.state, ctx.profile, ctx.options);
}

void runSetTokenName(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<std::string> name = textClaim(request.payload, kClaimName);
  // The name must be 1 to maxTokenNameLength bytes long, measured in string bytes rather than
  // characters.
  if (!name || name->empty() || name->size() > ctx.options.maxTokenNameLength) {
    answer.code = codes::kBadRequest;
    return;
  }
  ctx.state.tokenName = *name;
}

void runSetSingleSignOn(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<uint32_t> value = numberClaim(request.payload, kClaimSingleSignOn);
  if (!value) {
    answer.code = codes::kBadRequest;
    return;
  }
  ctx.state.singleSignOn = *value;
}

// The user check: the password when its claims come, otherwise a finger on the sensor
// (flag non-zero and at least one finger enrolled).
void runScan(CommandContext& ctx, const Request& request, Answer& answer) {
  // Tag 30 is the same hash claim that checkUserPassword reads, so its presence alone selects the
  // password path. On that path the password is always required, so sending the empty-password
  // hash answers 63.
  bool passwordSent = findClaim(request.payload, kClaimNewPasswordHash) != nullptr;
  if (passwordSent) {
    answer.code = checkUserPassword(ctx, request, true);
    return;
  }
  std::optional<uint32_t> flag = numberClaim(request.payload, kClaimScanFlag);
  if (!flag || *flag == 0 || ctx.state.fingers.empty()) {
    answer.code = codes::kBadRequest;  // nothing to check the user with
    return;
  }
  // A sample that converts to true is reported as a mismatch, with its value in error claim 144. A
  // sample that converts to false leaves code 0, which means a match.
  if (FingerSample sample = nextFingerSample(ctx.state)) {
    answer.code = codes::kFingerMismatch;
    answer.errorHeader.push_back(Claim::int32(144, sample));
  }
}

}  // namespace velqor::emulator
