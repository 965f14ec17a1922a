#pragma once
// Turns with the USB tokens. A USB token keeps one session key, the last one any process agreed
// with it: a request that the token answers with 256 ("a new session is in place, send the
// request again") is resent once, and that resend must meet the key its own challenge agreed.
// The request and its resend therefore run in one turn (engine_locks::SharedHold), so no other
// process's challenge comes between them. A turn that had to go on without the other processes
// (their holder made no progress) may still meet another process's challenge: the request then
// runs again in a turn of its own rather than fail.
#include <optional>

#include "transport/EngineLocks.h"

namespace session_turn {

constexpr int kRenewedSession = 256;
// Turns one request may take when each meets another process's challenge.
constexpr int kTurnsPerRequest = 3;

using Turn = std::optional<engine_locks::SharedHold>;

// The call, and once more when it answers 256; call inside a turn.
template <typename Call>
int withOneResend(Call&& call) {
  int code = call();
  if (code == kRenewedSession) code = call();
  return code;
}

// The call with its resend in a turn from `makeTurn(timeoutMs)`; when that turn went on without
// the other processes and the resend too answers 256 (another process's challenge came between
// them), again in a new turn, up to kTurnsPerRequest turns. A turn that held the other processes
// out is not repeated: no other process can have replaced its key. The request waits once: a new
// turn takes the lock when it is free and does not wait for it again.
template <typename MakeTurn, typename Call>
int inTurns(MakeTurn&& makeTurn, Call&& call) {
  int code = kRenewedSession;
  bool whole = false;
  for (int turns = 0; turns < kTurnsPerRequest && code == kRenewedSession && !whole; ++turns) {
    Turn turn = makeTurn(turns == 0 ? engine_locks::kRequestTimeoutMs : 0L);
    whole = !turn || turn->whole();
    code = withOneResend(call);
  }
  return code;
}

}  // namespace session_turn
