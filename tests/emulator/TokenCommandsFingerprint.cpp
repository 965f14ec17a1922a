// The token's own fingerprint sensor: enrolment from a scripted sequence of samples,
// the list of enrolled fingers, their names and their deletion.
#include <algorithm>

#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

enum : uint16_t {
  kClaimFingerName = 63,
  kClaimFingerId = 64,
  kClaimRemaining = 105,
  kClaimFingerCount = 125,
  kClaimFingerList = 126,
  kClaimSensorError = 144,
};

constexpr size_t kMaxFingerName = 64;

// Accepts 1 to 64 bytes of name; a missing or non-text claim arrives as nullopt and fails too.
bool validName(const std::optional<std::string>& name) {
  return name && !name->empty() && name->size() <= kMaxFingerName;
}

// A rejected sample fails the command and says why in header claim 144.
bool sampleAccepted(CommandContext& ctx, Answer& answer) {
  // One scripted sample is used up per call whether it is accepted or not; with nothing scripted
  // the value is 0, so unscripted samples are always accepted.
  FingerSample sample = nextFingerSample(ctx.state);
  if (sample == 0) return true;
  answer.code = codes::kSensorError;
  answer.errorHeader.push_back(Claim::int32(kClaimSensorError, sample));
  return false;
}

// Needs an enrolment in progress. Once remaining reaches 0 the finger is stored under the
// enrolment's id, stamped from the creation counter it shares with credentials, and the enrolment
// ends, so a further continue gets out-of-sequence.
void answerRemaining(CommandContext& ctx, Answer& answer) {
  Enrolment& enrolment = *ctx.state.enrolment;
  answer.payload.push_back(Claim::uint32(kClaimRemaining, static_cast<uint32_t>(enrolment.remaining)));
  if (enrolment.remaining > 0) return;
  ctx.state.fingers[enrolment.fingerId] = Finger{enrolment.name, ++ctx.state.creationCounter};
  ctx.state.enrolment.reset();
}

Finger* requestedFinger(CommandContext& ctx, const Request& request, Answer& answer) {
  const Claim* id = bytesClaim(request.payload, kClaimFingerId);
  // An empty id is malformed; a well-formed id with no stored finger is an unknown object.
  if (!id || id->bytes.empty()) {
    answer.code = codes::kBadRequest;
    return nullptr;
  }
  auto it = ctx.state.fingers.find(id->bytes);
  if (it == ctx.state.fingers.end()) {
    answer.code = codes::kUnknownObject;
    return nullptr;
  }
  return &it->second;
}

}  // namespace

// Pops the front of the scripted queue; an empty queue yields 0, which sampleAccepted treats as a
// good sample.
FingerSample nextFingerSample(TokenEmulator::State& state) {
  if (state.fingerSamples.empty()) return 0;
  FingerSample sample = state.fingerSamples.front();
  state.fingerSamples.pop_front();
  return sample;
}

void runBeginEnroll(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<std::string> name = textClaim(request.payload, kClaimFingerName);
  if (!validName(name)) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  ctx.state.enrolment.reset();  // a new enrolment abandons an unfinished one
  // Because the reset comes first, a refusal for a full store also ends any unfinished enrolment.
  if (static_cast<int>(ctx.state.fingers.size()) >= ctx.options.fingerprintCapacity) {
    answer.code = codes::kStorageFull;
    return;
  }
  // A rejected first sample leaves no enrolment and claims no id.
  if (!sampleAccepted(ctx, answer)) return;
  Bytes id = unusedId(ctx.state.fingers);
  // The first sample already counts: with enrollSamples 3, remaining starts at 2 and two accepted
  // continues finish it; with 0 or 1 the finger is stored by this very call.
  ctx.state.enrolment = Enrolment{id, *name, std::max(ctx.options.enrollSamples, 1) - 1};
  answer.payload.push_back(Claim::blob(kClaimFingerId, std::move(id)));
  answerRemaining(ctx, answer);
}

void runContinueEnroll(CommandContext& ctx, const Request&, Answer& answer) {
  if (!ctx.state.enrolment) {
    answer.code = codes::kOutOfSequence;
    return;
  }
  // A rejected sample keeps remaining as it was, so the host may simply send the step again.
  if (!sampleAccepted(ctx, answer)) return;
  --ctx.state.enrolment->remaining;
  answerRemaining(ctx, answer);
}

void runDeleteFinger(CommandContext& ctx, const Request& request, Answer& answer) {
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  // requestedFinger has already checked the id claim, so looking it up again here cannot yield
  // null.
  if (requestedFinger(ctx, request, answer)) ctx.state.fingers.erase(bytesClaim(request.payload, kClaimFingerId)->bytes);
}

void runDeleteAllFingers(CommandContext& ctx, const Request& request, Answer& answer) {
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  ctx.state.fingers.clear();
  // Any enrolment in progress is dropped along with the stored fingers.
  ctx.state.enrolment.reset();
}

void runListFingers(CommandContext& ctx, const Request&, Answer& answer) {
  std::vector<Bytes> ids = fingerIdsInOrder(ctx.state);
  Bytes joined;
  // Ids are joined in creation order with no separators, the count goes in its own claim, and an
  // empty store gives 0 and an empty blob.
  for (const Bytes& id : ids) joined.insert(joined.end(), id.begin(), id.end());
  answer.payload.push_back(Claim::uint32(kClaimFingerCount, static_cast<uint32_t>(ids.size())));
  answer.payload.push_back(Claim::blob(kClaimFingerList, std::move(joined)));
}

void runGetFingerInfo(CommandContext& ctx, const Request& request, Answer& answer) {
  if (Finger* finger = requestedFinger(ctx, request, answer))
    answer.payload.push_back(Claim::text(kClaimFingerName, finger->name));
}

void runSetFingerInfo(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<std::string> name = textClaim(request.payload, kClaimFingerName);
  // The name is checked before the finger, so a bad name reports bad request even for an unknown
  // id.
  if (!validName(name)) {
    answer.code = codes::kBadRequest;
    return;
  }
  if (Finger* finger = requestedFinger(ctx, request, answer)) finger->name = *name;
}

}  // namespace velqor::emulator
