/*
 * The task captures only a weak copy of the window's token, so a queued task never keeps the
 * window alive.
 */
#include "manager/FlowWindow.h"

#include "manager/UiTaskQueue.h"

void FlowWindow::post(std::function<void()> task) const {
  std::weak_ptr<void> windowAlive = alive;
  UiTaskQueue::instance().post([windowAlive, task = std::move(task)] {
    if (windowAlive.lock()) task();
  });
}
