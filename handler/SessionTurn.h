#pragma once
// Turns with the USB tokens. A USB token keeps one session key, the last one any process agreed
// with it: a request that the token answers with 256 ("a new session is in place, send the
// request again") is resent once, and that resend must meet the key its own challenge agreed.
// The request and its resend therefore run in one turn (engine_locks::SharedHold), so no other
// process's challenge comes between them. A turn that had to go on without the other processes
// (their holder made no progress) may still meet another process's challenge: the request then
// runs again in the same turn rather than fail.
#include <optional>

#include "transport/EngineLocks.h"
#include "transport/UndecryptableAnswers.h"

namespace session_turn {

constexpr int kRenewedSession = 256;
// Tries one request may take when each meets another process's challenge.
constexpr int kTurnsPerRequest = 3;

using Turn = std::optional<engine_locks::SharedHold>;

// The call, and once more when it answers 256; call inside a turn.
template <typename Call>
int withOneResend(Call&& call) {
  int code = call();
  if (code == kRenewedSession) code = call();
  return code;
}

// The call with its resend in a turn from `makeTurn()`; when that turn had not locked the other
// processes out and the resend too answers 256, or an answer could not be decrypted (another
// process's challenge came between them), again in the same turn, up to kTurnsPerRequest times:
// the turn keeps what it holds and waits no more, and it holds the other processes out from the
// moment their holder lets go. A try made while they were held out is not repeated: no other
// process can have replaced its key.
template <typename MakeTurn, typename Call>
int inTurns(MakeTurn&& makeTurn, Call&& call) {
  const Turn turn = makeTurn();
  for (int tries = 1;; ++tries) {
    const bool whole = !turn || turn->whole();
    const unsigned long undecryptableBefore = undecryptable_answers::seen();
    const int code = withOneResend(call);
    const bool metAnotherKey = code == kRenewedSession || undecryptable_answers::seen() != undecryptableBefore;
    if (!metAnotherKey || whole || tries >= kTurnsPerRequest) return code;
  }
}

}  // namespace session_turn
