#pragma once
// What the provider library remembers per token, shared by its key storage and CryptoAPI halves:
// whether a PIN (or the token's single sign-on) was accepted, the accepted PIN, and whether the
// token's lists were loaded. Every accessor takes the one mutex for its own duration only, so no
// lock is ever held across a core-library call or a dialog.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/SecureBuffer.h"

namespace provider {

using secure::wipe;

// A PIN copy that wipes itself when it goes. A moved-from string keeps its old characters in its
// short-string buffer, so every string a PIN leaves is wiped over its whole capacity.
class PinText {
 public:
  PinText() = default;
  explicit PinText(std::string text) : text_(std::move(text)) { wipe(text); }
  PinText(const PinText&) = delete;
  PinText& operator=(const PinText&) = delete;
  PinText(PinText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  PinText& operator=(PinText&& other) noexcept {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
    return *this;
  }
  ~PinText() { wipe(text_); }
  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

struct TokenPinState {
  bool pinValidated = false;
  std::string pin;
  bool initialized = false;
};

class PinStates {
 public:
  ~PinStates();
  bool isPinValidated(const std::string& serial) const;
  PinText getCachedPin(const std::string& serial) const;
  void clearCachedPin(const std::string& serial);
  void storeValidatedPin(const std::string& serial, const std::string& pin);
  bool isTokenInitialised(const std::string& serial) const;
  void setTokenInitialised(const std::string& serial);
  // Erases (and wipes) the records of tokens not in `connected`; answers the serials erased.
  std::vector<std::string> eraseAllBut(const std::set<std::string>& connected);
  bool hasRecord(const std::string& serial) const;
  void clearAll();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TokenPinState> states_;
};

// The library's one set of records.
PinStates& pinStates();

}  // namespace provider
