// Certificate objects on the token: list, chunked reads and writes, deletion, and
// the two administrator-password wipes of certificates and key pairs.
#include <algorithm>

#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

enum : uint16_t {
  kClaimChunk = 50,
  kClaimChunkIndex = 199,
  kClaimTotalLength = 200,
  kClaimLabel = 207,
  kClaimIdList = 217,
  kClaimCount = 218,
  kClaimCertificateId = 216,
  kClaimObjectId = 220,
  kClaimSubject = 221,
};

constexpr size_t kMaxLabel = 128;
constexpr size_t kMaxObjectId = 128;

// Certificate ids must be 16 bytes; any other length counts as absent, so the callers answer 2.
const Claim* certificateIdClaim(const ClaimList& claims) {
  const Claim* id = bytesClaim(claims, kClaimCertificateId);
  return id && id->bytes.size() == 16 ? id : nullptr;
}

// Chunk 0 opens a new object and describes it.
void startCertificate(CommandContext& ctx, const ClaimList& place, const Claim& chunk, Answer& answer) {
  std::optional<uint32_t> total = numberClaim(place, kClaimTotalLength);
  std::optional<std::string> label = textClaim(place, kClaimLabel);
  std::optional<std::string> subject = textClaim(place, kClaimSubject);
  const Claim* objectId = findClaim(place, kClaimObjectId);
  // Chunk 0 needs a non-zero total length at least as large as the chunk itself. A label, if sent,
  // may be at most 128 bytes, and an object id must be bytes of at most 128; the subject has no
  // limit. The profile's cap on the total is tested next and also answers 2.
  bool valid = total && *total > 0 && chunk.bytes.size() <= *total && (!label || label->size() <= kMaxLabel) &&
               (!objectId || (objectId->type == kTypeBytes && objectId->bytes.size() <= kMaxObjectId));
  if (!valid || *total > certificateObjectLimit(ctx.profile)) {
    answer.code = codes::kBadRequest;
    return;
  }
  // The count includes unfinished uploads, so an abandoned upload keeps its slot until it is
  // deleted.
  if (ctx.state.certificates.size() >= ctx.options.maxCertificates) {
    answer.code = codes::kStorageFull;
    return;
  }
  CertificateObject object;
  object.totalLength = *total;
  object.bytes = chunk.bytes;
  object.chunks = 1;
  object.label = label.value_or("");
  object.subject = subject.value_or("");
  if (objectId) object.objectId = objectId->bytes;
  // The creation counter is shared with new key pairs, so creation numbers rise across both kinds
  // of object.
  object.created = ++ctx.state.creationCounter;
  Bytes id = unusedId(ctx.state.certificates);
  ctx.state.certificates[id] = std::move(object);
  // The host must send this id with every later chunk; continueCertificate looks the object up by
  // it.
  answerPlace(ctx, answer).push_back(Claim::blob(kClaimCertificateId, std::move(id)));
}

// Later chunks name their object by the id the first chunk returned.
void continueCertificate(CommandContext& ctx, const ClaimList& place, uint32_t index, const Claim& chunk,
                         Answer& answer) {
  const Claim* id = certificateIdClaim(place);
  if (!id) {
    answer.code = codes::kBadRequest;
    return;
  }
  auto it = ctx.state.certificates.find(id->bytes);
  if (it == ctx.state.certificates.end()) {
    answer.code = codes::kUnknownObject;
    return;
  }
  CertificateObject& object = it->second;
  // Chunks must arrive strictly in order: the index must equal the number of chunks already
  // stored, so after chunk 0 only index 1 is accepted. Once complete() holds, no further chunk is
  // accepted.
  if (object.complete() || index != object.chunks) {
    answer.code = codes::kOutOfSequence;
    return;
  }
  // The stored size never exceeds totalLength, so the subtraction cannot underflow. With a total
  // of 1000 and 600 bytes stored, a chunk of 400 bytes or less is accepted and one of 401 answers
  // 2.
  if (chunk.bytes.size() > object.totalLength - object.bytes.size()) {
    answer.code = codes::kBadRequest;  // would run past the announced length
    return;
  }
  object.bytes.insert(object.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
  ++object.chunks;
  answerPlace(ctx, answer).push_back(Claim::blob(kClaimCertificateId, id->bytes));
}

}  // namespace

