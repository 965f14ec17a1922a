#pragma once
// Answers the modal dialogs a flow opens, from inside the FLTK loop (event injection is steadier
// than a pointer here): each dialog seen is noted in `seen` and answered as the test said.
#include <functional>
#include <string>
#include <vector>

namespace manager_tests {

class DialogAnswerer {
 public:
  DialogAnswerer();
  ~DialogAnswerer();

  // Yes (true) or Cancel for the questions and the update offer.
  bool answerYes = true;
  // What the import dialog receives (Browse's choice and the PFX password).
  std::string importFile, importPassword;
  // Called while a dialog is open, before it is answered.
  std::function<void(const std::string& seen)> whileOpen;

  // "confirm <title>", "update available <current> <latest>", "update none", "message", "viewer",
  // "import" in the order the dialogs appeared.
  std::vector<std::string> seen;
  // The message texts of the questions, as their labels hold them.
  std::vector<std::string> questions;

 private:
  static void poll(void* self);
  void answer();
};

// Runs FLTK until the predicate holds or the time is up.
bool pumpUntil(const std::function<bool()>& done, double seconds = 20);

}  // namespace manager_tests
