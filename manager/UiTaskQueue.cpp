#include "manager/UiTaskQueue.h"

#include <FL/Fl.H>

namespace {

void drainCallback(void* queue) { static_cast<UiTaskQueue*>(queue)->drain(); }
void checkCallback(void* queue) { static_cast<UiTaskQueue*>(queue)->drainIfPending(); }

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
    // Refused: the next post asks again, and the idle check drains meanwhile.
    std::lock_guard<std::mutex> hold(lock_);
    wakeRequested_ = false;
  }
}

void UiTaskQueue::drain() {
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> hold(lock_);
    batch.swap(pending_);
    pendingCount_ = 0;
    wakeRequested_ = false;
  }
  while (!batch.empty()) {
    Task task = std::move(batch.front());
    batch.pop_front();
    if (task) task();
  }
}

void UiTaskQueue::drainIfPending() {
  if (hasPending()) drain();
}
