#pragma once
// Every result a password check of the core library can give, and what it must read as at every
// door (the PKCS #11 module, the minidriver, the providers): the token's refusal codes are a wrong
// or a locked PIN, and nothing else is. Stated here apart from the rule the doors share, so that a
// change of that rule shows as a disagreement.
#include <vector>

namespace tests::password_checks {

enum class Reading {
  Accepted,     // 0
  WrongPin,     // the token refused the password; the tries left tell wrong from locked
  Locked,       // the token refused the password for want of tries
  TokenGone,    // no token to ask: the password never left this computer
  Unreachable,  // the token's connection could not be opened
  DeviceError,  // the token or its connection failed; the password was not judged
  ClockMismatch,
  HostSide,     // a step on this computer failed
};

// The card path's refusal, and a USB token's answers to a wrong password and to one for which no
// tries are left.
constexpr int kCardRefused = -202;
constexpr int kUsbRefused = 63;
constexpr int kUsbLocked = 64;

struct Row {
  int code;
  Reading reading;
};

inline Reading readingOf(int code) {
  switch (code) {
    case 0: return Reading::Accepted;
    case kCardRefused:
    case kUsbRefused: return Reading::WrongPin;
    case kUsbLocked: return Reading::Locked;
    case -1:
    case -106: return Reading::TokenGone;
    case -101: return Reading::Unreachable;
    case 48: return Reading::ClockMismatch;
    // Hashing, AES, random numbers, RSA and EC work, the session key agreement, certificates.
    case -3: case -2: case 4: case 5: case 7: case 8: case 11: case 12: case 13: case 14: case 17: case 21:
    case 22: case 23: case 24: case 26: case 27: return Reading::HostSide;
    default: return Reading::DeviceError;
  }
}

// Every code from 0 to 1000, the codes of a token that is gone or cannot be reached, the card
// path's refusal and the library's own negative codes.
inline std::vector<Row> everyResult() {
  std::vector<Row> rows;
  const int negative[] = {-1, -106, -101, kCardRefused, -2, -3, -103, -104, -108, -201, -206, -209, -550, -700, -701, -702};
  for (int code : negative) rows.push_back({code, readingOf(code)});
  for (int code = 0; code <= 1000; ++code) rows.push_back({code, readingOf(code)});
  return rows;
}

inline bool isVerdict(Reading reading) { return reading == Reading::WrongPin || reading == Reading::Locked; }

}  // namespace tests::password_checks
