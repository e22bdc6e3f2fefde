// Picture commands wait here for a picture worker, in the order they came,
// on threads of their own: a command waiting holds no worker of the bridge,
// so however many wait, the rest of the interface is answered as before. As
// many run at once as there are picture workers, and a long one (a tool)
// never takes the last free thread, so a picture's size is read beside any
// number of long ones. Waiting commands of each lane are bounded in number
// and in the bytes of their arguments: past either, a command is refused at
// once, and long ones never fill the room of a picture's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands/command_table.h"

namespace kivo_lib::bridge {

using kivo_lib::commands::PictureLane;

// What a command refused for the bound answers.
inline constexpr const char* kPictureQueueFullText =
    "KIVO is busy: too many picture commands are waiting; try again in a moment";

class PictureQueue {
 public:
  struct Bounds {
    size_t runners = 2;
    size_t most_waiting = 64;
    size_t most_waiting_bytes = size_t{32} << 20;
  };
  explicit PictureQueue(Bounds bounds);
  // Runs what is queued, then joins.
  ~PictureQueue();
  PictureQueue(const PictureQueue&) = delete;
  PictureQueue& operator=(const PictureQueue&) = delete;

  // Queues `job`, whose arguments take `bytes`; false, and `job` untouched,
  // when the bounds are reached.
  bool post(std::function<void()>& job, PictureLane lane, size_t bytes);

 private:
  struct Waiting {
    std::function<void()> job;
    PictureLane lane;
    size_t bytes;
  };

  void run();

  const Bounds bounds_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Waiting> waiting_;
  // By lane: Quick, Long.
  size_t waiting_count_[2] = {0, 0};
  size_t waiting_bytes_[2] = {0, 0};
  size_t running_long_ = 0;
  bool stopping_ = false;
  // Started as commands come, up to bounds_.runners.
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
};

}  // namespace kivo_lib::bridge
