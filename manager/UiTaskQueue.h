#pragma once
// The one process-wide queue through which other threads hand work to the FLTK thread. Tasks run
// on the FLTK thread in the order their posts took the lock; the lock is never held while a task
// runs, so a task may post, open modal dialogs or run nested event loops.
//
// A wake-up is requested only when the queue turns from empty to non-empty (and again after a
// refused one), and the FLTK loop's idle check also has the queue drained: a wake-up that FLTK
// refuses (its ring of pending wake-ups is full) strands nothing. The check never drains itself:
// FLTK runs no check in a loop nested in one, and a task may open a modal dialog.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

class UiTaskQueue {
 public:
  using Task = std::function<void()>;
  // Asks the FLTK thread to drain soon; false when the request was refused.
  using WakeUp = std::function<bool(UiTaskQueue&)>;

  static UiTaskQueue& instance();

  explicit UiTaskQueue(WakeUp wakeUp);
  UiTaskQueue(const UiTaskQueue&) = delete;
  UiTaskQueue& operator=(const UiTaskQueue&) = delete;

  // Any thread.
  void post(Task task);
  // FLTK thread only: runs every task pending now; tasks they post wait for a later drain.
  void drain();
  bool hasPending() const { return pendingCount_.load() != 0; }

  // Hooks the queue into FLTK: Fl::awake for wake-ups, and Fl::add_check for an idle look that
  // sets a timeout to drain what is pending.
  static WakeUp flWakeUp();
  void attachToFltk();

 private:
  WakeUp wakeUp_;
  std::mutex lock_;
  std::deque<Task> pending_;
  bool wakeRequested_ = false;  // under lock_: a wake-up is on its way
  std::atomic<size_t> pendingCount_{0};
};
