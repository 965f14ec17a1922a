// Internal: the token's mutable state and the records one request passes through.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/EmulatorCrypto.h"
#include "tests/emulator/TokenEmulator.h"

namespace velqor::emulator {

struct Credential {
  crypto::PKey key;
  std::string algorithm;  // "RS2048", "ES256", ...
};

struct TokenEmulator::State {
  crypto::PKey tokenKey;  // P-256, the token's identity and challenge key
  std::vector<uint8_t> deviceCertificate;
  std::optional<std::vector<uint8_t>> sessionKey;
  std::map<std::string, crypto::PKey> issuers;
  std::map<std::vector<uint8_t>, Credential> credentials;
  std::vector<uint8_t> userPasswordHash;
  std::vector<uint8_t> soPasswordHash;
  int userRetriesLeft = 0;
  int soRetriesLeft = 0;
  std::vector<ExchangeRecord> exchanges;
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

void runChallenge(CommandContext& ctx, const Request& request, Answer& answer);
void runGetDeviceCertificate(CommandContext& ctx, const Request& request, Answer& answer);
void runGetDeviceInfo(CommandContext& ctx, const Request& request, Answer& answer);
void runSign(CommandContext& ctx, const Request& request, Answer& answer);

// Checks claims 28/30 against the user password; kOk when no password claims are sent
// and `required` is false.
int32_t checkUserPassword(CommandContext& ctx, const Request& request, bool required);

}  // namespace velqor::emulator
