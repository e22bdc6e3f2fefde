// The commands that take turns with the image library, run one at a time in
// the order they came on a thread of their own: a command waiting for its
// turn holds no thread, so however many wait, the rest of the interface is
// answered by the bridge's workers as before.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo_lib::bridge {

class PictureQueue {
 public:
  PictureQueue() = default;
  // Runs what is queued, then joins.
  ~PictureQueue();
  PictureQueue(const PictureQueue&) = delete;
  PictureQueue& operator=(const PictureQueue&) = delete;

  // Runs `job` after every job posted before it has ended.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Started with the first job.
  std::thread thread_;
};

}  // namespace kivo_lib::bridge
