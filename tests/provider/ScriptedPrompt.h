#pragma once
// The PIN prompt of the tests: answers from a script (an empty answer is a cancel) and records
// every message, so a test can say what the user would have seen.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "provider/PinPrompt.h"

namespace tests {

class ScriptedPrompt : public provider::PinPrompt {
 public:
  provider::PinText askPin() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++asked_;
    if (answers_.empty()) return provider::PinText();
    std::string answer = answers_.front();
    answers_.pop_front();
    return provider::PinText(answer);
  }
  void showMessage(const std::string& text, const std::string& caption) override {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.push_back(text);
    captions_.push_back(caption);
  }

  void answer(std::initializer_list<std::string> answers) {
    std::lock_guard<std::mutex> hold(mutex_);
    answers_.insert(answers_.end(), answers);
  }
  int asked() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return asked_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  std::vector<std::string> captions() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return captions_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> answers_;
  std::vector<std::string> messages_;
  std::vector<std::string> captions_;
  int asked_ = 0;
};

// Installs a scripted prompt for the life of the object.
class ScopedScriptedPrompt {
 public:
  ScopedScriptedPrompt() : prompt_(std::make_shared<ScriptedPrompt>()) { provider::setPinPrompt(prompt_); }
  ~ScopedScriptedPrompt() { provider::setPinPrompt(nullptr); }
  ScriptedPrompt& operator*() { return *prompt_; }
  ScriptedPrompt* operator->() { return prompt_.get(); }

 private:
  std::shared_ptr<ScriptedPrompt> prompt_;
};

}  // namespace tests
