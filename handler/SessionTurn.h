#pragma once
// Turns with the USB tokens. A USB token keeps one session key, the last one any process agreed
// with it: a request that the token answers with 256 ("a new session is in place, send the
// request again") is resent once, and that resend must meet the key its own challenge agreed.
// The request and its resend therefore run in one turn (engine_locks::SharedHold), so no other
// process's challenge comes between them.
#include <optional>

#include "transport/EngineLocks.h"

namespace session_turn {

constexpr int kRenewedSession = 256;

using Turn = std::optional<engine_locks::SharedHold>;

// The call, and once more when it answers 256; call inside a turn.
template <typename Call>
int withOneResend(Call&& call) {
  int code = call();
  if (code == kRenewedSession) code = call();
  return code;
}

}  // namespace session_turn
