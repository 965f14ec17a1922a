#pragma once
// The fake core library's script: what its velqor_* functions answer and what they saw. The fake
// is built as libVelqorDSCLibrary.so and loaded before the minidriver module, which then binds to
// it in place of the real core library. A test reaches the script through fakeCoreScript().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

// The card path's answer to a refused PIN, and the count read after the token is gone.
constexpr int kCardPinRefused = -202;
constexpr int kClaimMissing = -701;

struct FakeCoreScript {
  std::recursive_mutex mutex;  // held by every fake function while it reads or writes the script
  std::condition_variable_any changed;  // notified whenever a call is counted or a hold is lifted

  // Answers.
  std::vector<std::string> tokens;
  std::vector<VelqorKeyPair> keyPairs;
  std::vector<VelqorCertificate> certificates;
  int initDeviceResult = 0;
  std::string userPassword = "1234";
  int wrongPasswordResult = kCardPinRefused;  // the result of any PIN but userPassword
  int attemptsLeft = 3;             // reported after a wrong password
  int attemptsAfterSuccess = 3;     // reported after an accepted one
  int signResult = 0;
  std::vector<uint8_t> signature;   // big-endian; empty: n bytes 01 02 ...
  int decryptResult = 0;
  std::vector<uint8_t> plaintext;   // big-endian, as the token answers
  uint32_t singleSignOnActive = 0;
  // While set, the call waits inside the fake (a slow core call) until the test lifts the hold.
  bool holdLists = false;
  bool holdValidation = false;

  // What was seen.
  int validateCalls = 0;
  int signCalls = 0;
  int decryptCalls = 0;
  std::string lastPassword;
  std::vector<uint8_t> lastHash;
  std::vector<uint8_t> lastCipher;
  int lends = 0;
  int clears = 0;
  int listCalls = 0;      // list calls that returned
  int heldCalls = 0;      // calls that are or were held

  // Lifts a hold and wakes the held calls.
  void release(bool FakeCoreScript::*hold) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    this->*hold = false;
    changed.notify_all();
  }
  // Waits until `done` holds (checked under the script's mutex); false after `limit`.
  template <typename Done>
  bool waitUntil(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::recursive_mutex> guard(mutex);
    return changed.wait_for(guard, limit, [&] { return done(*this); });
  }

  void reset() {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    tokens.clear();
    keyPairs.clear();
    certificates.clear();
    initDeviceResult = 0;
    userPassword = "1234";
    wrongPasswordResult = kCardPinRefused;
    attemptsLeft = 3;
    attemptsAfterSuccess = 3;
    signResult = 0;
    signature.clear();
    decryptResult = 0;
    plaintext.clear();
    singleSignOnActive = 0;
    validateCalls = signCalls = decryptCalls = 0;
    lastPassword.clear();
    lastHash.clear();
    lastCipher.clear();
    lends = clears = 0;
    holdLists = holdValidation = false;
    listCalls = heldCalls = 0;
  }
};

extern "C" FakeCoreScript* fakeCoreScript();
