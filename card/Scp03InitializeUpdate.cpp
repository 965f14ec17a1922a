/*
 * Builds INITIALIZE UPDATE around the host challenge and reads the chip's answer by fixed offsets
 * into InitializeUpdateResponse; only the trailing sequence counter is optional.
 */
#include "card/Scp03InitializeUpdate.h"

namespace scp03 {
namespace {

constexpr size_t kHostChallengeLength = 8;
constexpr size_t kDiversificationLength = 10;
constexpr size_t kKeyVersionAt = 10;
constexpr size_t kProtocolAt = 11;
constexpr size_t kParameterAt = 12;
constexpr size_t kCardChallengeAt = 13;
constexpr size_t kCardCryptogramAt = 21;
constexpr size_t kSequenceCounterAt = 29;
constexpr size_t kFieldLength = 8;
constexpr size_t kSequenceCounterLength = 3;

// No bounds check here: the caller's length tests keep every offset plus length inside the data.
std::vector<uint8_t> slice(const uint8_t* data, size_t at, size_t length) {
  return std::vector<uint8_t>(data + at, data + at + length);
}

}  // namespace

std::vector<uint8_t> buildInitializeUpdate(const std::vector<uint8_t>& hostChallenge) {
  if (hostChallenge.size() != kHostChallengeLength) return {};
  std::vector<uint8_t> command = {0x80, 0x50, 0x00, 0x00, static_cast<uint8_t>(kHostChallengeLength)};
  command.insert(command.end(), hostChallenge.begin(), hostChallenge.end());
  command.push_back(0x00);
  return command;
}

std::optional<InitializeUpdateResponse> parseInitializeUpdateResponse(const uint8_t* data, size_t length) {
  // 29 = 21 + 8, the end of the card cryptogram, which keeps every fixed slice below in range.
  if (data == nullptr || length < kCardCryptogramAt + kFieldLength) return std::nullopt;
  InitializeUpdateResponse response;
  response.keyDiversificationData = slice(data, 0, kDiversificationLength);
  response.keyVersion = data[kKeyVersionAt];
  response.protocol = data[kProtocolAt];
  response.parameter = data[kParameterAt];
  response.cardChallenge = slice(data, kCardChallengeAt, kFieldLength);
  response.cardCryptogram = slice(data, kCardCryptogramAt, kFieldLength);
  // Read only from 32 bytes on (29 + 3); an answer of 29 to 31 bytes leaves it empty.
  if (length >= kSequenceCounterAt + kSequenceCounterLength) {
    response.sequenceCounter = slice(data, kSequenceCounterAt, kSequenceCounterLength);
  }
  return response;
}

}  // namespace scp03
