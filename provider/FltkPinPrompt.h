#pragma once
// The real PIN prompt: the modal "Verify User Pin" dialog and message boxes, drawn with FLTK 1.3
// on the caller's thread. Without a display the prompt counts as cancelled and the failure is
// logged; nothing is shown.
#include "provider/PinPrompt.h"

namespace provider {

class FltkPinPrompt : public PinPrompt {
 public:
  PinText askPin() override;
  void showMessage(const std::string& text, const std::string& caption) override;
};

// Login is offered only for a PIN of this many characters.
constexpr size_t kMinDialogPin = 4;
constexpr size_t kMaxDialogPin = 63;
// The field reads at most this many characters.
constexpr int kDialogFieldCapacity = 255;

}  // namespace provider