void runListCertificates(CommandContext& ctx, const Request&, Answer& answer) {
  std::vector<Bytes> ids = completeCertificateIds(ctx.state);
  Bytes joined;
  // The ids are concatenated with no separator; the count in claim 218 tells the host how many
  // there are.
  for (const Bytes& id : ids) joined.insert(joined.end(), id.begin(), id.end());
  ClaimList& place = answerPlace(ctx, answer);
  place.push_back(Claim::uint32(kClaimCount, static_cast<uint32_t>(ids.size())));
  place.push_back(Claim::blob(kClaimIdList, std::move(joined)));
}

void runGetCertificate(CommandContext& ctx, const Request& request, Answer& answer) {
  const ClaimList& place = requestPlace(ctx, request);
  const Claim* id = certificateIdClaim(place);
  std::optional<uint32_t> index = numberClaim(place, kClaimChunkIndex);
  if (!id || !index) {
    answer.code = codes::kBadRequest;
    return;
  }
  auto it = ctx.state.certificates.find(id->bytes);
  if (it == ctx.state.certificates.end() || !it->second.complete()) {
    answer.code = codes::kUnknownObject;
    return;
  }
  const CertificateObject& object = it->second;
  // A configured chunk size of 0 is raised to 1, so the division below never divides by zero.
  size_t chunkSize = std::max<size_t>(ctx.options.certificateReadChunk, 1);
  size_t offset = static_cast<size_t>(*index) * chunkSize;
  // With 1000 bytes and a chunk size of 400, indexes 0, 1 and 2 return 400, 400 and 200 bytes.
  // Index 3 fails both tests. With 800 bytes, index 2 passes the first test, but its offset of 800
  // fails the second.
  if (*index > object.bytes.size() / chunkSize || offset >= object.bytes.size()) {
    answer.code = codes::kBadRequest;
    return;
  }
  size_t length = std::min(chunkSize, object.bytes.size() - offset);
  ClaimList& out = answerPlace(ctx, answer);
  // Only chunk 0 carries the total length, label and object id; the subject is never sent back.
  if (*index == 0) {
    out.push_back(Claim::int32(kClaimTotalLength, static_cast<int32_t>(object.totalLength)));
    out.push_back(Claim::text(kClaimLabel, object.label));
    out.push_back(Claim::blob(kClaimObjectId, object.objectId));
  }
  auto begin = object.bytes.begin() + static_cast<long>(offset);
  out.push_back(Claim::blob(kClaimChunk, Bytes(begin, begin + static_cast<long>(length))));
}

void runSetCertificate(CommandContext& ctx, const Request& request, Answer& answer) {
  const ClaimList& place = requestPlace(ctx, request);
  std::optional<uint32_t> index = numberClaim(place, kClaimChunkIndex);
  const Claim* chunk = bytesClaim(place, kClaimChunk);
  if (!index || !chunk || chunk->bytes.empty()) {
    answer.code = codes::kBadRequest;
    return;
  }
  // The password is checked only when one is sent, after the claim shape check and before any
  // object is created or extended.
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  if (*index == 0)
    startCertificate(ctx, place, *chunk, answer);
  else
    continueCertificate(ctx, place, *index, *chunk, answer);
}

void runDeleteCertificate(CommandContext& ctx, const Request& request, Answer& answer) {
  const Claim* id = certificateIdClaim(request.payload);
  if (!id) {
    answer.code = codes::kBadRequest;
    return;
  }
  if ((answer.code = checkUserPasswordIfSent(ctx, request)) != codes::kOk) return;
  // erase returns how many entries it removed, so 0 means no such id and answers 3. Unfinished
  // uploads can be deleted this way too.
  if (!ctx.state.certificates.erase(id->bytes)) answer.code = codes::kUnknownObject;
}

void runDeleteAllCertificates(CommandContext& ctx, const Request& request, Answer& answer) {
  if ((answer.code = checkSoPassword(ctx, request)) != codes::kOk) return;
  // Complete objects and unfinished uploads are both removed.
  ctx.state.certificates.clear();
}

void runDeleteAllCredentials(CommandContext& ctx, const Request& request, Answer& answer) {
  if ((answer.code = checkSoPassword(ctx, request)) != codes::kOk) return;
  // The own-credential family is the host's to delete, one key pair at a time.
  for (auto it = ctx.state.credentials.begin(); it != ctx.state.credentials.end();) {
    if (it->second.family == CredentialFamily::Standard)
      it = ctx.state.credentials.erase(it);
    else
      ++it;
  }
}

}  // namespace velqor::emulator
