// Faults an emulated token can be told to make, for the host's error paths.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velqor::emulator {

enum class FaultKind {
  ResponseCode,        // answer claim 13 = value instead of the real outcome (66, 68, 69, 40, 242, 48, 49, ...)
  BadGcmTag,           // corrupt the tag of the answer's encrypted payload
  MissingCommandId,    // leave claim 41 out of the answer
  WrongCommandId,      // answer claim 41 = request id + 1 (or `value` when non-zero)
  StatusByte,          // answer status byte = value (non-zero), token still attached
  ChallengeKeyInClaim45,  // 1.2+ challenge answer carries the token key in claim 45, not 20
  NoAnswer,            // answer nothing at all (empty reply)
};

struct Fault {
  FaultKind kind = FaultKind::ResponseCode;
  int32_t value = 0;
  // Which requests it hits: command id (claim 41) and/or command name; both unset = every request.
  std::optional<int32_t> commandId;
  std::optional<std::string> commandName;
  int remaining = 1;  // number of hits left; -1 = always

  static Fault responseCode(int32_t code, std::optional<int32_t> commandId, int times = 1);
  static Fault once(FaultKind kind, std::optional<int32_t> commandId = std::nullopt);
  static Fault always(FaultKind kind, std::optional<int32_t> commandId = std::nullopt);
};

// Thread-safe list of pending faults; each request takes the faults that match it.
class FaultPlan {
 public:
  void add(Fault fault);
  void clear();
  size_t pending() const;
  // Faults hitting this request, counted down (exhausted faults disappear).
  std::vector<Fault> take(int32_t commandId, const std::string& commandName);

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
};

}  // namespace velqor::emulator
