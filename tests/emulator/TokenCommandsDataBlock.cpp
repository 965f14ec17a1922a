// Data block 0 (bytes the token keeps for the host, where it stores its AES key
// records), AES key generation and random numbers.
#include <algorithm>

#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

enum : uint16_t {
  kClaimRandom = 40,
  kClaimLength = 46,
  kClaimBlockNumber = 193,
  kClaimBlock = 194,
};

// Only block 0 exists.
bool blockZeroAsked(const Request& request, Answer& answer) {
  // A missing or non-numeric block claim is a malformed request; any number other than 0 names a
  // block that does not exist.
  std::optional<uint32_t> block = numberClaim(request.payload, kClaimBlockNumber);
  if (!block) {
    answer.code = codes::kBadRequest;
    return false;
  }
  if (*block != 0) {
    answer.code = codes::kUnknownObject;
    return false;
  }
  return true;
}

// Claim 46 as a length the token is willing to fill.
std::optional<size_t> askedLength(CommandContext& ctx, const Request& request) {
  const Claim* length = findClaim(request.payload, kClaimLength);
  // A claim that is absent, or of any type other than the two 32-bit integers, counts as not
  // asked, and callers answer bad request.
  if (!length || (length->type != kTypeInt32 && length->type != kTypeUInt32)) return std::nullopt;
  // A signed claim is read through asInt32, so a negative value stays negative and fails the next
  // check; an unsigned one uses its number as is.
  int64_t n = length->type == kTypeInt32 ? static_cast<int64_t>(length->asInt32()) : length->number;
  // Zero, negative values and anything above maxRandomLength are refused: with a limit of 64, a
  // request for 65 bytes gets nullopt.
  if (n <= 0 || static_cast<uint64_t>(n) > ctx.options.maxRandomLength) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

void runReadDataBlock(CommandContext& ctx, const Request& request, Answer& answer) {
  // The block number is checked before the password, so a request for block 1 reports unknown
  // object without reaching the password check.
  if (!blockZeroAsked(request, answer)) return;
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  answer.payload.push_back(Claim::blob(kClaimBlock, ctx.state.dataBlock));
}

void runWriteDataBlock(CommandContext& ctx, const Request& request, Answer& answer) {
  if (!blockZeroAsked(request, answer)) return;
  const Claim* block = bytesClaim(request.payload, kClaimBlock);
  // An empty write is refused as malformed, before the password is looked at.
  if (!block || block->bytes.empty()) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  // A write longer than the configured block is refused whole and nothing is copied; with a
  // 64-byte block, a 10-byte write changes bytes 0 to 9 and leaves the rest as they were.
  if (block->bytes.size() > ctx.state.dataBlock.size()) {
    answer.code = codes::kStorageFull;
    return;
  }
  // The block has a fixed size: a shorter write replaces its start.
  std::copy(block->bytes.begin(), block->bytes.end(), ctx.state.dataBlock.begin());
}

void runMakeAesKey(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<size_t> length = askedLength(ctx, request);
  // askedLength applies maxRandomLength first, so with a limit of 20 only 16-byte keys can be
  // made, and 24 or 32 get bad request.
  if (!length || (*length != 16 && *length != 24 && *length != 32)) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  answer.payload.push_back(Claim::blob(kClaimRandom, crypto::randomBytes(*length)));
}

void runRandomNumber(CommandContext& ctx, const Request& request, Answer& answer) {
  std::optional<size_t> length = askedLength(ctx, request);
  if (!length) {
    answer.code = codes::kBadRequest;
    return;
  }
  // The bytes go back under the same claim tag the AES key command uses.
  answer.payload.push_back(Claim::blob(kClaimRandom, crypto::randomBytes(*length)));
}

}  // namespace velqor::emulator
