#pragma once
// What a failed password check of the core library means, for every front end that asks one (the
// PKCS #11 module, the minidriver, the providers): the one rule, which each front end maps to its
// own result codes (pkcs11/PasswordVerdictToCkr, minidriver/PasswordVerdictToScard,
// provider/PasswordVerdictToStatus). Only the codes by which the token refuses a password read as
// "wrong PIN" or "locked" and carry a count of tries: any other failure reported that way would
// make the user type the PIN again and spend tries for nothing, and the count the core reports
// after such a failure is no count at all (often a code).
namespace passwords {

// The codes by which the token refuses a password. The card path answers every refusal alike
// (the tries left tell wrong from locked); a USB token names a refusal that leaves no tries.
constexpr int kCardPasswordRefused = -202;
constexpr int kUsbPasswordRefused = 63;
constexpr int kUsbPasswordLocked = 64;

enum class CheckFailure {
  Refused,       // the token judged the password and refused it: the tries left tell wrong from locked
  Locked,        // the token refused the password because no tries are left
  TokenMissing,  // the token is not connected (any more): the password never left this computer
  Unreachable,   // the connection to the token could not be opened (again), as when it was pulled
  Exchange,      // the exchange with the token failed, or the token failed otherwise; not judged
  ClockMismatch, // the token refused the request because this computer's clock differs from its own
  HostSide,      // a step on this computer failed (hashing, AES, the session key agreement, ...)
};

CheckFailure classifyCheckFailure(int coreResult);

// True when the failure is the token's verdict on the password, so that the tries are the token's.
inline bool isVerdict(CheckFailure failure) { return failure == CheckFailure::Refused || failure == CheckFailure::Locked; }

// The tries the core reported after a refusal, when they are a count (0 to 255); -1 otherwise.
int triesOf(int reportedTries);

// The tries left after a verdict: none after a refusal for want of tries, else `triesOf`.
int triesAfter(CheckFailure verdict, int reportedTries);

// A short name of the failure for log lines.
const char* describe(CheckFailure failure);

}  // namespace passwords
