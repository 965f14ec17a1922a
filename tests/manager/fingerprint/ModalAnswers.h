#pragma once
// Answers the questions a dialog asks in nested modal loops, from inside the program: a timer
// looks for the shown question windows and presses their buttons as scripted. Every message box
// is read and closed; a question that was not scripted is cancelled and noted.
#include <deque>
#include <string>
#include <vector>

namespace fingerprint_tests {

class ModalAnswers {
 public:
  ModalAnswers();
  ~ModalAnswers();

  void yes();                                // the next confirmation: Yes
  void no();                                 // the next confirmation: Cancel
  void password(const std::string& text);    // the next password question: typed, then Continue

  const std::vector<std::string>& messages() const { return messages_; }
  // Questions that came without an answer scripted ("ConfirmationDialog", ...).
  const std::vector<std::string>& unexpected() const { return unexpected_; }
  size_t questionsAsked() const { return asked_; }
  bool allUsed() const { return script_.empty(); }

 private:
  struct Answer {
    std::string windowClass;
    bool accept;
    std::string text;
  };
  static void tick(void* self);
  void answerShownWindows();

  std::deque<Answer> script_;
  std::vector<std::string> messages_;
  std::vector<std::string> unexpected_;
  size_t asked_ = 0;
};

}  // namespace fingerprint_tests
