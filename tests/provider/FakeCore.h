#pragma once
// A stand-in for the core library's exported functions that the provider calls, for what the
// emulator cannot easily provoke: the time-mismatch and single-sign-on-expired results (48, 49),
// exact attempt counts, single sign-on in force, a token that vanishes. Linked in place of the
// real core library; every call is counted so tests can say what reached the "token".
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

namespace fake {

// The core's answers to a password check: the card path's refusal, a USB token's own response codes
// for a wrong password and for a locked one, and the count read after the token is gone.
constexpr int kCardPinRefused = -202;
constexpr int kUsbPinRefused = 63;
constexpr int kUsbPinLocked = 64;
constexpr int kClaimMissing = -701;

struct FakeCore {
  std::mutex mutex;
  std::vector<std::string> tokens;
  std::map<std::string, std::vector<VelqorKeyPair>> keyPairs;
  std::map<std::string, std::vector<VelqorCertificate>> certificates;
  std::map<std::string, std::vector<VelqorSymmetricKey>> aesKeys;
  std::map<std::string, bool> singleSignOn;
  std::string correctPin = "1234";
  int attemptsLeft = 3;
  std::deque<int> validateResults;  // scripted results of velqor_validatePassword, taken first
  std::deque<int> signResults;      // scripted results of velqor_signHash, taken first
  std::deque<int> decryptResults;
  std::function<void()> duringSign;  // runs inside velqor_signHash (a token pulled mid-call)
  int initDeviceResult = 0;
  std::map<std::string, int> initDeviceFailures;  // by serial, before initDeviceResult

  int validateCalls = 0;
  int signCalls = 0;
  int decryptCalls = 0;
  int tokenInfoCalls = 0;
  int generateCalls = 0;
  int importAesCalls = 0;
  std::vector<std::string> pinsSeen;  // PIN of every sign/decrypt/validate call
  std::vector<std::string> validatedSerials;  // token of every validate call
  std::vector<int> encryptTypes;
  std::vector<int> paddingModes;
  std::vector<std::vector<unsigned char>> encryptKeys;  // SubjectPublicKeyInfo given to velqor_encrypt
  std::vector<std::vector<unsigned char>> lastIv;
};

FakeCore& core();
void reset();

// A key pair record for the fake's lists.
// Hashing states handed out by velqor_initHash and not yet finished.
extern int openHashes;

VelqorKeyPair makeKeyPair(uint8_t idByte, uint32_t algorithm, uint32_t usage, const std::string& label = "");

// Two tokens, each with one key pair (ids 0x21 and `secondKeyByte`), one of whose key lists cannot
// be read: the first's when `firstUnread`, else the second's.
void twoTokensOneUnread(const char* first, const char* second, uint8_t secondKeyByte, bool firstUnread);

}  // namespace fake
