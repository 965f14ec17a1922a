#include "manager/UiTaskQueue.h"

#include <FL/Fl.H>

namespace {

void drainCallback(void* queue) { static_cast<UiTaskQueue*>(queue)->drain(); }
// A task may run a modal dialog's loop, and FLTK runs no check inside a loop nested in a check:
// the windows' own checks (a list following the keyboard) would stop for as long as the dialog is
// open. So the check only asks for a drain, which runs from a timeout.
void checkCallback(void* queue) {
  if (static_cast<UiTaskQueue*>(queue)->hasPending() && !Fl::has_timeout(drainCallback, queue))
    Fl::add_timeout(0.0, drainCallback, queue);
}

}  // namespace

UiTaskQueue& UiTaskQueue::instance() {
  static UiTaskQueue queue(flWakeUp());
  return queue;
}

UiTaskQueue::WakeUp UiTaskQueue::flWakeUp() {
  return [](UiTaskQueue& queue) { return Fl::awake(drainCallback, &queue) == 0; };
}

void UiTaskQueue::attachToFltk() { Fl::add_check(checkCallback, this); }

UiTaskQueue::UiTaskQueue(WakeUp wakeUp) : wakeUp_(std::move(wakeUp)) {}

void UiTaskQueue::post(Task task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.push_back(std::move(task));
    pendingCount_ = pending_.size();
    if (!wakeRequested_) wake = wakeRequested_ = true;
  }
  if (wake && !(wakeUp_ && wakeUp_(*this))) {
    // Refused: the next post asks again, and the idle check has it drained meanwhile.
    std::lock_guard<std::mutex> hold(lock_);
    wakeRequested_ = false;
  }
}

// Takes one task at a time from the shared queue, and only those pending when the drain began: a
// task that runs a modal dialog's loop (a prompt) lets that loop's drains run the tasks queued
// behind it, so a notice posted before the prompt opened is not held back until it is answered.
void UiTaskQueue::drain() {
  size_t due = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    due = pending_.size();
    wakeRequested_ = false;
  }
  for (; due > 0; --due) {
    Task task;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (pending_.empty()) return;
      task = std::move(pending_.front());
      pending_.pop_front();
      pendingCount_ = pending_.size();
    }
    if (task) task();
  }
}
