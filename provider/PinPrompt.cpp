/*
 * Chooses the process's PIN prompt and serialises its use. choiceMutex guards only which prompt is
 * installed; promptMutex is held for the whole dialog. Each serialised call takes its shared_ptr
 * before locking promptMutex, so setPinPrompt never waits on an open dialog, and the replaced
 * prompt stays alive until that dialog returns.
 */
#include "provider/PinPrompt.h"

#include <mutex>

#include "provider/FltkPinPrompt.h"

namespace provider {
namespace {

std::mutex& promptMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& choiceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<PinPrompt>& installedPrompt() {
  static std::shared_ptr<PinPrompt> prompt;
  return prompt;
}

}  // namespace

std::shared_ptr<PinPrompt> currentPinPrompt() {
  std::lock_guard<std::mutex> hold(choiceMutex());
  std::shared_ptr<PinPrompt>& prompt = installedPrompt();
  // Created on first use, and again after setPinPrompt(nullptr), which restores the FLTK dialog.
  if (!prompt) prompt = std::make_shared<FltkPinPrompt>();
  return prompt;
}

void setPinPrompt(std::shared_ptr<PinPrompt> prompt) {
  std::lock_guard<std::mutex> hold(choiceMutex());
  installedPrompt() = std::move(prompt);
}

PinText askPinSerialised() {
  std::shared_ptr<PinPrompt> prompt = currentPinPrompt();
  std::lock_guard<std::mutex> hold(promptMutex());
  return prompt->askPin();
}

void showMessageSerialised(const std::string& text) {
  std::shared_ptr<PinPrompt> prompt = currentPinPrompt();
  std::lock_guard<std::mutex> hold(promptMutex());
  prompt->showMessage(text, kMessageCaption);
}

}  // namespace provider
