#pragma once
// What a failed password check of the core library means, for every front end that asks one (the
// PKCS #11 module, the minidriver, the providers). Only the token's own verdict on the password may
// read as "wrong PIN" and carry a count of tries: a failure of the host, the connection or the
// token itself reported that way would make the user type the PIN again and spend tries for
// nothing, and the count the core reports after such a failure is no count at all (often a code).
namespace passwords {

enum class CheckFailure {
  Refused,       // the token judged the password and refused it: the tries left tell wrong from locked
  TokenMissing,  // the token is not connected (any more): the password never left this computer
  Unreachable,   // the connection to the token could not be opened (again), as when it was pulled
  Exchange,      // the exchange with the token failed, or the token failed otherwise; not judged
  ClockMismatch, // the token refused the request because this computer's clock differs from its own
  HostSide,      // a step on this computer failed (hashing, AES, the session key agreement, ...)
};

CheckFailure classifyCheckFailure(int coreResult);

// True when the failure is the token's verdict, so that `triesLeft` is the token's count.
inline bool isVerdict(CheckFailure failure) { return failure == CheckFailure::Refused; }

// The tries the core reported after a refusal, when they are a count (0 to 255); -1 otherwise.
int triesOf(int reportedTries);

// A short name of the failure for log lines.
const char* describe(CheckFailure failure);

}  // namespace passwords
