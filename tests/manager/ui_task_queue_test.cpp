// The UI task queue without a display: the wake-up is a recording function, and the test thread
// plays the FLTK thread by calling drain.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "manager/UiTaskQueue.h"

namespace {

struct RecordingWakeUp {
  std::atomic<int> requests{0};
  std::atomic<bool> refuse{false};
  UiTaskQueue::WakeUp function() {
    return [this](UiTaskQueue&) {
      ++requests;
      return !refuse.load();
    };
  }
};

TEST(UiTaskQueue, RunsTasksInPostingOrderOnceEach) {
  RecordingWakeUp wake;
  UiTaskQueue queue(wake.function());
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) queue.post([&ran, i] { ran.push_back(i); });
  EXPECT_TRUE(ran.empty());  // nothing runs at post time
  queue.drain();
  queue.drain();  // a later wake-up finds nothing to do
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(wake.requests, 1);  // one wake-up for the empty -> non-empty step
}

TEST(UiTaskQueue, TaskPostedFromATaskRunsAfterTheCurrentBatch) {
  RecordingWakeUp wake;
  UiTaskQueue queue(wake.function());
  std::vector<std::string> ran;
  queue.post([&] {
    ran.push_back("first");
    queue.post([&] { ran.push_back("nested"); });
  });
  queue.post([&] { ran.push_back("second"); });
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(queue.hasPending());
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "nested"}));
}

TEST(UiTaskQueue, NestedDrainInsideATaskRunsLaterPostsOnce) {
  RecordingWakeUp wake;
  UiTaskQueue queue(wake.function());
  std::vector<std::string> ran;
  queue.post([&] {
    ran.push_back("modal opens");
    queue.post([&] { ran.push_back("during modal"); });
    queue.drain();  // the nested event loop of a modal dialog
    ran.push_back("modal closes");
  });
  queue.drain();
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"modal opens", "during modal", "modal closes"}));
}

TEST(UiTaskQueue, ATaskQueuedBehindAModalOneRunsWhileTheModalIsOpen) {
  RecordingWakeUp wake;
  UiTaskQueue queue(wake.function());
  std::vector<std::string> ran;
  queue.post([&] {
    ran.push_back("prompt opens");
    queue.drain();  // the prompt's own event loop
    ran.push_back("prompt answered");
  });
  queue.post([&] { ran.push_back("notice"); });  // posted before the first drain
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"prompt opens", "notice", "prompt answered"}));
  EXPECT_FALSE(queue.hasPending());
}

TEST(UiTaskQueue, ManyPostingThreadsLoseNothingAndKeepEachThreadsOrder) {
  RecordingWakeUp wake;
  UiTaskQueue queue(wake.function());
  constexpr int kThreads = 8, kPosts = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) queue.post([&seen, t, i] { seen[t].push_back(i); });
    });
  std::thread consumer([&] {
    while (!done) queue.drain();
    queue.drain();
  });
  for (auto& producer : producers) producer.join();
  done = true;
  consumer.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(UiTaskQueue, RefusedWakeUpStrandsNothing) {
  RecordingWakeUp wake;
  wake.refuse = true;
  UiTaskQueue queue(wake.function());
  int ran = 0;
  queue.post([&] { ++ran; });
  queue.post([&] { ++ran; });
  EXPECT_EQ(wake.requests, 2);  // refused, so the next post asks again
  EXPECT_TRUE(queue.hasPending());  // what the event loop's idle check looks at
  queue.drain();
  EXPECT_EQ(ran, 2);
  wake.refuse = false;
  queue.post([&] { ++ran; });
  queue.post([&] { ++ran; });
  EXPECT_EQ(wake.requests, 3);
  queue.drain();
  EXPECT_EQ(ran, 4);
}

}  // namespace
