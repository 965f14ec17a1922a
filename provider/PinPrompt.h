#pragma once
// The user-facing half of the PIN flows, behind a small interface so that the flows run the same
// with the real dialog and with a scripted prompt in tests. One mutex serialises every prompt and
// message of the process: two threads never show two dialogs at once, and the PIN typed reaches the
// caller that asked for it (no process-wide "entered PIN").
#include <memory>
#include <string>

#include "provider/PinState.h"

namespace provider {

inline const char* const kMessageCaption = "Velqor";

class PinPrompt {
 public:
  virtual ~PinPrompt() = default;
  // The PIN the user typed; empty when the user cancelled, closed the dialog, or no dialog could
  // be shown.
  virtual PinText askPin() = 0;
  // A message with an OK button only.
  virtual void showMessage(const std::string& text, const std::string& caption) = 0;
};

// The prompt the flows use: the FLTK dialog unless a test installed another (null restores it).
std::shared_ptr<PinPrompt> currentPinPrompt();
void setPinPrompt(std::shared_ptr<PinPrompt> prompt);

// Both calls of the current prompt under the one prompt mutex.
PinText askPinSerialised();
void showMessageSerialised(const std::string& text);

}  // namespace provider
